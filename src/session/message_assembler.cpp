#include "session/message_assembler.h"

namespace wayfern::host {
namespace {

// Objects and arrays open at once, the message itself included; as deep as the parser accepts,
// and no deeper than the bits that remember each level's kind.
constexpr int kMaxDepth = 64;

bool Blank(std::uint8_t byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

}  // namespace

std::optional<util::Json> MessageAssembler::Add(util::ByteView piece) {
  if (pending_.size() + piece.size() > limit_ || !scan(piece)) {
    reset();
    return std::nullopt;
  }
  pending_.append(util::AsText(piece));
  if (place_ != Place::AfterObject) return std::nullopt;
  // The scan found the object's end; the parse checks everything else it does not look at.
  std::optional<util::Json> object = util::ParseJsonObject(pending_, kMaxDepth);
  reset();
  return object;
}

// Only the bytes that shape the text count: quotes, back slashes, brackets and braces are ASCII,
// and no byte of a multi-byte character is one of them, so a piece may end anywhere.
bool MessageAssembler::scan(util::ByteView piece) {
  for (std::uint8_t byte : piece) {
    switch (place_) {
      case Place::BeforeObject:
        if (byte == '{') {
          place_ = Place::InObject;
          depth_ = 1;
        } else if (!Blank(byte)) {
          return false;
        }
        break;
      case Place::InObject:
        if (byte == '"') {
          place_ = Place::InString;
        } else if (byte == '{' || byte == '[') {
          if (depth_ == kMaxDepth) return false;
          arrays_ = byte == '[' ? arrays_ | (std::uint64_t{1} << depth_)
                                : arrays_ & ~(std::uint64_t{1} << depth_);
          ++depth_;
        } else if (byte == '}' || byte == ']') {
          --depth_;
          // Level 0 is the message itself, an object.
          bool array = (arrays_ >> depth_ & 1) != 0;
          if (array != (byte == ']')) return false;
          if (depth_ == 0) place_ = Place::AfterObject;
        }
        break;
      case Place::InString:
        if (byte == '\\') place_ = Place::AfterBackslash;
        if (byte == '"') place_ = Place::InObject;
        break;
      case Place::AfterBackslash:
        place_ = Place::InString;
        break;
      case Place::AfterObject:
        if (!Blank(byte)) return false;
        break;
    }
  }
  return true;
}

void MessageAssembler::reset() {
  pending_.clear();
  place_ = Place::BeforeObject;
  depth_ = 0;
  arrays_ = 0;
}

}  // namespace wayfern::host
