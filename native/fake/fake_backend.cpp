// The fake backend: every wf_* function of wf.h served from scripted, process-wide state under
// one lock. Nothing here blocks while holding the lock; pauses and prompts wait outside it.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "fake/wf_fake.h"
#include "portable/last_error.h"

// Lets a test play the desktop: the wf_fake functions set answers and read logs, while the C
// functions give those answers and log what was asked. Opening a source takes the front script of
// a queue, or a default one when the queue is empty, and turns it into the handle's own steps,
// which reads then use up from the front. Reset swaps in a fresh State, so scripts must be queued
// after it and before the open meant to take them. Handles live outside State: they stay usable
// after Reset but no longer appear in Videos or Audios.
struct WFVideo {
  wf_fake::VideoScript script;
  std::deque<wf_fake::VideoStep> steps;
  std::vector<uint8_t> current;  // the bytes of the last picture, owned until the next call
  wf_fake::VideoRecord record;
};

struct WFAudio {
  std::deque<wf_fake::AudioStep> steps;
  wf_fake::AudioRecord record;
};

namespace wf_fake {
namespace {

// How long a read with no steps left sleeps, so that a caller polling in a loop does not spin at
// full speed.
constexpr auto kIdlePause = std::chrono::milliseconds(1);

// Key of the key_chars map. The defaulted comparison gives the ordering std::map needs, field by
// field, so the same scan code with a different extended or shift flag is a separate entry.
struct KeyPosition {
  int32_t scan;
  bool extended;
  bool shift;
  auto operator<=>(const KeyPosition&) const = default;
};

struct CharKeyEntry {
  int32_t scan;
  bool shift;
};

// All that Reset puts back by assigning a fresh State. A field added here with a default
// initializer is therefore reset without further code; anything that must survive a Reset belongs
// outside.
struct State {
  int init_calls = 0;

  std::vector<wf_display> displays{{0, 0, 0, 0, 1920, 1080, 1, 0}};
  std::optional<std::string> displays_error;

  std::deque<VideoScript> video_scripts;
  // Plain pointers; all_videos owns the objects. Clearing this list on Reset forgets the handles
  // without destroying them.
  std::vector<WFVideo*> videos;  // of this generation, in the order of opening
  std::deque<AudioScript> audio_scripts;
  std::vector<WFAudio*> audios;

  std::vector<std::vector<wf_input>> inject_calls;
  std::map<uint16_t, CharKeyEntry> char_keys;
  std::map<KeyPosition, uint16_t> key_chars;
  std::vector<uint16_t> char_key_calls;
  bool caps_lock = false;
  int32_t cursor_x = 0;
  int32_t cursor_y = 0;

  std::optional<Shape> shape;
  bool pointer_showing = false;
  uint64_t shape_serial = 0;
  double scale = 1.0;
  // Kept apart from shape so that a later SetShape does not disturb bytes a caller is still
  // reading. The next shape served, or a Reset, replaces them.
  std::vector<uint8_t> served_shape;  // pixels handed out by wf_cursor_shape

  std::optional<std::string> clipboard;
  uint32_t clip_seq = 0;
  std::vector<std::string> clip_sets;
  bool clipboard_busy = false;

  bool ask_yes = false;
  std::chrono::milliseconds ask_delay{0};
  bool ask_held = false;
  std::vector<AskRecord> asks;
  std::vector<NotifyRecord> notifications;

  bool elevated = false;
  std::vector<KeepAwakeCall> keep_awake_calls;
  int wake_display_calls = 0;
};

// Guards state, generation, the handle lists and the contents of every handle. It is not
// recursive, so a function holding it must not call another one here that locks it.
std::mutex mutex;
std::condition_variable changed;  // asks arriving, a held prompt released, Reset
uint64_t generation = 0;          // goes up on every Reset, ending waits of earlier prompts
State state;
// Every handle ever opened, kept until the process ends so that a late or second call on a
// handle (a double close under test) stays a recorded event instead of a use after free.
std::vector<std::unique_ptr<WFVideo>> all_videos;
std::vector<std::unique_ptr<WFAudio>> all_audios;

// Building a std::string from a null pointer is undefined, so C strings from callers pass through
// here before they are logged.
std::string TextOrEmpty(const char* text) { return text == nullptr ? std::string() : text; }

}  // namespace

// The first member is the code wf_video_next returns as is: 1 here, then 0, -1 and -2 in the
// makers below. Data and key are handed out only for 1, and the error text is used only for -1.
VideoStep VideoStep::Picture(std::vector<uint8_t> data, bool key) {
  return VideoStep{1, std::move(data), key, {}};
}
VideoStep VideoStep::Nothing() { return VideoStep{0, {}, false, {}}; }
VideoStep VideoStep::Failure(std::string error) { return VideoStep{-1, {}, false, std::move(error)}; }
VideoStep VideoStep::Resized() { return VideoStep{-2, {}, false, {}}; }

// Samples are interleaved in pairs, so six floats make three frames.
AudioStep AudioStep::Frames(std::vector<float> samples) {
  return AudioStep{std::move(samples), std::nullopt};
}
AudioStep AudioStep::Failure(std::string error) { return AudioStep{{}, std::move(error)}; }

// The generation must change under the same lock as the state: a prompt still waiting in wf_ask
// compares it with the value it started with and gives up with 0. Without the notify it would
// sleep on until its own deadline, or for good if it has none.
void Reset() {
  std::lock_guard lock(mutex);
  state = State();
  ++generation;
  changed.notify_all();
}

int InitCalls() {
  std::lock_guard lock(mutex);
  return state.init_calls;
}

// Also clears an error set by FailDisplays, so a test can go from failing to working monitors in
// one call.
void SetDisplays(std::vector<wf_display> displays) {
  std::lock_guard lock(mutex);
  state.displays = std::move(displays);
  state.displays_error.reset();
}

// Leaves the display list alone; the error merely takes precedence in wf_displays until
// SetDisplays or Reset clears it.
void FailDisplays(std::string error) {
  std::lock_guard lock(mutex);
  state.displays_error = std::move(error);
}

void QueueVideo(VideoScript script) {
  std::lock_guard lock(mutex);
  state.video_scripts.push_back(std::move(script));
}

// Returns copies, so a test can look at them while other threads go on using the handles. Failed
// opens are included, with opened false.
std::vector<VideoRecord> Videos() {
  std::lock_guard lock(mutex);
  std::vector<VideoRecord> records;
  for (const WFVideo* video : state.videos) records.push_back(video->record);
  return records;
}

// The index counts opens since the last Reset, failed ones too, as in Videos. The steps go behind
// those still waiting, so a source that had run dry picks them up on its next read. An index out
// of range is ignored.
void AddVideoSteps(std::size_t index, std::vector<VideoStep> steps) {
  std::lock_guard lock(mutex);
  if (index >= state.videos.size()) return;
  for (auto& step : steps) state.videos[index]->steps.push_back(std::move(step));
}

void QueueAudio(AudioScript script) {
  std::lock_guard lock(mutex);
  state.audio_scripts.push_back(std::move(script));
}

std::vector<AudioRecord> Audios() {
  std::lock_guard lock(mutex);
  std::vector<AudioRecord> records;
  for (const WFAudio* audio : state.audios) records.push_back(audio->record);
  return records;
}

std::vector<std::vector<wf_input>> InjectCalls() {
  std::lock_guard lock(mutex);
  return state.inject_calls;
}

// Joins the calls in order and loses the borders between them; InjectCalls keeps those.
std::vector<wf_input> Injected() {
  std::lock_guard lock(mutex);
  std::vector<wf_input> all;
  for (const auto& call : state.inject_calls) all.insert(all.end(), call.begin(), call.end());
  return all;
}

void SetCharKey(uint16_t ch, int32_t scan, bool shift) {
  std::lock_guard lock(mutex);
  state.char_keys[ch] = CharKeyEntry{scan, shift};
}

void SetKeyChar(int32_t scan, bool extended, bool shift, uint16_t ch) {
  std::lock_guard lock(mutex);
  state.key_chars[KeyPosition{scan, extended, shift}] = ch;
}

// Fills both directions of the mapping, for keys without the extended flag only. It adds to the
// entries already set rather than clearing them first.
void LoadUsLayout() {
  struct Key {
    int32_t scan;
    char plain;
    char shifted;
  };
  static constexpr Key kKeys[] = {
      {0x02, '1', '!'},  {0x03, '2', '@'}, {0x04, '3', '#'},  {0x05, '4', '$'}, {0x06, '5', '%'},
      {0x07, '6', '^'},  {0x08, '7', '&'}, {0x09, '8', '*'},  {0x0A, '9', '('}, {0x0B, '0', ')'},
      {0x0C, '-', '_'},  {0x0D, '=', '+'}, {0x10, 'q', 'Q'},  {0x11, 'w', 'W'}, {0x12, 'e', 'E'},
      {0x13, 'r', 'R'},  {0x14, 't', 'T'}, {0x15, 'y', 'Y'},  {0x16, 'u', 'U'}, {0x17, 'i', 'I'},
      {0x18, 'o', 'O'},  {0x19, 'p', 'P'}, {0x1A, '[', '{'},  {0x1B, ']', '}'}, {0x1E, 'a', 'A'},
      {0x1F, 's', 'S'},  {0x20, 'd', 'D'}, {0x21, 'f', 'F'},  {0x22, 'g', 'G'}, {0x23, 'h', 'H'},
      {0x24, 'j', 'J'},  {0x25, 'k', 'K'}, {0x26, 'l', 'L'},  {0x27, ';', ':'}, {0x28, '\'', '"'},
      {0x29, '`', '~'},  {0x2B, '\\', '|'}, {0x2C, 'z', 'Z'}, {0x2D, 'x', 'X'}, {0x2E, 'c', 'C'},
      {0x2F, 'v', 'V'},  {0x30, 'b', 'B'}, {0x31, 'n', 'N'},  {0x32, 'm', 'M'}, {0x33, ',', '<'},
      {0x34, '.', '>'},  {0x35, '/', '?'}, {0x39, ' ', ' '},
  };
  std::lock_guard lock(mutex);
  for (const Key& key : kKeys) {
    // Plain assignment, so the layout replaces an earlier SetKeyChar for the same position.
    state.key_chars[KeyPosition{key.scan, false, false}] = static_cast<uint16_t>(key.plain);
    state.key_chars[KeyPosition{key.scan, false, true}] = static_cast<uint16_t>(key.shifted);
    // try_emplace keeps an existing entry, so a SetCharKey made before this call wins. It also
    // settles the space key, whose two characters are equal: the unshifted entry goes in first and
    // the shifted one is dropped, so typing a space does not ask for Shift.
    state.char_keys.try_emplace(static_cast<uint16_t>(key.plain), CharKeyEntry{key.scan, false});
    state.char_keys.try_emplace(static_cast<uint16_t>(key.shifted), CharKeyEntry{key.scan, true});
  }
}

std::vector<uint16_t> CharKeyCalls() {
  std::lock_guard lock(mutex);
  return state.char_key_calls;
}

void SetCapsLock(bool on) {
  std::lock_guard lock(mutex);
  state.caps_lock = on;
}

void SetCursorPos(int32_t x, int32_t y) {
  std::lock_guard lock(mutex);
  state.cursor_x = x;
  state.cursor_y = y;
}

// A new serial is what makes wf_cursor_shape hand out pixels again. The first shape gets serial 1,
// so a reader that starts from 0 receives it.
void SetShape(Shape shape) {
  std::lock_guard lock(mutex);
  state.shape = std::move(shape);
  state.pointer_showing = true;
  ++state.shape_serial;
}

// Does not touch the serial: a pointer hidden and shown again counts as the same shape, and a
// reader that already has it gets no pixels a second time.
void SetPointerShowing(bool showing) {
  std::lock_guard lock(mutex);
  state.pointer_showing = showing;
}

void SetScale(double scale) {
  std::lock_guard lock(mutex);
  state.scale = scale;
}

uint64_t ShapeSerial() {
  std::lock_guard lock(mutex);
  return state.shape_serial;
}

// Works even while the clipboard is set busy, and moves the sequence number on even when the text
// is the same or is removed.
void SetClipboard(std::optional<std::string> text) {
  std::lock_guard lock(mutex);
  state.clipboard = std::move(text);
  ++state.clip_seq;
}

std::optional<std::string> Clipboard() {
  std::lock_guard lock(mutex);
  return state.clipboard;
}

std::vector<std::string> ClipSets() {
  std::lock_guard lock(mutex);
  return state.clip_sets;
}

void SetClipboardBusy(bool busy) {
  std::lock_guard lock(mutex);
  state.clipboard_busy = busy;
}

void SetAskAnswer(bool yes, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex);
  state.ask_yes = yes;
  state.ask_delay = delay;
}

// Affects prompts that start after this call. wf_ask looks at the flag once on entry, so a prompt
// already waiting out its delay is not held.
void HoldAsk() {
  std::lock_guard lock(mutex);
  state.ask_held = true;
}

// The answer is stored before the waiters wake, since a held prompt reads ask_yes only after its
// wait. The delay is cleared as well, so later prompts answer at once until SetAskAnswer says
// otherwise.
void ReleaseAsk(bool yes) {
  std::lock_guard lock(mutex);
  state.ask_held = false;
  state.ask_yes = yes;
  state.ask_delay = std::chrono::milliseconds(0);
  changed.notify_all();
}

std::vector<AskRecord> Asks() {
  std::lock_guard lock(mutex);
  return state.asks;
}

// Counts all prompts since the last Reset, not new ones: to wait for a second prompt after a first
// has been answered, pass 2. Returns true at once if the count is already reached, and false if
// the limit runs out first.
bool WaitForAsks(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, limit, [&] { return state.asks.size() >= count; });
}

std::vector<NotifyRecord> Notifications() {
  std::lock_guard lock(mutex);
  return state.notifications;
}

void SetElevated(bool elevated) {
  std::lock_guard lock(mutex);
  state.elevated = elevated;
}

std::vector<KeepAwakeCall> KeepAwakeCalls() {
  std::lock_guard lock(mutex);
  return state.keep_awake_calls;
}

int WakeDisplayCalls() {
  std::lock_guard lock(mutex);
  return state.wake_display_calls;
}

}  // namespace wf_fake

using wf_fake::mutex;
using wf_fake::state;

extern "C" {

void wf_init(void) {
  std::lock_guard lock(mutex);
  ++state.init_calls;
}

int32_t wf_displays(wf_display* displays, int32_t capacity) {
  std::lock_guard lock(mutex);
  if (state.displays_error) {
    // The text goes through "%s" so that a percent sign in a scripted error is not taken as a
    // format directive.
    wf_set_error("%s", state.displays_error->c_str());
    return 0;
  }
  if (displays == nullptr || capacity <= 0) return 0;
  // Capacity is known to be positive here, so its conversion to std::size_t cannot wrap. With
  // three displays and room for two, two are copied and 2 is returned.
  const auto count = std::min<std::size_t>(state.displays.size(), capacity);
  std::copy_n(state.displays.begin(), count, displays);
  return static_cast<int32_t>(count);
}

WFVideo* wf_video_open(const wf_display* display, int32_t max_long_side, int32_t fps,
                       int32_t bitrate, int32_t software_only) {
  // Refused before a script is taken, so a call without a display neither uses up the queue nor
  // shows in Videos.
  if (display == nullptr) {
    wf_set_error("no monitor was given");
    return nullptr;
  }
  std::lock_guard lock(mutex);
  auto video = std::make_unique<WFVideo>();
  if (!state.video_scripts.empty()) {
    video->script = std::move(state.video_scripts.front());
    state.video_scripts.pop_front();
  }
  // The handle reads from its own queue, which AddVideoSteps can extend later; the steps in the
  // script stay as they were.
  video->steps.assign(video->script.steps.begin(), video->script.steps.end());
  video->record.display = *display;
  video->record.max_long_side = max_long_side;
  video->record.fps = fps;
  video->record.bitrate = bitrate;
  video->record.software_only = software_only;
  video->record.opened = !video->script.open_error.has_value();
  // Taken before the move below, which leaves video empty.
  WFVideo* handle = video.get();
  state.videos.push_back(handle);
  // Done for a failed open too, because state.videos already points at the object and Videos must
  // be able to read its record.
  wf_fake::all_videos.push_back(std::move(video));
  if (handle->script.open_error) {
    wf_set_error("%s", handle->script.open_error->c_str());
    return nullptr;
  }
  return handle;
}

void wf_video_size(WFVideo* video, int32_t* width, int32_t* height) {
  std::lock_guard lock(mutex);
  if (width != nullptr) *width = video == nullptr ? 0 : video->script.width;
  if (height != nullptr) *height = video == nullptr ? 0 : video->script.height;
}

const char* wf_video_encoder(WFVideo* video) {
  // One string per thread, so the returned pointer does not depend on the lock and stays good
  // until the same thread asks again.
  thread_local std::string text;
  std::lock_guard lock(mutex);
  text = video == nullptr ? std::string() : video->script.encoder;
  return text.c_str();
}

// Uses up one step per call and returns its result code. The three outputs are written only for a
// picture, so after any other result the caller must not read them.
int32_t wf_video_next(WFVideo* video, const uint8_t** data, int32_t* length, int32_t* key) {
  if (video == nullptr || data == nullptr || length == nullptr || key == nullptr) {
    wf_set_error("no video source was given");
    return -1;
  }
  std::unique_lock lock(mutex);
  ++video->record.next_calls;
  if (video->steps.empty()) {
    // Unlocked before the sleep so that a test can add steps or read records meanwhile. The handle
    // is not touched afterwards.
    lock.unlock();
    std::this_thread::sleep_for(wf_fake::kIdlePause);
    return 0;
  }
  wf_fake::VideoStep step = std::move(video->steps.front());
  video->steps.pop_front();
  if (step.result == -1) wf_set_error("%s", step.error.c_str());
  if (step.result != 1) return step.result;
  // Replaces the bytes of the previous picture, so the pointer given out for that one ends here.
  // Results other than 1 return earlier and leave it valid.
  video->current = std::move(step.data);
  *data = video->current.data();
  *length = static_cast<int32_t>(video->current.size());
  *key = step.key ? 1 : 0;
  return 1;
}

// The pointer leads into the handle's own script, whose header does not change after the open, so
// it stays valid after a close or a Reset.
int32_t wf_video_header(WFVideo* video, const uint8_t** data) {
  std::lock_guard lock(mutex);
  if (video == nullptr || data == nullptr || video->script.header.empty()) return 0;
  *data = video->script.header.data();
  return static_cast<int32_t>(video->script.header.size());
}

void wf_video_set_bitrate(WFVideo* video, int32_t bitrate) {
  std::lock_guard lock(mutex);
  if (video != nullptr) video->record.set_bitrates.push_back(bitrate);
}

void wf_video_force_key(WFVideo* video) {
  std::lock_guard lock(mutex);
  if (video != nullptr) ++video->record.force_keys;
}

void wf_video_show_cursor(WFVideo* video, int32_t show) {
  std::lock_guard lock(mutex);
  if (video != nullptr) video->record.show_cursor.push_back(show);
}

// Only counts. The handle stays in place, and closing it twice shows as closes 2 in its record.
void wf_video_close(WFVideo* video) {
  std::lock_guard lock(mutex);
  if (video != nullptr) ++video->record.closes;
}

WFAudio* wf_audio_open(void) {
  std::lock_guard lock(mutex);
  wf_fake::AudioScript script;
  if (!state.audio_scripts.empty()) {
    script = std::move(state.audio_scripts.front());
    state.audio_scripts.pop_front();
  }
  auto audio = std::make_unique<WFAudio>();
  audio->steps.assign(script.steps.begin(), script.steps.end());
  audio->record.opened = !script.open_error.has_value();
  WFAudio* handle = audio.get();
  state.audios.push_back(handle);
  wf_fake::all_audios.push_back(std::move(audio));
  if (script.open_error) {
    wf_set_error("%s", script.open_error->c_str());
    return nullptr;
  }
  return handle;
}

// Capacity and result are in frames of two floats, so the buffer needs room for twice the
// capacity. One call serves from one step only: a short step gives a short read even when more
// steps wait behind it.
int32_t wf_audio_read(WFAudio* audio, float* buffer, int32_t capacity) {
  if (audio == nullptr || (buffer == nullptr && capacity > 0)) {
    wf_set_error("no sound source was given");
    return -1;
  }
  std::unique_lock lock(mutex);
  // Logged before the checks below, so reads with no capacity and reads that find nothing are
  // recorded too. With a capacity of 0 or less, no step is used up.
  audio->record.read_capacities.push_back(capacity);
  if (capacity <= 0) return 0;
  if (audio->steps.empty()) {
    lock.unlock();
    std::this_thread::sleep_for(wf_fake::kIdlePause);
    return 0;
  }
  // A reference, not a copy, because what does not fit must remain in the step for the next read.
  // It must not be used after pop_front.
  wf_fake::AudioStep& step = audio->steps.front();
  if (step.error) {
    wf_set_error("%s", step.error->c_str());
    audio->steps.pop_front();
    return -1;
  }
  // A step of 10 floats holds 5 frames. With a capacity of 3, this read copies 6 floats and leaves
  // 4; the next one takes the remaining 2 frames, and the step is dropped.
  const std::size_t frames = std::min<std::size_t>(step.samples.size() / 2, capacity);
  std::copy_n(step.samples.begin(), frames * 2, buffer);
  step.samples.erase(step.samples.begin(), step.samples.begin() + frames * 2);
  // Fewer than two floats cannot form a frame, so a single left-over sample goes with its step. If
  // it stayed at the front, every later read would give 0 frames and never reach the steps behind.
  if (step.samples.size() < 2) audio->steps.pop_front();
  return static_cast<int32_t>(frames);
}

void wf_audio_close(WFAudio* audio) {
  std::lock_guard lock(mutex);
  if (audio != nullptr) ++audio->record.closes;
}

int32_t wf_inject(const wf_input* events, int32_t count) {
  std::lock_guard lock(mutex);
  // Added before the argument check, so a null list or a count of 0 or less still leaves an empty
  // call in the log.
  auto& call = state.inject_calls.emplace_back();
  if (events == nullptr || count <= 0) return 0;
  call.assign(events, events + count);
  // Records of an unknown kind are logged but not counted. Three records of which one lies outside
  // the range from WF_INPUT_MOVE to WF_INPUT_CHAR give 2.
  return static_cast<int32_t>(std::count_if(call.begin(), call.end(), [](const wf_input& event) {
    return event.kind >= WF_INPUT_MOVE && event.kind <= WF_INPUT_CHAR;
  }));
}

// Logs the query even when the character is unknown. In that case it returns 0 and leaves shift
// unwritten.
int32_t wf_char_key(uint16_t ch, int32_t* shift) {
  std::lock_guard lock(mutex);
  state.char_key_calls.push_back(ch);
  auto found = state.char_keys.find(ch);
  if (found == state.char_keys.end()) return 0;
  if (shift != nullptr) *shift = found->second.shift ? 1 : 0;
  return found->second.scan;
}

uint16_t wf_key_char(int32_t scan, int32_t extended, int32_t shift) {
  std::lock_guard lock(mutex);
  // Any nonzero flag counts as set; without this reduction to bool, a caller passing 2 could miss
  // an entry stored with true.
  auto found = state.key_chars.find(wf_fake::KeyPosition{scan, extended != 0, shift != 0});
  return found == state.key_chars.end() ? 0 : found->second;
}

int32_t wf_caps_lock(void) {
  std::lock_guard lock(mutex);
  return state.caps_lock ? 1 : 0;
}

void wf_cursor_pos(int32_t* x, int32_t* y) {
  std::lock_guard lock(mutex);
  if (x != nullptr) *x = state.cursor_x;
  if (y != nullptr) *y = state.cursor_y;
}

// Scale and visibility are reported on every call, but pixels, size and hot spot only when the
// caller's serial differs from the current one. A null result thus means either that no pointer
// shows or that the caller is up to date; visible tells the two apart.
const uint8_t* wf_cursor_shape(uint64_t* serial, int32_t* width, int32_t* height,
                               int32_t* hot_x, int32_t* hot_y, int32_t* visible,
                               double* scale) {
  std::lock_guard lock(mutex);
  if (scale != nullptr) *scale = state.scale;
  const bool showing = state.pointer_showing && state.shape.has_value();
  if (visible != nullptr) *visible = showing ? 1 : 0;
  if (!showing || serial == nullptr || *serial == state.shape_serial) return nullptr;
  const wf_fake::Shape& shape = *state.shape;
  *serial = state.shape_serial;
  if (width != nullptr) *width = shape.width;
  if (height != nullptr) *height = shape.height;
  if (hot_x != nullptr) *hot_x = shape.hot_x;
  if (hot_y != nullptr) *hot_y = shape.hot_y;
  state.served_shape = shape.bgra;
  // A test's short pixel buffer must not turn a reader of width x height x 4 bytes into an
  // out-of-bounds read; sizes outside 1 to 256 are left for the reader to refuse.
  if (shape.width >= 1 && shape.width <= 256 && shape.height >= 1 && shape.height <= 256) {
    // A 32 by 32 shape needs 4096 bytes; a shorter buffer is filled up with zeros, and a longer
    // one is left as it is.
    const auto size = static_cast<std::size_t>(shape.width) * shape.height * 4;
    if (state.served_shape.size() < size) state.served_shape.resize(size);
  }
  // An empty vector may give a null data pointer, which the caller would read as no new shape
  // although the serial has already moved on.
  if (state.served_shape.empty()) state.served_shape.resize(1);
  return state.served_shape.data();
}

// Gives a fresh block from malloc on each call and keeps no pointer to it, so it passes to the
// caller. Empty text gives a one-byte block holding just the terminator, whereas no text or a busy
// clipboard gives null.
char* wf_clip_get(void) {
  std::lock_guard lock(mutex);
  if (state.clipboard_busy || !state.clipboard) return nullptr;
  const std::string& text = *state.clipboard;
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

int32_t wf_clip_set(const char* text) {
  std::lock_guard lock(mutex);
  std::string value = wf_fake::TextOrEmpty(text);
  // Logged before the busy check, so ClipSets also shows attempts that failed. A failed attempt
  // changes neither the text nor the sequence number. Null is stored as empty text.
  state.clip_sets.push_back(value);
  if (state.clipboard_busy) return 0;
  state.clipboard = std::move(value);
  ++state.clip_seq;
  return 1;
}

uint32_t wf_clip_seq(void) {
  std::lock_guard lock(mutex);
  return state.clip_seq;
}

// Returns 1 for yes, and 0 for no, a time-out or a Reset during the wait. The condition variable
// gives up the lock while waiting, so other calls go on while a prompt is open.
int32_t wf_ask(const char* title, const char* message, int32_t timeout_ms) {
  std::unique_lock lock(mutex);
  // Logged and announced before any waiting, so WaitForAsks can see a prompt that is still open
  // and the test can then release it.
  state.asks.push_back(
      wf_fake::AskRecord{wf_fake::TextOrEmpty(title), wf_fake::TextOrEmpty(message), timeout_ms});
  wf_fake::changed.notify_all();
  // Read under the same lock as the log entry above, so no Reset can slip in between and go
  // unnoticed.
  const uint64_t asked_in = wf_fake::generation;
  auto reset = [&] { return wf_fake::generation != asked_in; };
  // A time-out of 0 or less means none, as with a message box without one.
  const bool limited = timeout_ms > 0;
  const auto timeout = std::chrono::milliseconds(timeout_ms);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (state.ask_held) {
    auto released = [&] { return reset() || !state.ask_held; };
    if (limited) {
      // With a predicate, wait_until returns false only if the prompt is still held at the
      // deadline, and that counts as a time-out.
      if (!wf_fake::changed.wait_until(lock, deadline, released)) return 0;
    } else {
      wf_fake::changed.wait(lock, released);
    }
    // Reset also clears ask_held through the fresh state, so the generation must be checked before
    // ask_yes is taken as this prompt's answer.
    return !reset() && state.ask_yes ? 1 : 0;
  }
  // Copied before the wait, so a SetAskAnswer or ReleaseAsk made meanwhile does not alter a prompt
  // that is already running.
  const bool yes = state.ask_yes;
  const auto delay = state.ask_delay;
  // A tie goes to the time-out: with a time-out of 500 ms, a delay of 500 gives 0 after 500 ms,
  // while a delay of 200 gives the set answer after 200 ms.
  if (limited && delay >= timeout) {
    wf_fake::changed.wait_until(lock, deadline, reset);
    return 0;
  }
  // True here means that a Reset ended the wait. With no delay the predicate is checked once and
  // the answer follows at once.
  if (wf_fake::changed.wait_for(lock, delay, reset)) return 0;
  return yes ? 1 : 0;
}

void wf_notify(const char* title, const char* message) {
  std::lock_guard lock(mutex);
  state.notifications.push_back(
      wf_fake::NotifyRecord{wf_fake::TextOrEmpty(title), wf_fake::TextOrEmpty(message)});
}

void wf_keep_awake(int32_t system_required, int32_t display_required) {
  std::lock_guard lock(mutex);
  state.keep_awake_calls.push_back(wf_fake::KeepAwakeCall{system_required, display_required});
}

void wf_wake_display(void) {
  std::lock_guard lock(mutex);
  ++state.wake_display_calls;
}

int32_t wf_is_elevated(void) {
  std::lock_guard lock(mutex);
  return state.elevated ? 1 : 0;
}

}  // extern "C"
