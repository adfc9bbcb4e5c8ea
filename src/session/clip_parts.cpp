#include "session/clip_parts.h"

#include <algorithm>

namespace wayfern::host {
namespace {

// Room for the members around "s" in a "clipPart" message.
constexpr std::size_t kPartOverhead = 48;

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of at most `limit` bytes that does not end inside a character (the whole
// limit when the text is not valid UTF-8 there).
std::size_t CharBoundary(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && cut + 3 >= limit && IsContinuationByte(text[cut])) --cut;
  return cut == 0 || IsContinuationByte(text[cut]) ? limit : cut;
}

util::Json Part(std::size_t index, std::string_view piece, bool more) {
  return {{"t", "clipPart"}, {"i", index}, {"s", std::string(piece)}, {"more", more}};
}

}  // namespace

std::vector<util::Json> ClipMessages(std::string_view text, std::size_t maxMessage, bool parts) {
  util::Json whole = {{"t", "clip"}, {"s", std::string(text)}};
  if (util::DumpJson(whole).size() <= maxMessage) return {std::move(whole)};
  if (!parts || maxMessage <= 2 * kPartOverhead) return {};

  std::vector<util::Json> messages;
  while (!text.empty()) {
    // Escapes make the encoded piece longer than its bytes: shrink until it fits.
    std::size_t take = CharBoundary(text, maxMessage - kPartOverhead);
    util::Json message = Part(messages.size(), text.substr(0, take), take < text.size());
    for (std::size_t size = util::DumpJson(message).size(); size > maxMessage;
         size = util::DumpJson(message).size()) {
      std::size_t smaller = std::max<std::size_t>(1, take * (maxMessage - kPartOverhead) / size);
      take = CharBoundary(text, std::min(smaller, take - 1));
      message = Part(messages.size(), text.substr(0, take), take < text.size());
    }
    messages.push_back(std::move(message));
    text.remove_prefix(take);
  }
  return messages;
}

std::optional<std::string> ClipAssembly::Add(const util::Json& part) {
  std::int64_t index = util::JsonInt(part, "i");
  if (index == 0) {
    Reset();
  } else if (index != next_) {
    Reset();
    return std::nullopt;
  }
  next_ = index + 1;
  std::string piece = util::JsonString(part, "s");
  if (!tooLong_) {
    if (text_.size() + piece.size() > kMaxClipBytes) {
      tooLong_ = true;
      text_.clear();
    } else {
      text_ += piece;
    }
  }
  if (util::JsonBool(part, "more")) return std::nullopt;
  std::optional<std::string> whole;
  if (!tooLong_) whole = std::move(text_);
  Reset();
  return whole;
}

void ClipAssembly::Reset() {
  text_.clear();
  next_ = -1;
  tooLong_ = false;
}

}  // namespace wayfern::host
