// Any bytes as the body of a correctly signed envelope, so that the body and time-stamp checks
// behind the signature are reached.
#include <cstddef>
#include <cstdint>
#include <string>

#include "proto/envelope.h"
#include "util/encoding.h"

namespace {

const wayfern::proto::Identity& Sender() {
  static const wayfern::proto::Identity sender =
      *wayfern::proto::IdentityFromSeed(wayfern::util::Bytes(32, 7));
  return sender;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wayfern;
  const proto::Identity& sender = Sender();
  const std::string receiver = "0123456789abcdef";
  proto::ServerMessage message;
  message.type = proto::ServerMessageType::From;
  message.from = sender.ID();
  message.pub = util::Base64Encode(sender.Pub());
  message.body.assign(reinterpret_cast<const char*>(data), size);
  message.sig = util::Base64Encode(
      sender.Sign(util::AsBytes(proto::EnvelopeText(message.from, receiver, message.body))));
  auto opened = proto::OpenEnvelope(message, receiver, 1'800'000'000.0);
  if (opened.fault == proto::EnvelopeFault::None && !opened.body.is_object()) __builtin_trap();
  return 0;
}
