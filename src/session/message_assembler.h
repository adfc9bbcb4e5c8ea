// Whole JSON messages from a data channel that may hand one message over in pieces. webrtcbin
// 1.22 delivers a message above about 64 KiB from Chromium as several contiguous pieces without
// any boundary mark, and a piece can end inside a multi-byte character; so pieces are joined
// as bytes until they form one complete JSON object. A message that arrives whole parses at
// once, so small messages between large ones pass straight through.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/bytes.h"
#include "util/json.h"

namespace wayfern::host {

class MessageAssembler {
 public:
  // The largest message the viewer may send; a longer run of pieces is dropped.
  explicit MessageAssembler(std::size_t limit) : limit_(limit) {}

  // Takes one piece; gives the object once the pieces so far form one. Pieces that can no
  // longer become an object (invalid JSON, a value that is not an object, too long) are
  // dropped.
  std::optional<util::Json> Add(util::ByteView piece);

 private:
  std::size_t limit_;
  std::string pending_;
};

}  // namespace wayfern::host
