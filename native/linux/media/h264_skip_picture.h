// Refresh pictures of an unchanged desktop without running the encoder: a P picture whose one
// slice skips every macroblock. P_Skip with a zero motion vector (all neighbours are skipped, so
// the prediction is zero) copies the reference exactly and leaves no residual, so the decoder
// shows the last picture again bit for bit, for a few bytes and no encoding work.
//
// Such a picture is a reference picture: the stream's picture order counts are derived from
// frame_num (type 2), which forbids two non-reference pictures in a row, and a still desktop
// repeats for minutes. Every inserted picture therefore takes a frame_num, and the encoder's
// following pictures are renumbered to stay consecutive until its next IDR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace wf_media {

// What a skip picture needs from the sequence and picture parameter sets.
struct SkipFormat {
  int pps_id = 0;
  int log2_max_frame_num = 4;
  int macroblocks = 0;
  bool ref_count_override = false;  // the default number of active references is not 1
  bool deblocking_control = false;
  bool redundant_pic_count = false;
};

// Reads the SPS and PPS of an Annex B header. Empty when the stream uses anything a skip picture
// is not built for (CABAC, interlace, picture order count type other than 2, more than one
// reference frame, slice groups, weighted prediction, or a header it cannot read).
std::optional<SkipFormat> ReadSkipFormat(const uint8_t* header, size_t size);

// Follows the encoder's access units, renumbers them after inserted skip pictures and makes
// those pictures.
class SkipPictures {
 public:
  // Starts over for a new stream: no skip picture until the next IDR with a usable header.
  void Reset();

  // Called with every access unit the encoder delivers, in order (the one at (*output)[begin]
  // onwards), and the current SPS/PPS. Renumbers its slices in place. False when a slice could
  // not be read after skip pictures were inserted: the stream is damaged until the next IDR.
  bool Follow(std::vector<uint8_t>* output, size_t begin, const std::vector<uint8_t>& header);

  // Whether a skip picture may follow the last access unit: the stream is understood and the
  // last picture was a reference picture the decoder holds.
  bool Available() const { return format_.has_value() && last_was_reference_; }

  // Replaces *access_unit with a skip picture repeating the last picture. Requires Available().
  void Make(std::vector<uint8_t>* access_unit);

 private:
  std::optional<SkipFormat> format_;
  bool last_was_reference_ = false;
  int last_frame_num_ = 0;
  int last_nal_ref_idc_ = 0;
  int inserted_ = 0;  // skip pictures since the last IDR, modulo MaxFrameNum
};

// Rewrites frame_num in the slice NAL unit at unit[begin, end) (from its header byte; type 1 or
// 5) to (frame_num + shift) modulo 2^log2_max_frame_num, in place; the unit may grow or shrink
// by the emulation prevention bytes this needs. Stores the new value in *frame_num and the
// slice's picture parameter set id in *pps_id. False when the slice header cannot be read.
bool ShiftFrameNum(std::vector<uint8_t>* unit, size_t begin, size_t end, int log2_max_frame_num,
                   int shift, int* frame_num, int* pps_id);

}  // namespace wf_media
