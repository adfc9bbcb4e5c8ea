// Whole JSON messages from a data channel that may hand one message over in pieces. webrtcbin
// 1.22 delivers a message above about 64 KiB from Chromium as several contiguous pieces without
// any boundary mark, and a piece can end inside a multi-byte character; so pieces are joined
// as bytes until they form one complete JSON object. A scan that keeps its place between pieces
// finds where the object ends, so every byte is looked at once however small the pieces are, and
// the joined text is parsed once. A message that arrives whole parses at once, so small messages
// between large ones pass straight through.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // longer become an object (invalid JSON, a value that is not an object, nested too deeply, too
  // long) are dropped.
  std::optional<util::Json> Add(util::ByteView piece);

 private:
  enum class Place { BeforeObject, InObject, InString, AfterBackslash, AfterObject };

  // Moves the scan over the piece; false once the text can no longer become one object.
  bool scan(util::ByteView piece);
  void reset();

  std::size_t limit_;
  std::string pending_;
  Place place_ = Place::BeforeObject;
  int depth_ = 0;
  // One bit per open level, set for an array: a closing bracket must match its opening one.
  std::uint64_t arrays_ = 0;
};

}  // namespace wayfern::host
