// Fixed labels mixed into signatures and hashes; the agent, the server and every viewer must use
// exactly these bytes.
#pragma once

#include <string_view>

namespace wayfern::proto {

inline constexpr std::string_view kEnvelopeLabel = "wfenv-v1";
inline constexpr std::string_view kPairingLabel = "wayfern-pair-1";
inline constexpr std::string_view kEnrolLabel = "wayfern-enrol-1";
inline constexpr std::string_view kUnenrolLabel = "wayfern-unenrol-1";
inline constexpr std::string_view kUnattendedLabel = "wayfern-unattended-1";

inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kDefaultServerURL = "wss://signal.wayfern.example/ws";

}  // namespace wayfern::proto
