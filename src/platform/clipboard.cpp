#include "platform/clipboard.h"

#include <memory>

#include "platform/native_call.h"
#include "wf.h"

namespace wayfern::platform {

namespace {

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string result;
  result.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t found = text.find(from); found != std::string_view::npos;
       found = text.find(from, start)) {
    result.append(text, start, found - start);
    result.append(to);
    start = found + from.size();
  }
  result.append(text, start);
  return result;
}

}  // namespace

std::optional<std::string> ClipGet() {
  std::unique_ptr<char, decltype(&wf_free)> text(wf_clip_get(), &wf_free);
  if (!text) return std::nullopt;
  return ReplaceAll(text.get(), "\r\n", "\n");
}

void ClipSet(std::string_view text) {
  const std::string unix = ReplaceAll(detail::NativeText(text), "\r\n", "\n");
  const std::string native = ReplaceAll(unix, "\n", "\r\n");
  wf_clip_set(native.c_str());
}

std::uint32_t ClipSeq() { return wf_clip_seq(); }

}  // namespace wayfern::platform
