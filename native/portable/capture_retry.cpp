#include "portable/capture_retry.h"

namespace wf_portable {
namespace {

CaptureRetry retry;

}  // namespace

void SetCaptureRetry(CaptureRetry value) { retry = value; }

bool LostCapture::AttemptDue(double now_ms) {
  if (now_ms - last_attempt_ms < retry.interval_ms) return false;
  last_attempt_ms = now_ms;
  return true;
}

bool LostCapture::Failed() { return ++failure_count > retry.max_failures; }

}  // namespace wf_portable
