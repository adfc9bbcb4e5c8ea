#include "h264_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace wayfern::testing {

std::vector<int> NalTypes(const uint8_t* data, size_t size) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      types.push_back(data[i + 3] & 0x1f);
      i += 2;
    }
  }
  return types;
}

H264Decoder::H264Decoder() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  context_ = avcodec_alloc_context3(codec);
  context_->thread_count = 1;
  context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(context_, codec, nullptr);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
}

H264Decoder::~H264Decoder() {
  avcodec_free_context(&context_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
}

bool H264Decoder::Decode(const uint8_t* data, size_t size) {
  av_packet_unref(packet_);
  if (av_new_packet(packet_, static_cast<int>(size)) < 0) return false;
  std::copy(data, data + size, packet_->data);
  if (avcodec_send_packet(context_, packet_) < 0) return false;
  // receive_frame empties its frame when nothing more comes: keep the last picture apart.
  AVFrame* next = av_frame_alloc();
  bool got = false;
  while (avcodec_receive_frame(context_, next) == 0) {
    av_frame_unref(frame_);
    av_frame_move_ref(frame_, next);
    got = true;
  }
  av_frame_free(&next);
  return got;
}

int H264Decoder::width() const { return frame_->width; }
int H264Decoder::height() const { return frame_->height; }
int H264Decoder::Y(int x, int y) const { return frame_->data[0][y * frame_->linesize[0] + x]; }
int H264Decoder::U(int x, int y) const {
  return frame_->data[1][(y / 2) * frame_->linesize[1] + x / 2];
}
int H264Decoder::V(int x, int y) const {
  return frame_->data[2][(y / 2) * frame_->linesize[2] + x / 2];
}

}  // namespace wayfern::testing
