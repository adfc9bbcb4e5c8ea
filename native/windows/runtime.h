// Per-thread COM and the monotonic clock shared by the media sources.
#pragma once

namespace wf_windows {

// Joins the calling thread to the multithreaded apartment, once per thread.
void EnsureCom();

// Milliseconds of the performance counter.
double NowMs();

// Sleeps for the whole milliseconds of ms when positive.
void SleepMs(double ms);

}  // namespace wf_windows
