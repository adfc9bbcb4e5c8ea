#include "session/message_assembler.h"

namespace wayfern::host {
namespace {

// Tells whether text is a JSON prefix cut short: the parser ran out of input, not into an
// error. The SAX parser keeps its own stack, so deep nesting costs no recursion.
struct EndFinder final : nlohmann::json_sax<util::Json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    errorAt = position;
    return false;
  }
  std::size_t errorAt = 0;
};

bool CutShort(const std::string& text) {
  EndFinder finder;
  bool complete = util::Json::sax_parse(text, &finder);
  return !complete && finder.errorAt > text.size();
}

}  // namespace

std::optional<util::Json> MessageAssembler::Add(util::ByteView piece) {
  if (pending_.size() + piece.size() > limit_) {
    pending_.clear();
    return std::nullopt;
  }
  pending_.append(util::AsText(piece));
  if (auto object = util::ParseJsonObject(pending_)) {
    pending_.clear();
    return object;
  }
  if (!CutShort(pending_)) pending_.clear();
  return std::nullopt;
}

}  // namespace wayfern::host
