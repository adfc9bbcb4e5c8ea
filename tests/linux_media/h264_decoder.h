// libavcodec's H.264 decoder for checking what the encoder produced, plus an Annex B scanner.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace wayfern::testing {

// NAL unit types found in an Annex B byte stream, in order.
std::vector<int> NalTypes(const uint8_t* data, size_t size);
inline std::vector<int> NalTypes(const std::vector<uint8_t>& bytes) {
  return NalTypes(bytes.data(), bytes.size());
}
constexpr int kNalIdr = 5, kNalSps = 7, kNalPps = 8;

class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one access unit; true when it gave a picture.
  bool Decode(const uint8_t* data, size_t size);
  bool Decode(const std::vector<uint8_t>& bytes) { return Decode(bytes.data(), bytes.size()); }

  // The last picture's planes, Y then U then V, without row padding.
  std::vector<uint8_t> Planes() const;
  // Whatever the decoder complained about so far: errors and warnings it logged, pictures it
  // flagged as damaged, and frame number gaps it had to fill.
  const std::vector<std::string>& complaints() const { return complaints_; }

  int width() const;
  int height() const;
  // Samples of the last picture (4:2:0: chroma at x / 2, y / 2).
  int Y(int x, int y) const;
  int U(int x, int y) const;
  int V(int x, int y) const;

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<std::string> complaints_;
  friend void RecordDecoderLog(void*, int, const char*, va_list);
};

}  // namespace wayfern::testing
