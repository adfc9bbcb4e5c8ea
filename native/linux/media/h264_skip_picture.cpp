#include "linux/media/h264_skip_picture.h"

#include "linux/media/h264_nal.h"

#include <algorithm>

namespace wf_media {
namespace {

constexpr int kSliceTypeP = 5;  // every slice of the picture is P

// The RBSP of a NAL unit: emulation prevention bytes (00 00 03) removed. When positions is
// given, it receives the index in data of every RBSP byte.
std::vector<uint8_t> Unescape(const uint8_t* data, size_t size,
                              std::vector<size_t>* positions = nullptr) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(data[i]);
    if (positions != nullptr) positions->push_back(i);
  }
  return rbsp;
}

// Appends the RBSP with emulation prevention bytes, so that no start code appears inside.
void AppendEscaped(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>* out) {
  int zeros = 0;
  for (const uint8_t byte : rbsp) {
    if (zeros >= 2 && byte <= 3) {
      out->push_back(3);
      zeros = 0;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out->push_back(byte);
  }
}

class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& rbsp) : rbsp_(rbsp) {}

  uint32_t Bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | Bit();
    return value;
  }
  uint32_t Bit() {
    if (position_ >= rbsp_.size() * 8) {
      ok_ = false;
      return 0;
    }
    const uint32_t bit = (rbsp_[position_ / 8] >> (7 - position_ % 8)) & 1;
    ++position_;
    return bit;
  }
  // Exp-Golomb ue(v); values past 32 bits mark the stream as unreadable.
  uint32_t Unsigned() {
    int zeros = 0;
    while (ok_ && Bit() == 0) {
      if (++zeros > 31) ok_ = false;
    }
    if (!ok_) return 0;
    return (uint32_t{1} << zeros) - 1 + Bits(zeros);
  }
  int32_t Signed() {
    const uint32_t code = Unsigned();
    return (code & 1) != 0 ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
  }
  size_t position() const { return position_; }
  bool ok() const { return ok_; }

 private:
  const std::vector<uint8_t>& rbsp_;
  size_t position_ = 0;
  bool ok_ = true;
};

class BitWriter {
 public:
  void Bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) Bit((value >> i) & 1);
  }
  void Bit(uint32_t bit) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<uint8_t>(bit << (7 - used_));
    used_ = (used_ + 1) % 8;
  }
  void Unsigned(uint32_t value) {
    const uint64_t code = uint64_t{value} + 1;
    int length = 0;
    while ((code >> (length + 1)) != 0) ++length;
    Bits(0, length);
    Bits(static_cast<uint32_t>(code), length + 1);
  }
  // rbsp_trailing_bits: a one, then zeros to the byte boundary.
  std::vector<uint8_t> Finish() {
    Bit(1);
    used_ = 0;
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
  int used_ = 0;
};

// Profiles whose SPS carries the chroma format, bit depths and scaling matrices.
bool HighProfile(uint32_t profile) {
  constexpr uint32_t kProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  return std::find(std::begin(kProfiles), std::end(kProfiles), profile) != std::end(kProfiles);
}

struct Sequence {
  uint32_t id = 0;
  int log2_max_frame_num = 0;
  int macroblocks = 0;
};

std::optional<Sequence> ReadSequence(const std::vector<uint8_t>& rbsp) {
  BitReader bits(rbsp);
  bits.Bits(8);  // NAL header
  const uint32_t profile = bits.Bits(8);
  bits.Bits(16);  // constraint flags, level
  Sequence sequence;
  sequence.id = bits.Unsigned();
  if (HighProfile(profile)) {
    const uint32_t chroma_format = bits.Unsigned();
    if (chroma_format == 3 && bits.Bit() != 0) return std::nullopt;  // separate colour planes
    bits.Unsigned();                                                 // luma bit depth
    bits.Unsigned();                                                 // chroma bit depth
    bits.Bit();                                                      // transform bypass
    if (bits.Bit() != 0) return std::nullopt;  // scaling matrices: not read here
  }
  const uint32_t log2_max_frame_num = bits.Unsigned() + 4;
  if (bits.Unsigned() != 2) return std::nullopt;  // picture order count type
  if (bits.Unsigned() != 1) return std::nullopt;  // reference frames
  bits.Bit();                                     // gaps in frame_num allowed
  const uint32_t width = bits.Unsigned() + 1;
  const uint32_t height = bits.Unsigned() + 1;
  if (bits.Bit() != 1) return std::nullopt;  // frames only, no fields
  if (!bits.ok() || log2_max_frame_num > 16 || width > 1024 || height > 1024) {
    return std::nullopt;
  }
  sequence.log2_max_frame_num = static_cast<int>(log2_max_frame_num);
  sequence.macroblocks = static_cast<int>(width * height);
  return sequence;
}

struct PictureSet {
  uint32_t id = 0, sequence_id = 0;
  SkipFormat format;
};

std::optional<PictureSet> ReadPictureSet(const std::vector<uint8_t>& rbsp) {
  BitReader bits(rbsp);
  bits.Bits(8);  // NAL header
  PictureSet set;
  set.id = bits.Unsigned();
  set.sequence_id = bits.Unsigned();
  if (bits.Bit() != 0) return std::nullopt;       // CABAC
  bits.Bit();                                     // bottom field picture order
  if (bits.Unsigned() != 0) return std::nullopt;  // slice groups
  set.format.ref_count_override = bits.Unsigned() != 0;
  bits.Unsigned();                           // list 1 references
  if (bits.Bit() != 0) return std::nullopt;  // weighted prediction
  bits.Bits(2);                              // weighted bi-prediction
  bits.Signed();                             // initial QP
  bits.Signed();                             // initial QS
  bits.Signed();                             // chroma QP offset
  set.format.deblocking_control = bits.Bit() != 0;
  bits.Bit();  // constrained intra prediction
  set.format.redundant_pic_count = bits.Bit() != 0;
  if (!bits.ok() || set.id > 255) return std::nullopt;
  set.format.pps_id = static_cast<int>(set.id);
  return set;
}

}  // namespace

std::optional<SkipFormat> ReadSkipFormat(const uint8_t* header, size_t size) {
  std::optional<Sequence> sequence;
  std::optional<PictureSet> picture_set;
  bool readable = true;
  ForEachNal(header, size, [&](uint8_t type, size_t, size_t payload, size_t end) {
    if (type != kNalSps && type != kNalPps) return;
    // One set of each is what a skip picture can refer to with certainty.
    if ((type == kNalSps && sequence) || (type == kNalPps && picture_set)) readable = false;
    const std::vector<uint8_t> rbsp = Unescape(header + payload, end - payload);
    if (type == kNalSps) {
      sequence = ReadSequence(rbsp);
      readable = readable && sequence.has_value();
    } else {
      picture_set = ReadPictureSet(rbsp);
      readable = readable && picture_set.has_value();
    }
  });
  if (!readable || !sequence || !picture_set || picture_set->sequence_id != sequence->id) {
    return std::nullopt;
  }
  SkipFormat format = picture_set->format;
  format.log2_max_frame_num = sequence->log2_max_frame_num;
  format.macroblocks = sequence->macroblocks;
  return format;
}

bool ShiftFrameNum(std::vector<uint8_t>* unit, size_t begin, size_t end, int log2_max_frame_num,
                   int shift, int* frame_num, int* pps_id) {
  // Only the start of the slice header changes, and slices are large: a prefix is unescaped and
  // rewritten up to a non-zero byte past the field. After a non-zero byte no zero run is
  // pending, so the escaping of the rest stays valid as it is.
  constexpr size_t kPrefix = 64;  // holds the fields up to frame_num unless they are absurd
  const size_t size = end - begin;
  for (size_t limit = std::min(kPrefix, size);; limit = size) {
    const bool whole = limit == size;
    std::vector<size_t> positions;
    std::vector<uint8_t> rbsp = Unescape(unit->data() + begin, limit, &positions);
    BitReader bits(rbsp);
    bits.Bits(8);     // NAL header
    bits.Unsigned();  // first macroblock
    bits.Unsigned();  // slice type
    const uint32_t set = bits.Unsigned();
    const size_t field = bits.position();
    const uint32_t old_value = bits.Bits(log2_max_frame_num);
    if (!bits.ok()) {
      if (whole) return false;
      continue;
    }
    if (set > 255) return false;
    const uint32_t mask = (uint32_t{1} << log2_max_frame_num) - 1;
    const uint32_t new_value = (old_value + static_cast<uint32_t>(shift)) & mask;
    *frame_num = static_cast<int>(new_value);
    *pps_id = static_cast<int>(set);
    if (new_value == old_value) return true;

    size_t last = (field + static_cast<size_t>(log2_max_frame_num) - 1) / 8 + 1;
    while (last < rbsp.size() && rbsp[last] == 0) ++last;
    if (last >= rbsp.size()) {
      if (!whole) continue;
      last = rbsp.size() - 1;
    }
    for (int i = 0; i < log2_max_frame_num; ++i) {
      const size_t bit = field + static_cast<size_t>(i);
      const uint8_t flag = static_cast<uint8_t>(0x80 >> (bit % 8));
      if (((new_value >> (log2_max_frame_num - 1 - i)) & 1) != 0) {
        rbsp[bit / 8] |= flag;
      } else {
        rbsp[bit / 8] &= static_cast<uint8_t>(~flag);
      }
    }
    rbsp.resize(last + 1);
    std::vector<uint8_t> rewritten;
    AppendEscaped(rbsp, &rewritten);
    const auto first = unit->begin() + static_cast<ptrdiff_t>(begin);
    const size_t old_length = positions[last] + 1;
    if (rewritten.size() == old_length) {
      std::copy(rewritten.begin(), rewritten.end(), first);
    } else {
      unit->erase(first, first + static_cast<ptrdiff_t>(old_length));
      unit->insert(unit->begin() + static_cast<ptrdiff_t>(begin), rewritten.begin(),
                   rewritten.end());
    }
    return true;
  }
}

void SkipPictures::Reset() { *this = SkipPictures(); }

bool SkipPictures::Follow(std::vector<uint8_t>* output, size_t begin,
                          const std::vector<uint8_t>& header) {
  struct Slice {
    uint8_t type;
    size_t payload, end;
  };
  std::vector<Slice> slices;
  ForEachNal(output->data() + begin, output->size() - begin,
             [&](uint8_t type, size_t, size_t payload, size_t end) {
               if (type == kNalSlice || type == kNalIdr) {
                 slices.push_back({type, begin + payload, begin + end});
               }
             });
  if (slices.empty()) return true;
  if (slices.front().type == kNalIdr) {
    format_ = ReadSkipFormat(header.data(), header.size());
    inserted_ = 0;
  }
  bool readable = format_.has_value();
  bool reference = true;
  // From the last slice back, so that a slice whose length changes leaves the positions of
  // those still to come as they are.
  for (auto slice = slices.rbegin(); readable && slice != slices.rend(); ++slice) {
    const int nal_ref_idc = (*output)[slice->payload] >> 5;
    reference = reference && nal_ref_idc != 0;
    last_nal_ref_idc_ = nal_ref_idc;
    int pps_id = 0;
    readable = ShiftFrameNum(output, slice->payload, slice->end, format_->log2_max_frame_num,
                             inserted_, &last_frame_num_, &pps_id) &&
               pps_id == format_->pps_id;
  }
  const bool damaged = !readable && inserted_ != 0;
  if (!readable) format_.reset();
  last_was_reference_ = readable && reference;
  return !damaged;
}

void SkipPictures::Make(std::vector<uint8_t>* access_unit) {
  const SkipFormat& format = *format_;
  const uint32_t mask = (uint32_t{1} << format.log2_max_frame_num) - 1;
  const uint32_t frame_num = (static_cast<uint32_t>(last_frame_num_) + 1) & mask;
  BitWriter bits;
  bits.Bits(0, 1);                                         // forbidden zero bit
  bits.Bits(static_cast<uint32_t>(last_nal_ref_idc_), 2);  // a reference picture, as before
  bits.Bits(kNalSlice, 5);
  bits.Unsigned(0);  // first macroblock
  bits.Unsigned(kSliceTypeP);
  bits.Unsigned(static_cast<uint32_t>(format.pps_id));
  bits.Bits(frame_num, format.log2_max_frame_num);
  if (format.redundant_pic_count) bits.Unsigned(0);
  bits.Bit(format.ref_count_override ? 1 : 0);
  if (format.ref_count_override) bits.Unsigned(0);  // one active reference
  bits.Bit(0);                                      // reference list unchanged
  bits.Bit(0);                                      // sliding-window reference marking
  bits.Unsigned(0);                                 // slice QP delta se(0)
  if (format.deblocking_control) bits.Unsigned(1);  // no deblocking (nothing to filter anyway)
  bits.Unsigned(static_cast<uint32_t>(format.macroblocks));  // every macroblock skipped
  const std::vector<uint8_t> rbsp = bits.Finish();

  access_unit->assign({0, 0, 0, 1});
  AppendEscaped(rbsp, access_unit);
  last_frame_num_ = static_cast<int>(frame_num);
  inserted_ = static_cast<int>((static_cast<uint32_t>(inserted_) + 1) & mask);
}

}  // namespace wf_media
