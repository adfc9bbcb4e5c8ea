#include "proto/signal.h"

namespace wayfern::proto {

std::string_view StateName(State state) {
  switch (state) {
    case State::Offline:
      return "offline";
    case State::Connecting:
      return "connecting";
    case State::Online:
      return "online";
    case State::Refused:
      return "refused";
  }
  return "offline";
}

}  // namespace wayfern::proto
