#include "linux/media/h264_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
}

#include "linux/media/h264_nal.h"
#include "portable/last_error.h"

namespace wf_media {
namespace {

// Time stamps count pictures in 100-nanosecond units.
constexpr int kTicksPerSecond = 10'000'000;
// Sliced threads past four made libx264 slower at 1080p on this kind of machine.
constexpr int kMaxEncoderThreads = 4;
// The smallest bitrate handed to an encoder; lower (or nonsensical) values are raised to it.
constexpr int kMinBitrate = 64'000;
// The rate control's buffer: short enough to keep pictures from queuing behind a large one.
constexpr double kBufferSeconds = 0.5;
// Steps of the rate scale (see PaceRate), so that a picture a little late changes nothing.
constexpr double kScaleStep = 0.25;
// The coarsest quantiser the standard defines. libx264 goes on to 69 by dropping coefficients,
// which leaves a flat change mid-grey or in the old colour's chroma.
constexpr int kMaxQp = 51;
// A picture this coarse was starved: its refreshes are real encodes, which refine it, instead of
// skip pictures repeating it; at most a few, so that a still desktop stays nearly free.
constexpr unsigned kCoarseQp = 40;
constexpr int kMaxRefines = 4;

struct Candidate {
  const char* name;
  bool hardware;
  AVHWDeviceType device;  // AV_HWDEVICE_TYPE_NONE: the encoder takes system-memory NV12
};

constexpr Candidate kCandidates[] = {
    {"h264_vaapi", true, AV_HWDEVICE_TYPE_VAAPI},
    {"h264_nvenc", true, AV_HWDEVICE_TYPE_NONE},
    {"h264_qsv", true, AV_HWDEVICE_TYPE_NONE},
    {"libx264", false, AV_HWDEVICE_TYPE_NONE},
};

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Probing absent hardware encoders makes libavcodec print errors; failures are reported
// through our own error texts instead.
void QuietLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

void SetOption(AVCodecContext* context, const char* name, const char* value) {
  av_opt_set(context->priv_data, name, value, 0);
}

void SetEncoderOptions(AVCodecContext* context, const char* codec) {
  if (std::strcmp(codec, "libx264") == 0) {
    SetOption(context, "preset", "ultrafast");
    SetOption(context, "tune", "zerolatency");
    SetOption(context, "forced-idr", "1");
    // No scene-cut key frames: key frames come only when asked for.
    SetOption(context, "x264-params", "scenecut=0:rc-lookahead=0:sync-lookahead=0");
  } else if (std::strcmp(codec, "h264_nvenc") == 0) {
    SetOption(context, "preset", "p1");
    SetOption(context, "tune", "ull");
    SetOption(context, "rc", "cbr");
    SetOption(context, "zerolatency", "1");
    SetOption(context, "forced-idr", "1");
    SetOption(context, "delay", "0");
  } else if (std::strcmp(codec, "h264_vaapi") == 0) {
    SetOption(context, "rc_mode", "CBR");
  } else if (std::strcmp(codec, "h264_qsv") == 0) {
    SetOption(context, "forced_idr", "1");
    SetOption(context, "look_ahead", "0");
  }
}

}  // namespace

H264Encoder::~H264Encoder() { Close(); }

bool H264Encoder::Open(int width, int height, int frame_rate, int bitrate, EncoderChoice choice) {
  Close();
  QuietLibraryLog();
  width_ = width;
  height_ = height;
  frame_rate_ = std::max(1, frame_rate);
  next_pts_ = 0;
  clock_ms_ = -1000.0 / frame_rate_;
  encoded_ms_ = -1;
  scale_ = 1;
  for (const Candidate& candidate : kCandidates) {
    if (candidate.hardware && choice == EncoderChoice::kSoftwareOnly) continue;
    const AVCodec* codec = avcodec_find_encoder_by_name(candidate.name);
    if (codec == nullptr) continue;
    if (candidate.device != AV_HWDEVICE_TYPE_NONE &&
        av_hwdevice_ctx_create(&device_, candidate.device, nullptr, nullptr, 0) < 0) {
      continue;
    }
    if (TryOpen(codec, candidate.hardware, bitrate)) return true;
    Close();
  }
  wf_set_error("no H.264 encoder on this PC would start at %dx%d", width, height);
  return false;
}

bool H264Encoder::TryOpen(const AVCodec* codec, bool hardware, int bitrate) {
  context_ = avcodec_alloc_context3(codec);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr) return false;
  context_->width = width_;
  context_->height = height_;
  context_->time_base = AVRational{1, kTicksPerSecond};
  context_->framerate = AVRational{frame_rate_, 1};
  context_->pix_fmt = AV_PIX_FMT_NV12;
  context_->gop_size = frame_rate_ * 3600;
  context_->max_b_frames = 0;
  context_->qmax = kMaxQp;
  context_->color_range = AVCOL_RANGE_MPEG;
  context_->colorspace = AVCOL_SPC_BT709;
  context_->color_primaries = AVCOL_PRI_BT709;
  context_->color_trc = AVCOL_TRC_BT709;
  if (!hardware) {
    context_->thread_type = FF_THREAD_SLICE;
    context_->thread_count = static_cast<int>(
        std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxEncoderThreads));
  }
  bitrate_ = std::max(bitrate, kMinBitrate);
  ApplyRate(1);
  SetEncoderOptions(context_, codec->name);

  if (device_ != nullptr) {
    AVBufferRef* frames = av_hwframe_ctx_alloc(device_);
    if (frames == nullptr) return false;
    auto* frames_context = reinterpret_cast<AVHWFramesContext*>(frames->data);
    frames_context->format = AV_PIX_FMT_VAAPI;
    frames_context->sw_format = AV_PIX_FMT_NV12;
    frames_context->width = width_;
    frames_context->height = height_;
    frames_context->initial_pool_size = 4;
    if (av_hwframe_ctx_init(frames) < 0) {
      av_buffer_unref(&frames);
      return false;
    }
    context_->hw_frames_ctx = frames;
    context_->pix_fmt = AV_PIX_FMT_VAAPI;
    hw_frame_ = av_frame_alloc();
    if (hw_frame_ == nullptr) return false;
  }
  if (avcodec_open2(context_, codec, nullptr) < 0) return false;

  frame_->format = AV_PIX_FMT_NV12;
  frame_->width = width_;
  frame_->height = height_;
  if (av_frame_get_buffer(frame_, 0) < 0) return false;
  hardware_ = hardware;
  name_ = std::string(codec->long_name != nullptr ? codec->long_name : "H.264 encoder") +
          (hardware ? " (hardware)" : " (software)");
  if (context_->extradata_size > 0) KeepHeader(context_->extradata, context_->extradata_size);
  return true;
}

void H264Encoder::ApplyRate(double scale) {
  scale_ = scale;
  const auto rate = static_cast<int64_t>(bitrate_ * scale);
  context_->bit_rate = rate;
  context_->rc_max_rate = rate;
  context_->rc_buffer_size = static_cast<int>(bitrate_ * kBufferSeconds);
}

// The rate control counts time in pictures at the nominal rate, but pictures come only when the
// desktop changes: a picture after a still second gets the bits of one frame interval, so a drop
// of the rate starves the pictures to the coarsest quantiser for tens of them. Scaling its
// bitrate by the real interval since the last encoded picture (up to the buffer's length, which
// a longer pause only fills) gives each picture what the link carried meanwhile; the buffer stays
// sized in real time. Timestamps in real time would do the same but cost a picture of delay.
void H264Encoder::PaceRate(double time_ms) {
  const double nominal_ms = 1000.0 / frame_rate_;
  const double interval_ms =
      encoded_ms_ < 0 ? nominal_ms
                      : std::clamp(time_ms - encoded_ms_, nominal_ms, kBufferSeconds * 1000);
  encoded_ms_ = time_ms;
  const double scale =
      std::max(1.0, std::round(interval_ms / nominal_ms / kScaleStep) * kScaleStep);
  if (scale != scale_) ApplyRate(scale);
}

void H264Encoder::SetBitrate(int bitrate) {
  if (context_ == nullptr || bitrate <= 0) return;
  bitrate_ = std::max(bitrate, kMinBitrate);
  ApplyRate(scale_);
}

double H264Encoder::PictureTime(double time_ms) {
  clock_ms_ = time_ms == kNextInterval ? clock_ms_ + 1000.0 / frame_rate_ : time_ms;
  return clock_ms_;
}

int H264Encoder::Encode(const uint8_t* nv12, KeyRequest key, double time_ms) {
  refines_ = 0;
  return EncodePicture(nv12, key, time_ms);
}

int H264Encoder::EncodePicture(const uint8_t* nv12, KeyRequest key, double time_ms) {
  output_.clear();
  key_ = false;
  if (context_ == nullptr) {
    wf_set_error("the video encoder is not open");
    return -1;
  }
  int status = av_frame_make_writable(frame_);
  if (status < 0) {
    wf_set_error("the video encoder refused a picture (%s)", AvError(status).c_str());
    return -1;
  }
  av_image_copy_plane(frame_->data[0], frame_->linesize[0], nv12, width_, width_, height_);
  av_image_copy_plane(frame_->data[1], frame_->linesize[1],
                      nv12 + static_cast<size_t>(width_) * height_, width_, width_, height_ / 2);
  if (repair_) key = KeyRequest::kKeyFrame;
  PaceRate(PictureTime(time_ms));
  frame_->pts = next_pts_;
  frame_->pict_type = key == KeyRequest::kKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  next_pts_ += kTicksPerSecond / frame_rate_;

  AVFrame* input = frame_;
  if (hw_frame_ != nullptr) {
    av_frame_unref(hw_frame_);
    status = av_hwframe_get_buffer(context_->hw_frames_ctx, hw_frame_, 0);
    if (status >= 0) status = av_hwframe_transfer_data(hw_frame_, frame_, 0);
    if (status < 0) {
      wf_set_error("the video encoder refused a picture (%s)", AvError(status).c_str());
      return -1;
    }
    av_frame_copy_props(hw_frame_, frame_);
    input = hw_frame_;
  }
  status = avcodec_send_frame(context_, input);
  if (status == AVERROR(EAGAIN)) {
    // The encoder holds finished output it wants taken first.
    Collect();
    status = avcodec_send_frame(context_, input);
  }
  if (status < 0) {
    wf_set_error("the video encoder refused a picture (%s)", AvError(status).c_str());
    return -1;
  }
  ++pictures_in_;
  return Collect() ? 1 : 0;
}

int H264Encoder::EncodeUnchanged(const uint8_t* nv12, double time_ms) {
  const bool refine = coarse_ && refines_ < kMaxRefines;
  if (context_ == nullptr || !skip_.Available() || pictures_in_ != pictures_out_ || repair_ ||
      refine) {
    if (refine) ++refines_;
    return EncodePicture(nv12, KeyRequest::kNone, time_ms);
  }
  skip_.Make(&output_);
  key_ = false;
  PictureTime(time_ms);
  next_pts_ += kTicksPerSecond / frame_rate_;
  return 1;
}

bool H264Encoder::Collect() {
  bool got = false;
  const size_t before = output_.size();
  while (avcodec_receive_packet(context_, packet_) == 0) {
    output_.insert(output_.end(), packet_->data, packet_->data + packet_->size);
    key_ = key_ || (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    size_t stats_size = 0;
    const uint8_t* stats = av_packet_get_side_data(packet_, AV_PKT_DATA_QUALITY_STATS, &stats_size);
    if (stats != nullptr && stats_size >= 4) {
      coarse_ = AV_RL32(stats) >= kCoarseQp * FF_QP2LAMBDA;
    }
    got = true;
    ++pictures_out_;
    av_packet_unref(packet_);
  }
  if (!got) return false;
  const size_t collected = output_.size() - before;
  FinishKeyFrame();
  // After skip pictures the encoder's frame numbers are behind the stream's.
  if (!skip_.Follow(&output_, output_.size() - collected, header_)) repair_ = true;
  if (key_) repair_ = false;
  return true;
}

void H264Encoder::FinishKeyFrame() {
  if (!key_) return;
  bool has_sps = false, has_idr = false;
  ForEachNal(output_.data(), output_.size(), [&](uint8_t type, size_t, size_t, size_t) {
    has_sps = has_sps || type == kNalSps;
    has_idr = has_idr || type == kNalIdr;
  });
  // Only IDR pictures reset the decoder; a key-flagged recovery point is not one.
  key_ = has_idr;
  if (!has_idr) return;
  if (has_sps) {
    KeepHeader(output_.data(), output_.size());
  } else {
    output_.insert(output_.begin(), header_.begin(), header_.end());
  }
}

void H264Encoder::KeepHeader(const uint8_t* data, size_t size) {
  std::vector<uint8_t> header;
  ForEachNal(data, size, [&](uint8_t type, size_t, size_t payload, size_t end) {
    if (type != kNalSps && type != kNalPps) return;
    static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
    header.insert(header.end(), std::begin(kStartCode), std::end(kStartCode));
    header.insert(header.end(), data + payload, data + end);
  });
  if (!header.empty()) header_ = std::move(header);
}

void H264Encoder::Close() {
  avcodec_free_context(&context_);
  av_frame_free(&frame_);
  av_frame_free(&hw_frame_);
  av_packet_free(&packet_);
  av_buffer_unref(&device_);
  output_.clear();
  header_.clear();
  key_ = false;
  name_.clear();
  hardware_ = false;
  skip_.Reset();
  pictures_in_ = pictures_out_ = 0;
  repair_ = false;
  coarse_ = false;
  refines_ = 0;
}

}  // namespace wf_media
