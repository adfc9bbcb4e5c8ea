// A private PulseAudio server with one null sink, for integration tests of sound capture.
//
//   wayfern::testing::PulseServer pulse;
//   ASSERT_TRUE(pulse.Start().ok());      // starts it, waits until it answers, sets PULSE_SERVER
//   pulse.Play(samples);                   // interleaved stereo float 48 kHz into the sink
//   pulse.Stop();                          // also done by the destructor; restores PULSE_SERVER
//
// The server runs with its home, runtime and state folders inside a temporary folder and listens
// only on a Unix socket there (anonymous access), so it never meets the desktop's own sound
// server. Its null sink "test_sink" (48 kHz stereo) is the default sink; what is played into it
// comes out of its monitor source, which is what sound capture records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "util/result.h"

namespace wayfern::testing {

class PulseServer {
 public:
  PulseServer() = default;
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Starts the server and waits up to 10 seconds until it answers; then PULSE_SERVER points this
  // process (and the programs it starts) at it.
  util::Status Start();
  void Stop();
  bool running();

  // "unix:<folder>/native"
  std::string address() const;

  // Starts playing the samples (interleaved left/right float32, 48 kHz) into the sink in the
  // background; the previous playback, if any, is stopped first. PlayingDone() tells whether
  // it has ended.
  util::Status Play(const std::vector<float>& samples);
  bool PlayingDone();

  std::string Log() const { return server_.Errors(); }

 private:
  TempDir dir_;
  ChildProcess server_;
  ChildProcess player_;
  std::optional<std::string> savedAddress_;
  bool started_ = false;
};

}  // namespace wayfern::testing
