// Scripting and inspection of the in-process fake native backend (libwf_fake). Tests set what
// the "desktop" will answer, run the code under test, then read what it was asked to do. Every
// function is safe to call from any thread. Reset() restores the state described on each item.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "wf.h"

namespace wayfern::fake {

// Back to the defaults and empty logs. Call it at the start of every test.
void Reset();

// ---- Start-up -------------------------------------------------------------------------------
int InitCalls();  // default 0

// ---- Monitors -------------------------------------------------------------------------------
// What wf_displays reports, in native order. Default: one primary 1920x1080 monitor at (0, 0).
void SetDisplays(std::vector<wf_display> displays);

// ---- Video ----------------------------------------------------------------------------------
// One answer of wf_video_next.
struct VideoStep {
  std::int32_t result = 0;  // 1 picture, 0 nothing new, -1 failure, -2 monitor changed size
  std::vector<std::uint8_t> data{};
  bool key = false;
  std::string error{};  // set as the error text when not empty (meant for -1)

  static VideoStep Picture(std::vector<std::uint8_t> bytes, bool key);
  static VideoStep Nothing();
  static VideoStep Failure(std::string text);
  static VideoStep Resized();
};

// What one wf_video_open gives. Scripts queue up: each open takes the next one that serves its
// display, and opens beyond the queue get a default script (no steps, the rest as below).
struct VideoScript {
  // Serves only the display whose left edge is at x (sessions open their displays at the same
  // time, in no fixed order); without it, any display.
  std::optional<std::int32_t> x{};
  std::optional<std::string> openError{};  // the open fails with this text
  std::vector<VideoStep> steps{};          // after the last one, wf_video_next gives 0
  std::vector<std::uint8_t> header{};      // what wf_video_header gives (empty: 0)
  std::string encoder = "fake H.264 encoder";
  // Encoded size; 0 takes the display's size fitted to the longest-side limit.
  std::int32_t width = 0;
  std::int32_t height = 0;
};
void ScriptVideo(VideoScript script);

// What happened to one opened source (failed opens included), in open order.
struct VideoRecord {
  wf_display display{};  // as passed to the open
  std::int32_t maxLongSide = 0;
  std::int32_t fps = 0;
  std::int32_t bitrate = 0;
  std::int32_t softwareOnly = 0;
  bool opened = false;  // false when the script made the open fail
  int nextCalls = 0;
  int headerCalls = 0;
  std::vector<std::int32_t> bitrates{};  // wf_video_set_bitrate calls
  int forceKeys = 0;
  std::vector<std::int32_t> showCursor{};  // wf_video_show_cursor calls
  int closes = 0;
};
std::vector<VideoRecord> Videos();

// ---- Sound ----------------------------------------------------------------------------------
// One answer of wf_audio_read: interleaved stereo samples, or a failure with its text. Frames
// beyond the reader's capacity stay for the next read.
struct AudioStep {
  std::vector<float> samples{};
  std::optional<std::string> error{};
};

// Like video scripts, one per wf_audio_open; default: no steps.
struct AudioScript {
  std::optional<std::string> openError{};
  std::vector<AudioStep> steps{};  // after the last one, wf_audio_read gives 0
};
void ScriptAudio(AudioScript script);

struct AudioRecord {
  bool opened = false;
  std::vector<std::int32_t> capacities{};  // of every wf_audio_read
  int closes = 0;
};
std::vector<AudioRecord> Audios();

// ---- Input ----------------------------------------------------------------------------------
// Every wf_inject call with its records (a null list or non-positive count logs an empty call).
std::vector<std::vector<wf_input>> InjectCalls();
// All injected records in order.
std::vector<wf_input> Injected();
// What wf_inject answers; default (nullopt): the number of records with a known kind.
void SetAccepted(std::optional<std::int32_t> accepted);
// Runs in every wf_inject call with its records, without the lock and before the call is
// logged, so that a test can make injection slow or hold it back. Default: none.
void SetInjectHook(std::function<void(const std::vector<wf_input>& records)> hook);

// wf_char_key: the scan code that types ch and whether it needs Shift. Unknown units give 0.
void SetCharKey(char16_t ch, std::int32_t scan, bool shift);
// wf_key_char: the unit a key types. Unknown keys give 0.
void SetKeyChar(std::int32_t scan, bool extended, bool shift, char16_t ch);
std::vector<char16_t> CharKeyQueries();             // every unit wf_char_key was asked for
void SetCapsLock(bool on);                          // default off
void SetCursorPos(std::int32_t x, std::int32_t y);  // default (0, 0)

// ---- Pointer shape --------------------------------------------------------------------------
struct Shape {
  std::vector<std::uint8_t> bgra{};  // what wf_cursor_shape hands out
  std::int32_t width = 0;            // reported as is, even when it does not match bgra
  std::int32_t height = 0;
  std::int32_t hotX = 0;
  std::int32_t hotY = 0;
  double scale = 1.0;
};
// The pointer shows this shape from now on, under a new serial, which it gives back. nullopt:
// no pointer shows (wf_cursor_shape reports it invisible). Default: hidden, serial 0.
std::uint64_t SetCursorShape(std::optional<Shape> shape);

// ---- Clipboard ------------------------------------------------------------------------------
// Text put there by someone else (nullopt: no text); moves the sequence number on.
void SetClipboard(std::optional<std::string> text);
std::optional<std::string> Clipboard();  // default nullopt
std::uint32_t ClipboardSeq();            // default 1; every change adds one
// Whether wf_clip_set succeeds (it records and moves the sequence on only then); default true.
void SetClipSetSucceeds(bool succeeds);
std::vector<std::string> ClipSets();  // every text wf_clip_set was given

// ---- Prompts and notifications --------------------------------------------------------------
// wf_ask answers after the delay; when the delay reaches a positive time-out it gives 0 at the
// time-out, like a dialog that closes itself. The wait holds no lock. Default: No, no delay.
void SetAskAnswer(bool yes, std::chrono::milliseconds delay = {});
// wf_ask gives -1 with this error text, as when no question can be shown; empty: it is shown.
void SetAskUnshown(std::string error);
struct AskRecord {
  std::string title{};
  std::string message{};
  std::int32_t timeoutMs = 0;
};
std::vector<AskRecord> Asks();
struct NotifyRecord {
  std::string title{};
  std::string message{};
};
std::vector<NotifyRecord> Notifications();

// ---- Power and rights -----------------------------------------------------------------------
struct KeepAwakeCall {
  std::int32_t system = 0;
  std::int32_t display = 0;
  bool operator==(const KeepAwakeCall&) const = default;
};
std::vector<KeepAwakeCall> KeepAwakeCalls();
int WakeDisplayCalls();
void SetElevated(bool elevated);  // default false

}  // namespace wayfern::fake

// Records compare field by field and print readably in test failures.
inline bool operator==(const wf_input& a, const wf_input& b) {
  return a.kind == b.kind && a.x == b.x && a.y == b.y && a.button == b.button && a.down == b.down &&
         a.amount == b.amount && a.scan == b.scan && a.extended == b.extended && a.ch == b.ch;
}
inline void PrintTo(const wf_input& e, std::ostream* out) {
  *out << "{kind " << e.kind << ", x " << e.x << ", y " << e.y << ", button " << e.button
       << ", down " << e.down << ", amount " << e.amount << ", scan " << e.scan << ", extended "
       << e.extended << ", ch " << e.ch << "}";
}
