// Sound capture: a PulseAudio record stream on the monitor of the default sink, 48 kHz stereo
// 32-bit float, driven from the owning thread with a mainloop of its own (no extra thread).
//
// Everything the server delivers is taken at once into a queue of our own and handed out as
// 10 ms packets, so the server's chunks (up to seconds long after an idle spell) never wait for
// a caller with a larger buffer and nothing overflows whatever the caller's read size; a packet
// is never split for the caller.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "linux/media/media_clock.h"
#include "portable/last_error.h"
#include "wf.h"

struct WFAudio {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::deque<float> queued;  // interleaved samples taken from the server, not yet handed out
};

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrameBytes = kChannels * 4;
// 200 ms of buffer like the loopback capture elsewhere; 10 ms fragments.
constexpr uint32_t kMaxBufferBytes = kRate / 5 * kFrameBytes;
constexpr uint32_t kFragmentBytes = kRate / 100 * kFrameBytes;
// The packets handed to the caller: 10 ms, like the fragments asked of the server.
constexpr size_t kPacketFrames = kRate / 100;
// What is kept for a caller that falls behind: half a second. More would only come out as stale
// sound once a caller that stopped reading (its link is down) reads again.
constexpr size_t kMaxQueuedSamples = kRate / 2 * kChannels;
constexpr double kConnectTimeoutMs = 5000;
constexpr int kEmptyWaits = 4;
constexpr int kEmptyWaitUs = 5000;

const char* ContextError(const WFAudio* audio) {
  return pa_strerror(pa_context_errno(audio->context));
}

// Runs the loop for up to timeout_us, returning early when something was dispatched.
void Iterate(WFAudio* audio, int timeout_us) {
  if (pa_mainloop_prepare(audio->loop, timeout_us) < 0) return;
  if (pa_mainloop_poll(audio->loop) < 0) return;
  pa_mainloop_dispatch(audio->loop);
}

// Iterates until done() or the connect time-out; false on time-out.
template <typename Done>
bool RunUntil(WFAudio* audio, Done done) {
  const double deadline = wf_media::NowMs() + kConnectTimeoutMs;
  while (!done()) {
    if (wf_media::NowMs() > deadline) return false;
    Iterate(audio, 50'000);
  }
  return true;
}

bool ContextUsable(pa_context_state_t state) {
  return state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED;
}

struct SinkLookup {
  bool done = false;
  std::string name;
  pa_sink_state_t state = PA_SINK_INVALID_STATE;
};

// An idle sink renders in its longest blocks (two seconds for a null sink) and keeps the block it
// is in when our stream asks for 10 ms fragments, so the first sound after opening would arrive
// up to two seconds late. Suspending and resuming the idle sink restarts its timing at our
// latency; nothing plays on it, so nobody hears the pause. A sink that plays already runs with
// a short latency and is left alone.
void RestartIdleSink(WFAudio* audio, const SinkLookup& sink) {
  if (sink.state != PA_SINK_IDLE && sink.state != PA_SINK_SUSPENDED) return;
  for (int suspend : {1, 0}) {
    if (suspend == 1 && sink.state == PA_SINK_SUSPENDED) continue;
    bool done = false;
    pa_operation* operation = pa_context_suspend_sink_by_name(
        audio->context, sink.name.c_str(), suspend,
        [](pa_context*, int, void* user) { *static_cast<bool*>(user) = true; }, &done);
    if (operation == nullptr) return;
    pa_operation_unref(operation);
    RunUntil(audio, [&] { return done || !ContextUsable(pa_context_get_state(audio->context)); });
  }
}

// Moves everything the server has delivered into the queue; false when the stream failed.
bool TakeDelivered(WFAudio* audio) {
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(audio->stream, &data, &bytes) < 0) return false;
    if (bytes == 0) break;
    const size_t samples = bytes / sizeof(float);
    if (data == nullptr) {
      audio->queued.insert(audio->queued.end(), samples, 0.0f);  // a hole: silence
    } else {
      const auto* floats = static_cast<const float*>(data);
      audio->queued.insert(audio->queued.end(), floats, floats + samples);
    }
    pa_stream_drop(audio->stream);
  }
  if (audio->queued.size() > kMaxQueuedSamples) {
    audio->queued.erase(audio->queued.begin(),
                        audio->queued.end() - static_cast<std::ptrdiff_t>(kMaxQueuedSamples));
  }
  return true;
}

// An operation that could not be started (null) has nothing to give back; its lookup then
// never finishes and the caller's wait ends on the context's state or the time-out.
void Release(pa_operation* operation) {
  if (operation != nullptr) pa_operation_unref(operation);
}

}  // namespace

extern "C" {

WFAudio* wf_audio_open(void) {
  auto* audio = new WFAudio;
  errno = 0;
  audio->loop = pa_mainloop_new();
  if (audio->loop == nullptr) {
    // Its wake-up pipe needs descriptors: none may be left.
    wf_set_error("this PC has no sound output (the sound client could not start: %s)",
                 errno != 0 ? std::strerror(errno) : "out of resources");
    wf_audio_close(audio);
    return nullptr;
  }
  audio->context = pa_context_new(pa_mainloop_get_api(audio->loop), "Wayfern");
  if (audio->context == nullptr ||
      pa_context_connect(audio->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    wf_set_error("this PC has no sound output (%s)",
                 audio->context != nullptr ? ContextError(audio) : "no sound server");
    wf_audio_close(audio);
    return nullptr;
  }
  const bool connected = RunUntil(audio, [&] {
    const pa_context_state_t state = pa_context_get_state(audio->context);
    return state == PA_CONTEXT_READY || !ContextUsable(state);
  });
  if (!connected || pa_context_get_state(audio->context) != PA_CONTEXT_READY) {
    wf_set_error("this PC has no sound output (%s)",
                 connected ? ContextError(audio) : "the sound server did not answer");
    wf_audio_close(audio);
    return nullptr;
  }

  SinkLookup sink;
  Release(pa_context_get_server_info(
      audio->context,
      [](pa_context*, const pa_server_info* info, void* user) {
        auto* lookup = static_cast<SinkLookup*>(user);
        if (info != nullptr && info->default_sink_name != nullptr) {
          lookup->name = info->default_sink_name;
        }
        lookup->done = true;
      },
      &sink));
  if (!RunUntil(
          audio,
          [&] { return sink.done || !ContextUsable(pa_context_get_state(audio->context)); }) ||
      sink.name.empty()) {
    wf_set_error("this PC has no sound output (%s)", "no default output");
    wf_audio_close(audio);
    return nullptr;
  }
  SinkLookup monitor;
  Release(pa_context_get_sink_info_by_name(
      audio->context, sink.name.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* lookup = static_cast<SinkLookup*>(user);
        if (info != nullptr && info->monitor_source_name != nullptr) {
          lookup->name = info->monitor_source_name;
          lookup->state = info->state;
        }
        if (eol != 0 || info == nullptr) lookup->done = true;
      },
      &monitor));
  if (!RunUntil(
          audio,
          [&] { return monitor.done || !ContextUsable(pa_context_get_state(audio->context)); }) ||
      monitor.name.empty()) {
    wf_set_error("could not open the sound output (%s)", ContextError(audio));
    wf_audio_close(audio);
    return nullptr;
  }

  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  audio->stream = pa_stream_new(audio->context, "Wayfern sound", &spec, &map);
  pa_buffer_attr attributes{};
  attributes.maxlength = kMaxBufferBytes;
  attributes.fragsize = kFragmentBytes;
  attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
  if (audio->stream == nullptr ||
      pa_stream_connect_record(audio->stream, monitor.name.c_str(), &attributes,
                               PA_STREAM_ADJUST_LATENCY) < 0) {
    wf_set_error("could not capture the PC's sound (%s)", ContextError(audio));
    wf_audio_close(audio);
    return nullptr;
  }
  const bool ready = RunUntil(audio, [&] {
    const pa_stream_state_t state = pa_stream_get_state(audio->stream);
    return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
  });
  if (!ready || pa_stream_get_state(audio->stream) != PA_STREAM_READY) {
    wf_set_error("could not capture the PC's sound (%s)",
                 ready ? ContextError(audio) : "the sound server did not answer");
    wf_audio_close(audio);
    return nullptr;
  }
  sink.state = monitor.state;
  RestartIdleSink(audio, sink);
  return audio;
}

int32_t wf_audio_read(WFAudio* audio, float* buffer, int32_t capacity) {
  if (audio == nullptr) {
    wf_set_error("sound capture stopped (%s)", "no sound source");
    return -1;
  }
  if (buffer == nullptr) capacity = 0;
  int empty_waits = 0;
  for (;;) {
    pa_mainloop_iterate(audio->loop, 0, nullptr);
    if (pa_stream_get_state(audio->stream) != PA_STREAM_READY || !TakeDelivered(audio)) {
      wf_set_error("sound capture stopped (%s)", ContextError(audio));
      return -1;
    }
    // Whole packets, as many as fit.
    const size_t queued_frames = audio->queued.size() / kChannels;
    size_t frames = 0;
    while (frames < queued_frames) {
      const size_t packet = std::min(kPacketFrames, queued_frames - frames);
      if (frames + packet > static_cast<size_t>(std::max(capacity, 0))) break;
      frames += packet;
    }
    if (frames > 0) {
      const auto end = audio->queued.begin() + static_cast<std::ptrdiff_t>(frames * kChannels);
      std::copy(audio->queued.begin(), end, buffer);
      audio->queued.erase(audio->queued.begin(), end);
      return static_cast<int32_t>(frames);
    }
    if (++empty_waits > kEmptyWaits) return 0;
    Iterate(audio, kEmptyWaitUs);
  }
}

void wf_audio_close(WFAudio* audio) {
  if (audio == nullptr) return;
  if (audio->stream != nullptr) {
    pa_stream_disconnect(audio->stream);
    pa_stream_unref(audio->stream);
  }
  if (audio->context != nullptr) {
    pa_context_disconnect(audio->context);
    pa_context_unref(audio->context);
  }
  if (audio->loop != nullptr) pa_mainloop_free(audio->loop);
  delete audio;
}

}  // extern "C"
