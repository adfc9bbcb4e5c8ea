// Clipboard texts larger than one data-channel message.
//
// A "clip" message carries the whole text, but a data-channel message holds at most 65536 bytes
// (262144 when the viewer's answer allows it) while texts of up to 1000000 bytes must cross. A
// viewer that can handle parts says so in its "caps" message with "clipParts": true. Only then
// does the agent send a text whose "clip" would not fit as consecutive "clipPart" messages,
//   {"t": "clipPart", "i": 0, "s": piece, "more": true} ...
//   {"t": "clipPart", "i": k, "s": piece, "more": false}
// each of which fits in one message; pieces end on character boundaries, so every "s" is valid
// text. A viewer may send its texts the same way. The joined pieces are one clipboard text, with
// the same limit and rules as a "clip". Part 0 starts a text (dropping an unfinished one); a part
// out of sequence, or a "clip" in between, drops the unfinished text. A viewer that never
// announced "clipParts" never receives a "clipPart", so one that speaks only the plain protocol
// sees nothing new. Described for viewer authors in docs/control-channel.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace wayfern::host {

// The largest clipboard text that crosses, in bytes, either way.
constexpr std::size_t kMaxClipBytes = 1000000;

// The messages that carry the text to the viewer: one "clip" when it fits in maxMessage bytes,
// else "clipPart" messages when the viewer takes them, else none.
std::vector<util::Json> ClipMessages(std::string_view text, std::size_t maxMessage, bool parts);

// Collects the "clipPart" messages of one text from the viewer.
class ClipAssembly {
 public:
  // Gives the whole text with the last part when it is within kMaxClipBytes.
  std::optional<std::string> Add(const util::Json& part);
  void Reset();

 private:
  std::string text_;
  std::int64_t next_ = -1;  // the index of the part expected next; -1 when none is
  bool tooLong_ = false;
};

}  // namespace wayfern::host
