// The agent ignores SIGPIPE, so that a reader or an X server that went away gives a write error
// instead of ending the process. Every test program runs the same code under the same setting;
// otherwise a background thread that writes to a test's stopped Xvfb kills the test.
#include <csignal>

namespace {
[[maybe_unused]] const bool kPipeSignalIgnored = (std::signal(SIGPIPE, SIG_IGN), true);
}  // namespace
