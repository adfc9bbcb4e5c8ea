// The fake backend: every wf_* function answers from the scripted state of wf_fake.h, under one
// lock, and logs what it was asked.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "fake/wf_fake.h"
#include "portable/last_error.h"
#include "portable/picture_convert.h"

namespace wayfern::fake {
namespace {

// Answers the wf_* calls at the end of the file from one scripted State, and logs them there. The
// functions of wayfern::fake fill State beforehand and read the logs back afterwards. Opening a
// source moves a matching script out of State into the new handle, and each read then plays the
// script's next step. The call record is shared between handle and State, so it can still be read
// after the source is closed. Both sides reach State through Lock(), while a handle's script and
// position are used without it.
struct State {
  int initCalls = 0;
  std::vector<wf_display> displays;

  std::vector<VideoScript> videoScripts;
  // Shared with the open handle: Reset may drop the entry here, and the handle still has a live
  // record to count into.
  std::vector<std::shared_ptr<VideoRecord>> videos;
  std::vector<AudioScript> audioScripts;
  std::vector<std::shared_ptr<AudioRecord>> audios;

  std::vector<std::vector<wf_input>> injectCalls;
  // A fixed result for wf_inject; while empty, wf_inject counts the events of known kinds instead.
  std::optional<std::int32_t> accepted;
  std::function<void(const std::vector<wf_input>&)> injectHook;
  // Character to scan code and whether shift is needed. keyChars below goes the other way, from
  // scan code, extended flag and shift to the character.
  std::map<char16_t, std::pair<std::int32_t, bool>> charKeys;
  std::map<std::tuple<std::int32_t, bool, bool>, char16_t> keyChars;
  std::vector<char16_t> charKeyQueries;
  bool capsLock = false;
  std::int32_t cursorX = 0;
  std::int32_t cursorY = 0;

  std::optional<Shape> shape;
  // Starts at 0 and the first SetCursorShape makes it 1, so a caller of wf_cursor_shape that
  // begins with serial 0 gets the first shape.
  std::uint64_t shapeSerial = 0;
  // Keeps the bytes behind the pointer wf_cursor_shape returned, so that SetCursorShape cannot
  // free them under the caller. The next shape handed out or a Reset ends their life.
  std::vector<std::uint8_t> handedOutShape;

  std::optional<std::string> clipboard;
  std::uint32_t clipboardSeq = 1;
  bool clipSetSucceeds = true;
  std::vector<std::string> clipSets;

  bool askYes = false;
  std::chrono::milliseconds askDelay{0};
  std::string askUnshown;
  std::vector<AskRecord> asks;
  std::vector<NotifyRecord> notifications;

  std::vector<KeepAwakeCall> keepAwakeCalls;
  int wakeDisplayCalls = 0;
  bool elevated = false;
};

State Defaults() {
  State state;
  state.displays = {wf_display{0, 0, 0, 0, 1920, 1080, 1, 0}};
  return state;
}

// Kept outside State, because Reset replaces the whole State while holding it.
std::mutex mutex;
State state = Defaults();

// The caller holds the lock until the returned object goes out of scope. The mutex is not
// recursive, so a function holding it must not call another one that locks.
std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex); }

// Building a std::string from a null pointer is undefined, so null is logged as an empty text.
std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

VideoStep VideoStep::Picture(std::vector<std::uint8_t> bytes, bool key) {
  VideoStep step;
  step.result = 1;
  step.data = std::move(bytes);
  step.key = key;
  return step;
}
VideoStep VideoStep::Nothing() { return VideoStep{}; }
VideoStep VideoStep::Failure(std::string text) {
  VideoStep step;
  step.result = -1;
  step.error = std::move(text);
  return step;
}
// Carries no error text of its own, so only the result -2 tells the caller about it.
VideoStep VideoStep::Resized() {
  VideoStep step;
  step.result = -2;
  return step;
}

// Open handles keep their scripts and records. The counters start again, so numbers from before
// must not be compared with later ones: a caller still holding shape serial 1 would miss the first
// shape set after the reset, which is number 1 again.
void Reset() {
  auto lock = Lock();
  state = Defaults();
}

int InitCalls() {
  auto lock = Lock();
  return state.initCalls;
}

void SetDisplays(std::vector<wf_display> displays) {
  auto lock = Lock();
  state.displays = std::move(displays);
}

void ScriptVideo(VideoScript script) {
  auto lock = Lock();
  state.videoScripts.push_back(std::move(script));
}

// Copies the records under the lock, since open sources go on changing them; the result is a
// snapshot in the order of the open calls.
std::vector<VideoRecord> Videos() {
  auto lock = Lock();
  std::vector<VideoRecord> records;
  for (const auto& record : state.videos) records.push_back(*record);
  return records;
}

void ScriptAudio(AudioScript script) {
  auto lock = Lock();
  state.audioScripts.push_back(std::move(script));
}

std::vector<AudioRecord> Audios() {
  auto lock = Lock();
  std::vector<AudioRecord> records;
  for (const auto& record : state.audios) records.push_back(*record);
  return records;
}

std::vector<std::vector<wf_input>> InjectCalls() {
  auto lock = Lock();
  return state.injectCalls;
}

// Joins the batches in call order. Empty calls and the borders between calls are lost here;
// InjectCalls keeps both.
std::vector<wf_input> Injected() {
  auto lock = Lock();
  std::vector<wf_input> all;
  for (const auto& call : state.injectCalls) all.insert(all.end(), call.begin(), call.end());
  return all;
}

void SetAccepted(std::optional<std::int32_t> accepted) {
  auto lock = Lock();
  state.accepted = accepted;
}

void SetInjectHook(std::function<void(const std::vector<wf_input>& records)> hook) {
  auto lock = Lock();
  state.injectHook = std::move(hook);
}

void SetCharKey(char16_t ch, std::int32_t scan, bool shift) {
  auto lock = Lock();
  state.charKeys[ch] = {scan, shift};
}

void SetKeyChar(std::int32_t scan, bool extended, bool shift, char16_t ch) {
  auto lock = Lock();
  state.keyChars[{scan, extended, shift}] = ch;
}

std::vector<char16_t> CharKeyQueries() {
  auto lock = Lock();
  return state.charKeyQueries;
}

void SetCapsLock(bool on) {
  auto lock = Lock();
  state.capsLock = on;
}

void SetCursorPos(std::int32_t x, std::int32_t y) {
  auto lock = Lock();
  state.cursorX = x;
  state.cursorY = y;
}

// The serial rises on every call, even for an equal shape or for none, so a caller of
// wf_cursor_shape sees each visible shape set here as new.
std::uint64_t SetCursorShape(std::optional<Shape> shape) {
  auto lock = Lock();
  state.shape = std::move(shape);
  return ++state.shapeSerial;
}

// Raises the sequence number but adds nothing to clipSets, which tells this change apart from one
// made through wf_clip_set.
void SetClipboard(std::optional<std::string> text) {
  auto lock = Lock();
  state.clipboard = std::move(text);
  ++state.clipboardSeq;
}

std::optional<std::string> Clipboard() {
  auto lock = Lock();
  return state.clipboard;
}

std::uint32_t ClipboardSeq() {
  auto lock = Lock();
  return state.clipboardSeq;
}

void SetClipSetSucceeds(bool succeeds) {
  auto lock = Lock();
  state.clipSetSucceeds = succeeds;
}

std::vector<std::string> ClipSets() {
  auto lock = Lock();
  return state.clipSets;
}

void SetAskAnswer(bool yes, std::chrono::milliseconds delay) {
  auto lock = Lock();
  state.askYes = yes;
  state.askDelay = delay;
}

void SetAskUnshown(std::string error) {
  auto lock = Lock();
  state.askUnshown = std::move(error);
}

std::vector<AskRecord> Asks() {
  auto lock = Lock();
  return state.asks;
}

std::vector<NotifyRecord> Notifications() {
  auto lock = Lock();
  return state.notifications;
}

std::vector<KeepAwakeCall> KeepAwakeCalls() {
  auto lock = Lock();
  return state.keepAwakeCalls;
}

int WakeDisplayCalls() {
  auto lock = Lock();
  return state.wakeDisplayCalls;
}

void SetElevated(bool elevated) {
  auto lock = Lock();
  state.elevated = elevated;
}

}  // namespace wayfern::fake

using namespace wayfern::fake;

// Made by wf_video_open and deleted by wf_video_close. The record is changed under the lock, but
// script, nextStep and picture are not guarded, so calls on one source must not overlap.
struct WFVideo {
  std::shared_ptr<VideoRecord> record;
  VideoScript script;
  std::size_t nextStep = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> picture;  // valid until the next call on the source
};

struct WFAudio {
  std::shared_ptr<AudioRecord> record;
  AudioScript script;
  std::size_t nextStep = 0;
  std::size_t consumed = 0;  // samples of the current step already read
};

extern "C" {

void wf_init(void) {
  auto lock = Lock();
  ++state.initCalls;
}

int32_t wf_displays(wf_display* displays, int32_t capacity) {
  if (displays == nullptr || capacity <= 0) return 0;
  auto lock = Lock();
  // The capacity is known to be positive here; a negative one would turn into a huge std::size_t.
  const auto count = std::min<std::size_t>(state.displays.size(), capacity);
  std::copy_n(state.displays.begin(), count, displays);
  return static_cast<int32_t>(count);
}

WFVideo* wf_video_open(const wf_display* display, int32_t max_long_side, int32_t fps,
                       int32_t bitrate, int32_t software_only) {
  if (display == nullptr) {
    wf_set_error("no monitor was given to capture");
    return nullptr;
  }
  auto lock = Lock();
  auto record = std::make_shared<VideoRecord>();
  record->display = *display;
  record->maxLongSide = max_long_side;
  record->fps = fps;
  record->bitrate = bitrate;
  record->softwareOnly = software_only;
  // Logged before the script is consulted, so an open that fails by script still shows up in
  // Videos(), without opened being set.
  state.videos.push_back(record);
  VideoScript script;
  // Takes the oldest script that names no x or exactly this display's x. With one script for x
  // 1920 followed by one without x, opening the display at 0 uses the second and leaves the first
  // waiting. If none fits, the default script is used.
  auto mine = std::find_if(state.videoScripts.begin(), state.videoScripts.end(),
                           [&](const VideoScript& s) { return !s.x || *s.x == display->x; });
  if (mine != state.videoScripts.end()) {
    script = std::move(*mine);
    state.videoScripts.erase(mine);
  }
  if (script.openError) {
    // The "%s" keeps a percent sign in the scripted text from being read as a format.
    wf_set_error("%s", script.openError->c_str());
    return nullptr;
  }
  record->opened = true;
  auto video = std::make_unique<WFVideo>();
  video->record = record;
  video->width = script.width;
  video->height = script.height;
  // One missing side discards both: a script of 640 by 0 gives the display's own size, reduced by
  // wf_picture_size if a limit was given.
  if (video->width == 0 || video->height == 0) {
    video->width = display->w;
    video->height = display->h;
    if (max_long_side > 0) {
      int width = 0;
      int height = 0;
      wf_picture_size(display->w, display->h, max_long_side, &width, &height);
      video->width = width;
      video->height = height;
    }
  }
  video->script = std::move(script);
  return video.release();
}

void wf_video_size(WFVideo* video, int32_t* width, int32_t* height) {
  if (video == nullptr) return;
  if (width != nullptr) *width = video->width;
  if (height != nullptr) *height = video->height;
}

const char* wf_video_encoder(WFVideo* video) {
  // One text per thread, so the returned pointer holds until the same thread asks again, even if
  // the source is closed meanwhile.
  thread_local std::string text;
  text = video ? video->script.encoder : std::string();
  return text.c_str();
}

int32_t wf_video_next(WFVideo* video, const uint8_t** data, int32_t* length, int32_t* key) {
  if (video == nullptr || data == nullptr || length == nullptr || key == nullptr) {
    wf_set_error("the video source is not usable");
    return -1;
  }
  {
    auto lock = Lock();
    ++video->record->nextCalls;
  }
  // A finished script means no picture from now on, not an error; the call was still counted
  // above.
  if (video->nextStep >= video->script.steps.size()) return 0;
  // The position moves on before the result is looked at, so a scripted failure is reported once
  // and the next call continues behind it.
  VideoStep& step = video->script.steps[video->nextStep++];
  if (!step.error.empty()) wf_set_error("%s", step.error.c_str());
  // The outputs are written only for result 1; in all other cases the caller's variables keep
  // their values.
  if (step.result != 1) return step.result;
  // The step is never played again, so its bytes can be moved out. The handle owns them while the
  // caller reads through the pointer.
  video->picture = std::move(step.data);
  *data = video->picture.data();
  *length = static_cast<int32_t>(video->picture.size());
  *key = step.key ? 1 : 0;
  return 1;
}

// The pointer leads into the handle's own script and is good until wf_video_close.
int32_t wf_video_header(WFVideo* video, const uint8_t** data) {
  if (video == nullptr || data == nullptr) return 0;
  {
    auto lock = Lock();
    ++video->record->headerCalls;
  }
  *data = video->script.header.data();
  return static_cast<int32_t>(video->script.header.size());
}

// Only logged: the scripted pictures do not change with the bit rate.
void wf_video_set_bitrate(WFVideo* video, int32_t bitrate) {
  if (video == nullptr) return;
  auto lock = Lock();
  video->record->bitrates.push_back(bitrate);
}

void wf_video_force_key(WFVideo* video) {
  if (video == nullptr) return;
  auto lock = Lock();
  ++video->record->forceKeys;
}

void wf_video_show_cursor(WFVideo* video, int32_t show) {
  if (video == nullptr) return;
  auto lock = Lock();
  video->record->showCursor.push_back(show);
}

void wf_video_close(WFVideo* video) {
  if (video == nullptr) return;
  {
    auto lock = Lock();
    ++video->record->closes;
  }
  delete video;
}

WFAudio* wf_audio_open(void) {
  auto lock = Lock();
  auto record = std::make_shared<AudioRecord>();
  state.audios.push_back(record);
  AudioScript script;
  // Sound scripts are used strictly in the order they were added, with no matching as for video.
  if (!state.audioScripts.empty()) {
    script = std::move(state.audioScripts.front());
    state.audioScripts.erase(state.audioScripts.begin());
  }
  if (script.openError) {
    wf_set_error("%s", script.openError->c_str());
    return nullptr;
  }
  record->opened = true;
  auto* audio = new WFAudio;
  audio->record = record;
  audio->script = std::move(script);
  return audio;
}

int32_t wf_audio_read(WFAudio* audio, float* buffer, int32_t capacity) {
  if (audio == nullptr) {
    wf_set_error("the sound source is not usable");
    return -1;
  }
  {
    auto lock = Lock();
    // Logged before the checks below, so calls with no buffer or no room are recorded too.
    audio->record->capacities.push_back(capacity);
  }
  if (buffer == nullptr || capacity <= 0) return 0;
  if (audio->nextStep >= audio->script.steps.size()) return 0;
  AudioStep& step = audio->script.steps[audio->nextStep];
  if (step.error) {
    ++audio->nextStep;
    wf_set_error("%s", step.error->c_str());
    return -1;
  }
  // Samples are interleaved in pairs, and capacity and result count pairs. With 10 samples and a
  // capacity of 3, the first read returns 3 and leaves consumed at 6; the second returns 2 and
  // moves to the next step.
  const std::size_t left = (step.samples.size() - audio->consumed) / 2;
  const std::size_t frames = std::min<std::size_t>(left, capacity);
  std::copy_n(step.samples.begin() + audio->consumed, frames * 2, buffer);
  audio->consumed += frames * 2;
  // A read never crosses into the next step. An empty step gives one read of 0, and an odd last
  // sample is dropped.
  if ((step.samples.size() - audio->consumed) / 2 == 0) {
    ++audio->nextStep;
    audio->consumed = 0;
  }
  return static_cast<int32_t>(frames);
}

void wf_audio_close(WFAudio* audio) {
  if (audio == nullptr) return;
  {
    auto lock = Lock();
    ++audio->record->closes;
  }
  delete audio;
}

int32_t wf_inject(const wf_input* events, int32_t count) {
  std::vector<wf_input> records;
  if (events != nullptr && count > 0) records.assign(events, events + count);
  auto lock = Lock();
  // The hook is copied and run without the lock, so it may call the functions of wayfern::fake,
  // even to replace itself. This call is logged only after the hook returns, so Injected() inside
  // the hook does not show it yet.
  if (auto hook = state.injectHook) {
    lock.unlock();
    hook(records);
    lock.lock();
  }
  // An empty call is logged as an empty batch and answers 0, whatever SetAccepted asked for.
  if (records.empty()) {
    state.injectCalls.emplace_back();
    return 0;
  }
  state.injectCalls.push_back(std::move(records));
  if (state.accepted) return *state.accepted;
  // Counts in the caller's array because records was moved into the log. The test relies on the
  // known kinds lying in one unbroken range from WF_INPUT_MOVE to WF_INPUT_CHAR.
  return static_cast<int32_t>(std::count_if(events, events + count, [](const wf_input& event) {
    return event.kind >= WF_INPUT_MOVE && event.kind <= WF_INPUT_CHAR;
  }));
}

int32_t wf_char_key(uint16_t ch, int32_t* shift) {
  auto lock = Lock();
  // Logged before the lookup, so queries for unknown characters are seen as well; those answer
  // scan code 0 without shift.
  state.charKeyQueries.push_back(ch);
  auto found = state.charKeys.find(ch);
  const bool known = found != state.charKeys.end();
  if (shift != nullptr) *shift = known && found->second.second ? 1 : 0;
  return known ? found->second.first : 0;
}

uint16_t wf_key_char(int32_t scan, int32_t extended, int32_t shift) {
  auto lock = Lock();
  // Any nonzero flag counts as true, to match the bool keys stored by SetKeyChar.
  auto found = state.keyChars.find({scan, extended != 0, shift != 0});
  return found == state.keyChars.end() ? 0 : found->second;
}

int32_t wf_caps_lock(void) {
  auto lock = Lock();
  return state.capsLock ? 1 : 0;
}

void wf_cursor_pos(int32_t* x, int32_t* y) {
  auto lock = Lock();
  if (x != nullptr) *x = state.cursorX;
  if (y != nullptr) *y = state.cursorY;
}

const uint8_t* wf_cursor_shape(uint64_t* serial, int32_t* width, int32_t* height, int32_t* hot_x,
                               int32_t* hot_y, int32_t* visible, double* scale) {
  auto lock = Lock();
  const bool showing = state.shape.has_value();
  if (visible != nullptr) *visible = showing ? 1 : 0;
  // Visibility is already reported at this point. After one SetCursorShape, a caller with serial 0
  // gets the shape and serial 1; asking again with 1 gives null, meaning nothing new.
  if (!showing || serial == nullptr || *serial == state.shapeSerial) return nullptr;
  // Leaves the caller's serial as it was, so a later complete call still gets this shape.
  if (width == nullptr || height == nullptr || hot_x == nullptr || hot_y == nullptr ||
      scale == nullptr) {
    return nullptr;
  }
  state.handedOutShape = state.shape->bgra;
  *serial = state.shapeSerial;
  *width = state.shape->width;
  *height = state.shape->height;
  *hot_x = state.shape->hotX;
  *hot_y = state.shape->hotY;
  *scale = state.shape->scale;
  return state.handedOutShape.empty() ? nullptr : state.handedOutShape.data();
}

char* wf_clip_get(void) {
  auto lock = Lock();
  if (!state.clipboard) return nullptr;
  // The caller gets its own copy, with one byte more for the terminator, so later clipboard
  // changes do not touch it.
  char* copy = static_cast<char*>(std::malloc(state.clipboard->size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, state.clipboard->c_str(), state.clipboard->size() + 1);
  return copy;
}

int32_t wf_clip_set(const char* text) {
  if (text == nullptr) return 0;
  auto lock = Lock();
  // A scripted failure leaves the text, the sequence number and the log as they were.
  if (!state.clipSetSucceeds) return 0;
  state.clipSets.emplace_back(text);
  state.clipboard = text;
  ++state.clipboardSeq;
  return 1;
}

uint32_t wf_clip_seq(void) {
  auto lock = Lock();
  return state.clipboardSeq;
}

int32_t wf_ask(const char* title, const char* message, int32_t timeout_ms) {
  bool yes = false;
  std::chrono::milliseconds delay{0};
  {
    // The lock covers only the logging and the copying of the answer. Holding it through the sleep
    // below would block every other wf_* call while the question is open.
    auto lock = Lock();
    state.asks.push_back(AskRecord{Text(title), Text(message), timeout_ms});
    yes = state.askYes;
    delay = state.askDelay;
    // Fails at once, without the scripted delay, but the question has already been logged.
    if (!state.askUnshown.empty()) {
      wf_set_error("%s", state.askUnshown.c_str());
      return -1;
    }
  }
  const std::chrono::milliseconds timeout{timeout_ms};
  // An answer that comes exactly at the limit is too late: delay 200 with timeout 200 sleeps 200
  // ms and returns 0, even for a yes. A timeout of 0 or less means no limit, so the full delay is
  // waited.
  if (timeout_ms > 0 && delay >= timeout) {
    std::this_thread::sleep_for(timeout);
    return 0;
  }
  std::this_thread::sleep_for(delay);
  return yes ? 1 : 0;
}

void wf_notify(const char* title, const char* message) {
  auto lock = Lock();
  state.notifications.push_back(NotifyRecord{Text(title), Text(message)});
}

void wf_keep_awake(int32_t system_required, int32_t display_required) {
  auto lock = Lock();
  state.keepAwakeCalls.push_back(KeepAwakeCall{system_required, display_required});
}

void wf_wake_display(void) {
  auto lock = Lock();
  ++state.wakeDisplayCalls;
}

int32_t wf_is_elevated(void) {
  auto lock = Lock();
  return state.elevated ? 1 : 0;
}

}  // extern "C"
