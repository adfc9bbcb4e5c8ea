// The "control" channel's messages and the session's periodic work, all on the event loop:
// "info", "pong", "clip" and "cur" out; "ping", "caps", "clip", "mout" and input events in; the
// pointer-drawing decision; the drop timer, clipboard watching, the path and the statistics.
#include "session/control_channel.h"

#include <cctype>
#include <cmath>
#include <thread>

#include "platform/clipboard.h"
#include "platform/cursor.h"
#include "platform/input.h"
#include "platform/shell.h"
#include "session/media_session.h"
#include "session/png_image.h"
#include "util/encoding.h"

namespace wayfern::host {
namespace {

constexpr auto kClipPeriod = std::chrono::milliseconds(500);
constexpr auto kStatsPeriod = std::chrono::seconds(10);
constexpr auto kLocalMouseAge = std::chrono::milliseconds(500);
constexpr double kLocalMouseDistance = 4;
constexpr std::int64_t kMaxPointerSide = 256;

// Unicode code points of UTF-8 text.
std::size_t CodePoints(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The shape's BGRA bytes as RGBA.
util::Bytes ToRgba(const util::Bytes& bgra) {
  util::Bytes rgba(bgra.size());
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    rgba[i] = bgra[i + 2];
    rgba[i + 1] = bgra[i + 1];
    rgba[i + 2] = bgra[i];
    rgba[i + 3] = bgra[i + 3];
  }
  return rgba;
}

// "os" of "info": the platform's name in lower case ("windows" in the Windows build).
std::string OsName() {
  std::string name = platform::PlatformName();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

std::string StatsItem(const std::string& id, std::pair<int, int> size, std::int64_t frames,
                      std::int64_t bytes, double seconds, const std::string& encoder) {
  double fps = seconds > 0 ? static_cast<double>(frames) / seconds : 0;
  double kbps = seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1000 : 0;
  // Whole numbers rounded like printf's "%.0f".
  return util::Format("[%s %dx%d %dfps %dkbps enc=%s]", id, size.first, size.second,
                      static_cast<std::int64_t>(std::nearbyint(fps)),
                      static_cast<std::int64_t>(std::nearbyint(kbps)), encoder);
}

void MediaSession::onControlOpen() {
  sendInfo();
  clipSeq_ = platform::ClipSeq();
  clipOn_ = true;
}

void MediaSession::sendInfo() {
  if (sizes_.empty() || sizes_[0].first == 0) return;
  int shown = 0;
  for (const auto& size : sizes_) shown += size.first > 0;
  shared_->peer->Send({{"t", "info"},
                       {"w", sizes_[0].first},
                       {"h", sizes_[0].second},
                       {"name", host_.Settings().DeviceName},
                       {"displays", shown},
                       {"canControl", true},
                       {"os", OsName()}});
}

void MediaSession::control(const util::Json& message) {
  std::string type = util::JsonString(message, "t");
  if (type == "mout") {
    viewerPointerInside_ = false;
    updatePointer();
    return;
  }
  if (type == "ping") {
    auto ts = message.find("ts");
    shared_->peer->Send(
        {{"t", "pong"}, {"ts", ts == message.end() ? util::Json() : *ts}, {"n", injector_->Count}});
    return;
  }
  if (type == "caps") {
    if (util::JsonBool(message, "localCursor") && !viewerDrawsCursor_) {
      viewerDrawsCursor_ = true;
      host_.Logf()("host: viewer draws the pointer itself");
    }
    if (util::JsonBool(message, "clipParts")) viewerTakesClipParts_ = true;
    return;
  }
  if (type == "clip") {
    clipAssembly_.Reset();
    auto text = message.find("s");
    if (text != message.end() && text->is_string()) applyClip(text->get<std::string>());
    return;
  }
  if (type == "clipPart") {
    if (std::optional<std::string> whole = clipAssembly_.Add(message)) applyClip(*whole);
    return;
  }
  double disp = util::JsonNumber(message, "disp");
  if (std::isfinite(disp)) {
    double d = std::trunc(disp);
    if (d >= 0 && d < static_cast<double>(sizes_.size()) &&
        sizes_[static_cast<std::size_t>(d)].first > 0) {
      injector_->Bounds = shared_->displays[static_cast<std::size_t>(d)];
    }
  }
  injector_->Handle(message);
  if ((type == "mm" || type == "mb") && !viewerPointerInside_) {
    viewerPointerInside_ = true;
    updatePointer();
  }
}

void MediaSession::applyClip(const std::string& text) {
  if (text.size() > kMaxClipBytes) return;
  host_.Logf()("host: clipboard text received (%d characters)", CodePoints(text));
  clipText_ = text;
  std::optional<std::string> current = platform::ClipGet();
  if (current ? *current != text : !text.empty()) platform::ClipSet(text);
  clipSeq_ = platform::ClipSeq();
}

void MediaSession::sendClip(const std::string& text) {
  std::vector<util::Json> messages =
      ClipMessages(text, shared_->peer->MaxMessageSize(), viewerTakesClipParts_);
  if (messages.empty()) {
    host_.Logf()("host: clipboard text too large for the viewer (%d bytes)", text.size());
  }
  for (const util::Json& message : messages) shared_->peer->Send(message);
}

void MediaSession::updatePointer() {
  if (!viewerDrawsCursor_) return;
  bool inside = viewerPointerInside_;
  if (inside && injector_->HavePoint &&
      host_.Clock().Now() - injector_->LastPointAt > kLocalMouseAge) {
    auto [x, y] = platform::CursorPos();
    double dx = static_cast<double>(x - injector_->LastPoint.x);
    double dy = static_cast<double>(y - injector_->LastPoint.y);
    if (std::hypot(dx, dy) > kLocalMouseDistance) inside = false;
  }
  shared_->cursorInVideo = !inside;

  platform::CursorShapeResult found = platform::CursorShape(cursorSerial_);
  if (!found.shape) return;
  const platform::Cursor& shape = *found.shape;
  if (shape.W < 1 || shape.W > kMaxPointerSide || shape.H < 1 || shape.H > kMaxPointerSide) return;
  util::Result<util::Bytes> png =
      EncodePng(ToRgba(shape.BGRA), static_cast<int>(shape.W), static_cast<int>(shape.H));
  if (!png) return;
  double scale = shape.Scale < 1 ? 1.0 : shape.Scale;
  shared_->peer->Send({{"t", "cur"},
                       {"png", util::Base64Encode(*png)},
                       {"w", static_cast<double>(shape.W) / scale},
                       {"h", static_cast<double>(shape.H) / scale},
                       {"hx", static_cast<double>(shape.HotX) / scale},
                       {"hy", static_cast<double>(shape.HotY) / scale},
                       {"v", 2}});
  host_.Logf()("host: pointer shape sent (%dx%d, %d bytes)", shape.W, shape.H, png->size());
}

void MediaSession::tick(Host&) {
  util::MonoTime now = host_.Clock().Now();
  if (dropAt_ && now > *dropAt_) {
    host_.endSession("connection lost");
    return;
  }
  // Input that waited for a text goes on once it is typed.
  injector_->Resume();
  updatePointer();
  watchClipboard(now);
  if (pathAt_ && now > *pathAt_) {
    pathAt_.reset();
    lookUpPath();
  }
  if (shared_->peer->Connected() && now - lastStats_ >= kStatsPeriod) logStats(now);
}

void MediaSession::watchClipboard(util::MonoTime now) {
  if (!clipOn_ || now - lastClipCheck_ < kClipPeriod) return;
  lastClipCheck_ = now;
  std::uint32_t seq = platform::ClipSeq();
  if (seq == clipSeq_) return;
  clipSeq_ = seq;
  std::optional<std::string> text = platform::ClipGet();
  if (!text || text->size() > kMaxClipBytes || *text == clipText_) return;
  clipText_ = *text;
  sendClip(clipText_);
}

void MediaSession::lookUpPath() {
  std::shared_ptr<SessionShared> shared = shared_;
  shared->threads.Add();
  std::thread([shared] {
    ThreadDone done(shared->threads);
    std::string path = shared->peer->Path();
    shared->Post([path](MediaSession& session) {
      session.path_ = path;
      session.host_.Logf()("host: path %s", path);
      session.host_.changed();
    });
  }).detach();
}

void MediaSession::logStats(util::MonoTime now) {
  double seconds = std::chrono::duration<double>(now - lastStats_).count();
  lastStats_ = now;
  std::string items;
  for (std::size_t i = 0; i < shared_->tracks.size(); ++i) {
    VideoTrack& track = *shared_->tracks[i];
    std::int64_t frames = track.Frames;
    std::int64_t bytes = track.Bytes;
    if (!items.empty()) items += ' ';
    items += StatsItem(track.ID(), sizes_[i], frames - statFrames_[i], bytes - statBytes_[i],
                       seconds, encoders_[i]);
    statFrames_[i] = frames;
    statBytes_[i] = bytes;
  }
  videoInfo_ = items;
  host_.Logf()("host: video %s target=%dkbps viewer-estimate=%dkbps", videoInfo_,
               shared_->rate->Target() / 1000, shared_->rate->REMB() / 1000);
}

}  // namespace wayfern::host
