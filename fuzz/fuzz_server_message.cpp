// Any bytes as a message from the signalling server, "from" envelopes included.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = wayfern::proto::ParseServerMessage(text);
  if (message && message->type == wayfern::proto::ServerMessageType::From) {
    (void)wayfern::proto::OpenEnvelope(*message, "0123456789abcdef", 1'800'000'000.0);
  }
  return 0;
}
