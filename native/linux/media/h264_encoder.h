// H.264 encoder of one video source on libavcodec: hardware encoders first, then libx264,
// configured for low-latency constant bitrate with key frames only on request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linux/media/h264_skip_picture.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;
struct AVCodec;

namespace wf_media {

enum class EncoderChoice { kHardwareFirst, kSoftwareOnly };
enum class KeyRequest { kNone, kKeyFrame };

class H264Encoder {
 public:
  static constexpr double kNextInterval = -1;

  H264Encoder() = default;
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Opens the first candidate that starts for NV12 pictures of width x height. On failure the
  // calling thread's error text is set and false is returned.
  bool Open(int width, int height, int frame_rate, int bitrate, EncoderChoice choice);

  // Encodes one NV12 picture (width x height x 3 / 2 bytes) taken at time_ms (any steady clock;
  // by default one frame interval after the last picture). 1: output() holds one access unit
  // in Annex B form and key() tells whether it is an IDR; 0: nothing came out yet; -1: failure
  // with the error text set.
  int Encode(const uint8_t* nv12, KeyRequest key, double time_ms = kNextInterval);

  // Encodes a picture equal to the one of the last Encode (or EncodeUnchanged) call, as a
  // refresh. When the stream allows it the output is a skip picture that repeats the decoded
  // picture exactly and costs no encoding; otherwise (or to refine a picture the rate starved)
  // the picture is encoded again. Returns as Encode; the output is never a key frame.
  int EncodeUnchanged(const uint8_t* nv12, double time_ms = kNextInterval);

  // Takes effect at the next Encode.
  void SetBitrate(int bitrate);
  void Close();

  const std::vector<uint8_t>& output() const { return output_; }
  bool key() const { return key_; }
  // SPS and PPS of the current stream in Annex B form, empty until the first IDR.
  const std::vector<uint8_t>& header() const { return header_; }
  const std::string& name() const { return name_; }
  bool hardware() const { return hardware_; }

 private:
  int EncodePicture(const uint8_t* nv12, KeyRequest key, double time_ms);
  bool TryOpen(const AVCodec* codec, bool hardware, int bitrate);
  void ApplyRate(double scale);
  void PaceRate(double time_ms);
  // The picture's time, made up from the frame rate when the caller gives none.
  double PictureTime(double time_ms);
  bool Collect();
  // An IDR gets the parameter sets in front and replaces the kept header.
  void FinishKeyFrame();
  void KeepHeader(const uint8_t* data, size_t size);

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;     // system-memory NV12 picture
  AVFrame* hw_frame_ = nullptr;  // surface for encoders that only take device frames
  AVPacket* packet_ = nullptr;
  AVBufferRef* device_ = nullptr;
  int width_ = 0, height_ = 0, frame_rate_ = 0;
  int64_t next_pts_ = 0;
  int bitrate_ = 0;         // the target, in real time
  double scale_ = 1;        // the target's factor handed to the encoder
  double clock_ms_ = 0;     // time of the last picture
  double encoded_ms_ = -1;  // time of the last picture the encoder made; -1: none yet
  std::string name_;
  bool hardware_ = false;
  std::vector<uint8_t> output_;
  bool key_ = false;
  std::vector<uint8_t> header_;
  SkipPictures skip_;
  int64_t pictures_in_ = 0, pictures_out_ = 0;  // skip pictures need every picture delivered
  bool repair_ = false;
  bool coarse_ = false;  // the last encoded picture was starved (see kCoarseQp)
  int refines_ = 0;  // refreshes encoded for real since the last change  // the stream is damaged:
                     // the next picture must be an IDR
};

}  // namespace wf_media
