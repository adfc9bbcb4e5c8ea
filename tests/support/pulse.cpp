/*
 * Runs the PulseAudio daemon and a pacat player as two child processes that share one temporary
 * folder. Start launches the daemon under a changed environment, points PULSE_SERVER at its socket
 * and then polls with pactl until a client gets an answer. Play goes through a raw file in that
 * folder, which a new pacat process reads. Stop ends both children and puts PULSE_SERVER back; the
 * destructor and a start that gets no answer both use it.
 */
#include "support/pulse.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace wayfern::testing {
namespace {

// Sets an environment variable for the life of the object and puts the old value back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv gave. An unset variable leaves
    // old_ empty, so the destructor can tell it from one set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

PulseServer::~PulseServer() { Stop(); }

std::string PulseServer::address() const { return "unix:" + dir_.File("native"); }

util::Status PulseServer::Start() {
  if (started_) return util::Ok();
  for (const char* folder : {"home", "runtime", "state"}) {
    mkdir(dir_.File(folder).c_str(), 0700);
  }
  {
    ScopedEnv home("HOME", dir_.File("home"));
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.File("runtime"));
    ScopedEnv state("PULSE_STATE_PATH", dir_.File("state"));
    ScopedEnv pulseRuntime("PULSE_RUNTIME_PATH", dir_.File("runtime"));
    auto started =
        server_.Start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                       "--use-pid-file=no", "--log-target=stderr", "-L",
                       "module-native-protocol-unix auth-anonymous=1 socket=" + dir_.File("native"),
                       "-L", "module-null-sink sink_name=test_sink rate=48000 channels=2"});
    if (!started.ok()) return started;
  }
  if (const char* old = std::getenv("PULSE_SERVER")) savedAddress_ = old;
  setenv("PULSE_SERVER", address().c_str(), 1);
  // Set before the wait, so that the Stop on the failure path restores PULSE_SERVER.
  started_ = true;
  const bool answers = WaitFor(
      [&] {
        // A daemon that has died ends the wait at once instead of using up the 10 seconds, which
        // is why Running() is asked again afterwards.
        if (!server_.Running()) return true;
        auto info = RunCommand({"pactl", "info"}, {.limit = std::chrono::seconds(2)});
        return info.ok() && info->exitCode == 0;
      },
      std::chrono::seconds(10));
  if (!answers || !server_.Running()) {
    std::string log = server_.Errors();
    Stop();
    return util::Error{"PulseAudio did not start:\n" + log};
  }
  return util::Ok();
}

bool PulseServer::running() { return server_.Running(); }

void PulseServer::Stop() {
  player_.Stop(std::chrono::milliseconds(200));
  server_.Stop();
  // A repeated Stop, such as the destructor's after an explicit one, ends here and leaves
  // PULSE_SERVER alone.
  if (!started_) return;
  started_ = false;
  if (savedAddress_) {
    setenv("PULSE_SERVER", savedAddress_->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  savedAddress_.reset();
}

util::Status PulseServer::Play(const std::vector<float>& samples) {
  // The old player must be gone before its file is truncated below.
  player_.Stop(std::chrono::milliseconds(200));
  const std::string file = dir_.File("play.raw");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
    if (!out) return util::Error{"Could not write the sound to play."};
  }
  return player_.Start({"pacat", "--playback", "--device=test_sink", "--format=float32le",
                        "--rate=48000", "--channels=2", "--latency-msec=20", file});
}

bool PulseServer::PlayingDone() { return !player_.Running(); }

}  // namespace wayfern::testing
