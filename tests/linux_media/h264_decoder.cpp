/*
 * Decodes H.264 one access unit at a time, keeps the latest picture for reading samples, and
 * gathers signs of trouble as text. Since the log callback serves the whole process, each decoder
 * registers its codec context in a shared map, through which the callback finds the owner of a
 * message. Planes and the sample readers need an earlier Decode that returned true.
 */
#include "h264_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace wayfern::testing {
namespace {

std::mutex decoders_mutex;
std::map<const void*, H264Decoder*> decoders;  // by codec context

}  // namespace

// libavcodec logs through one process-wide callback; messages of our decoders are kept, the
// rest is dropped (the encoder under test keeps its log quiet anyway).
void RecordDecoderLog(void* context, int level, const char* format, va_list arguments) {
  // Held until the message is stored, so a decoder on another thread cannot be destroyed between
  // the lookup and the push.
  std::lock_guard lock(decoders_mutex);
  const auto found = decoders.find(context);
  if (found == decoders.end()) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  // A frame number gap is only a debug message, yet means pictures went missing.
  if (level <= AV_LOG_WARNING || std::strstr(text, "gap") != nullptr) {
    found->second->complaints_.push_back(text);
  }
}

std::vector<int> NalTypes(const uint8_t* data, size_t size) {
  std::vector<int> types;
  // A four-byte start code is found by its last three bytes: in 00 00 00 01 67 the match is at i =
  // 1, and 0x67 & 0x1f gives 7, an SPS. The bound keeps the type byte inside the data.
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
  // Frame threading would delay pictures and log through per-thread contexts that the map does not
  // hold.
  context_->thread_count = 1;
  context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context_->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
  {
    std::lock_guard lock(decoders_mutex);
    // Registered before avcodec_open2, so that complaints from opening are kept too.
    decoders[context_] = this;
  }
  av_log_set_callback(RecordDecoderLog);
  avcodec_open2(context_, codec, nullptr);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
}

H264Decoder::~H264Decoder() {
  {
    // The entry goes before the context is freed, as a later context may get the same address. The
    // lock ends first as well: a message logged while freeing takes this mutex again.
    std::lock_guard lock(decoders_mutex);
    decoders.erase(context_);
  }
  avcodec_free_context(&context_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
}

bool H264Decoder::Decode(const uint8_t* data, size_t size) {
  av_packet_unref(packet_);
  // av_new_packet adds the zeroed padding that the decoder may read beyond the data.
  if (av_new_packet(packet_, static_cast<int>(size)) < 0) return false;
  std::copy(data, data + size, packet_->data);
  if (const int status = avcodec_send_packet(context_, packet_); status < 0) {
    complaints_.push_back("the decoder refused an access unit (" + std::to_string(status) + ")");
    return false;
  }
  // receive_frame empties its frame when nothing more comes: keep the last picture apart.
  AVFrame* next = av_frame_alloc();
  bool got = false;
  while (avcodec_receive_frame(context_, next) == 0) {
    if (next->decode_error_flags != 0 || (next->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
      complaints_.push_back("a picture came out damaged");
    }
    // av_frame_move_ref overwrites its target without releasing it, so the previous picture must
    // be let go first.
    av_frame_unref(frame_);
    av_frame_move_ref(frame_, next);
    got = true;
  }
  av_frame_free(&next);
  return got;
}

std::vector<uint8_t> H264Decoder::Planes() const {
  std::vector<uint8_t> planes;
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma sizes round up: a picture 5 samples wide has 3 chroma samples in a row.
    const int width = plane == 0 ? frame_->width : (frame_->width + 1) / 2;
    const int height = plane == 0 ? frame_->height : (frame_->height + 1) / 2;
    for (int y = 0; y < height; ++y) {
      const uint8_t* row =
          frame_->data[plane] + static_cast<ptrdiff_t>(y) * frame_->linesize[plane];
      planes.insert(planes.end(), row, row + width);
    }
  }
  return planes;
}

int H264Decoder::width() const { return frame_->width; }
int H264Decoder::height() const { return frame_->height; }
int H264Decoder::Y(int x, int y) const { return frame_->data[0][y * frame_->linesize[0] + x]; }
int H264Decoder::U(int x, int y) const {
  // One chroma sample covers 2x2 pixels: x = 5, y = 3 reads column 2 of row 1.
  return frame_->data[1][(y / 2) * frame_->linesize[1] + x / 2];
}
int H264Decoder::V(int x, int y) const {
  return frame_->data[2][(y / 2) * frame_->linesize[2] + x / 2];
}

}  // namespace wayfern::testing
