// How a video source re-creates screen capture that was lost: attempts at least interval_ms
// apart, and failure after more than max_failures failed attempts in a row (about a minute in
// all), so a refused screen (a sign-in or elevation prompt) is waited out before giving up.
#pragma once

namespace wf_portable {

struct CaptureRetry {
  double interval_ms = 250;
  int max_failures = 240;
};

// Process-wide; tests shorten both.
void SetCaptureRetry(CaptureRetry retry);

// One source's record of its lost capture.
struct LostCapture {
  int failure_count = 0;
  double last_attempt_ms = 0;  // 0: never, so the next check attempts at once

  // True when an attempt is due at now_ms, whose time is then kept; false: wait.
  bool AttemptDue(double now_ms);
  // Counts a failed attempt; true when the source gives up.
  bool Failed();
  void Succeeded() { failure_count = 0; }
};

}  // namespace wf_portable
