/*
 * Builds text from a format string and arguments that carry their own kind. FormatList walks the
 * format once and hands each verb the next argument; Verb then picks the natural, hexadecimal or
 * quoted form. The argument's kind decides which stored field is read, so a wrong verb changes the
 * text but never reinterprets the value.
 */
#include "util/format.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "util/utf8.h"

namespace wayfern::util {

// The copy constructor delegates here, so both ways of copying repair the view of a single
// character. Other text is copied as a view, so the characters must outlive every copy.
FormatArg& FormatArg::operator=(const FormatArg& other) {
  kind_ = other.kind_;
  signed_ = other.signed_;
  unsigned_ = other.unsigned_;
  float_ = other.float_;
  char_ = other.char_;
  // A single character points into its own storage, which moved with the copy.
  text_ = other.text_.data() == &other.char_ ? std::string_view(&char_, 1) : other.text_;
  return *this;
}

namespace {

// Shortest text that reads back as the same double, like %v of a float elsewhere.
std::string FloatText(double value) {
  char buffer[64];
  // 17 significant digits identify any finite double, so the last round is always exact enough;
  // 0.1 already stops at precision 1. NaN never equals itself, so it runs through all rounds and
  // keeps the last text.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

std::string Natural(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::Text:
      return std::string(arg.text());
    case FormatArg::Kind::Signed:
      return std::to_string(arg.signedValue());
    case FormatArg::Kind::Unsigned:
      return std::to_string(arg.unsignedValue());
    case FormatArg::Kind::Float:
      return FloatText(arg.floatValue());
    case FormatArg::Kind::Bool:
      return arg.unsignedValue() ? "true" : "false";
  }
  return {};
}

// Signed values print as sign and magnitude, not as two's complement: -255 gives "-ff".
std::string Hex(const FormatArg& arg) {
  char buffer[32];
  switch (arg.kind()) {
    case FormatArg::Kind::Signed: {
      std::int64_t v = arg.signedValue();
      // Negating in unsigned arithmetic keeps the smallest 64-bit value defined; its magnitude,
      // 2^63, has no signed form.
      std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : v;
      std::snprintf(buffer, sizeof buffer, "%s%" PRIx64, v < 0 ? "-" : "", magnitude);
      return buffer;
    }
    case FormatArg::Kind::Unsigned:
    case FormatArg::Kind::Bool:
      std::snprintf(buffer, sizeof buffer, "%" PRIx64, arg.unsignedValue());
      return buffer;
    case FormatArg::Kind::Text: {
      static constexpr char kDigits[] = "0123456789abcdef";
      std::string out;
      for (unsigned char c : arg.text()) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
      }
      return out;
    }
    case FormatArg::Kind::Float:
      // Floats have no hexadecimal form here and end in a marker such as "%!x(1.5)".
      break;
  }
  return "%!x(" + Natural(arg) + ")";
}

std::string Verb(char verb, const FormatArg& arg) {
  switch (verb) {
    case 'v':
    case 's':
      return Natural(arg);
    case 'd':
      // A bool or a char does not count as an integer: true gives "%!d(true)", and a char is
      // stored as text.
      if (arg.kind() == FormatArg::Kind::Signed || arg.kind() == FormatArg::Kind::Unsigned) {
        return Natural(arg);
      }
      return "%!d(" + Natural(arg) + ")";
    case 'q':
      return Quote(Natural(arg));
    case 'x':
      return Hex(arg);
    default:
      return std::string("%!") + verb + "(" + Natural(arg) + ")";
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  char buffer[8];
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    const Utf8Char decoded = DecodeUtf8(text, i);
    const std::size_t length = decoded.length;
    // Length zero means that no valid sequence starts at this byte. Only this one byte is escaped,
    // so the scan picks up again at the very next one.
    if (length == 0) {
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
      ++i;
      continue;
    }
    if (length > 1) {
      const std::uint32_t code = decoded.code;
      // C1 controls and the line and paragraph separators would break a log line as well.
      if ((code >= 0x80 && code < 0xa0) || code == 0x2028 || code == 0x2029) {
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(code));
        out += buffer;
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    // Longer sequences have been handled above, so c is a whole character here.
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string FormatList(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A lone '%' at the end has no verb to read. Leaving the loop, rather than returning, still
    // lets unused arguments be reported below.
    if (i + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // The format goes on after a missing argument: "%s-%s" with only "a" gives "a-%!s(MISSING)".
    if (next == args.end()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += Verb(verb, *next++);
  }
  // Arguments without a verb are appended: "x" with 1 and 2 gives "x%!(EXTRA 1 2)".
  if (next != args.end()) {
    out += "%!(EXTRA";
    for (; next != args.end(); ++next) out += " " + Natural(*next);
    out += ")";
  }
  return out;
}

}  // namespace wayfern::util
