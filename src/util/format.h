// A type-safe printf-like formatter: %s %d %v %q %x and %%.
//
// %s and %v print a value in its natural text form, %d an integer, %q a text in double quotes
// with escapes, %x lowercase hexadecimal of an integer or of a text's bytes. A verb that does not
// fit its argument, or a missing argument, prints a marker such as "%!d(text)" instead of failing,
// so a wrong log call never loses the line.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/result.h"

namespace wayfern::util {

class FormatArg {
 public:
  enum class Kind { Text, Signed, Unsigned, Float, Bool };

  FormatArg(std::string_view text) : kind_(Kind::Text), text_(text) {}              // NOLINT
  FormatArg(const std::string& text) : kind_(Kind::Text), text_(text) {}            // NOLINT
  FormatArg(const char* text) : kind_(Kind::Text), text_(text ? text : "<nil>") {}  // NOLINT
  FormatArg(const Error& error) : kind_(Kind::Text), text_(error.text) {}           // NOLINT
  FormatArg(bool value) : kind_(Kind::Bool), unsigned_(value) {}                    // NOLINT
  FormatArg(char value) : kind_(Kind::Text), text_(&char_, 1), char_(value) {}      // NOLINT
  template <std::signed_integral T>
  FormatArg(T value) : kind_(Kind::Signed), signed_(value) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T value)
      : kind_(Kind::Unsigned), unsigned_(value) {}  // NOLINT
  template <std::floating_point T>
  FormatArg(T value) : kind_(Kind::Float), float_(value) {}  // NOLINT
  template <typename E>
  requires std::is_enum_v<E> FormatArg(E value)
      : FormatArg(static_cast<std::underlying_type_t<E>>(value)) {}  // NOLINT

  FormatArg(const FormatArg& other) { *this = other; }
  FormatArg& operator=(const FormatArg& other);

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t signedValue() const { return signed_; }
  std::uint64_t unsignedValue() const { return unsigned_; }
  double floatValue() const { return float_; }

 private:
  Kind kind_ = Kind::Text;
  std::string_view text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
  char char_ = 0;
};

std::string FormatList(std::string_view format, std::initializer_list<FormatArg> args);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  return FormatList(format, {FormatArg(args)...});
}

// Text in double quotes with escapes: \" \\ \n \t \r, \xNN for other ASCII control characters
// and for bytes that are not valid UTF-8, \uNNNN for C1 controls and U+2028/U+2029; all other
// valid UTF-8 passes through.
std::string Quote(std::string_view text);

// The logging function every module receives: format plus arguments, one line per call.
class Logf {
 public:
  using Sink = std::function<void(std::string_view message)>;

  Logf() = default;
  explicit Logf(Sink sink) : sink_(std::move(sink)) {}

  template <typename... Args>
  void operator()(std::string_view format, const Args&... args) const {
    if (sink_) sink_(Format(format, args...));
  }

  explicit operator bool() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
};

}  // namespace wayfern::util
