/*
 * Drives a browser through a Node script, exchanging one JSON object per line. Callers write
 * numbered requests, while a reader thread sorts the script's output into replies, keyed by id,
 * and queued events. Both stores and the ended flag are shared under one mutex, and one condition
 * variable wakes the waiting callers. Start must succeed before requests can be answered, since it
 * launches both the script and the reader.
 */
#include "support/browser_peer.h"

#include <csignal>

#include "support/process.h"
#include "util/encoding.h"

namespace wayfern::testing {
namespace {

std::string ScriptPath() {
  return std::string(WAYFERN_TEST_SOURCE_DIR) + "/tests/e2e/browser_peer.mjs";
}

}  // namespace

BrowserPeer::~BrowserPeer() { stop(); }

util::Status BrowserPeer::Start(Millis limit) {
  if (script_.running()) return util::Error{"The browser already runs."};
  // The launcher words go in front of node, so a launcher of two words makes node the third
  // argument.
  std::vector<std::string> args = launcher_;
  args.insert(args.end(), {"node", ScriptPath()});
  if (auto started = script_.Start(args); !started) return started;
  reader_ = std::thread([this] { readLoop(); });
  // The reader thread must already run here, because it alone queues the event this wait looks
  // for.
  auto ready = WaitEvent("ready", nullptr, limit);
  if (!ready) return util::Error{"The browser did not start:\n" + Log()};
  browserPid_ = static_cast<pid_t>(util::JsonInt(*ready, "browserPid"));
  return util::Ok();
}

void BrowserPeer::readLoop() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t got = script_.Read(buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    // A read may end in the middle of a line. If pending holds {"id":1}, a newline and half an
    // object, the newline is at 8, start becomes 9, and the erase below keeps just the unfinished
    // half for the next read.
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      auto line =
          util::Json::parse(pending.begin() + static_cast<std::ptrdiff_t>(start),
                            pending.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
      // Parsing is told not to throw, so text that is not JSON gives a discarded value and is
      // skipped here.
      if (!line.is_object()) continue;
      if (line.contains("id") && !line.contains("ev")) {
        std::int64_t id = util::JsonInt(line, "id");
        std::lock_guard lock(mutex_);
        replies_[id] = std::move(line);
      } else {
        // Runs on the reader thread, before the event is queued and without the lock. A callback
        // that calls Request would block the very thread that must deliver its reply, and so wait
        // out the limit.
        if (OnEvent) OnEvent(line);
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(line));
      }
      changed_.notify_all();
    }
    pending.erase(0, start);
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

util::Result<util::Json> BrowserPeer::Request(util::Json request, Millis limit) {
  std::int64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
  }
  request["id"] = id;
  if (auto sent = script_.Write(util::DumpJson(request) + "\n"); !sent) {
    return util::Error{"The browser script is not running."};
  }
  std::unique_lock lock(mutex_);
  // The wait also finishes when the script ends, so a true result with no stored reply means the
  // script ended, and false means the limit passed.
  bool answered = changed_.wait_for(lock, limit, [&] { return replies_.count(id) || ended_; });
  auto found = replies_.find(id);
  if (found == replies_.end()) {
    return util::Error{answered ? "The browser script ended." : "The browser did not answer."};
  }
  util::Json reply = std::move(found->second);
  replies_.erase(found);
  if (!util::JsonBool(reply, "ok")) return util::Error{util::JsonString(reply, "error")};
  return reply;
}

util::Result<std::string> BrowserPeer::Answer(const std::string& offerSdp) {
  auto reply = Request({{"op", "answer"}, {"sdp", offerSdp}});
  if (!reply) return reply.error();
  return util::JsonString(*reply, "sdp");
}

util::Status BrowserPeer::AddCandidate(const util::Json& candidate) {
  util::Json request = candidate;
  request["op"] = "candidate";
  auto reply = Request(std::move(request));
  if (!reply) return reply.error();
  return util::Ok();
}

util::Status BrowserPeer::Send(const std::string& label, const std::string& text) {
  auto reply = Request({{"op", "send"}, {"label", label}, {"text", text}});
  if (!reply) return reply.error();
  return util::Ok();
}

util::Status BrowserPeer::SendBinary(const std::string& label, util::ByteView bytes) {
  auto reply = Request({{"op", "send"}, {"label", label}, {"binary", util::Base64Encode(bytes)}});
  if (!reply) return reply.error();
  return util::Ok();
}

util::Result<util::Json> BrowserPeer::Stats() {
  auto reply = Request({{"op", "stats"}});
  if (!reply) return reply.error();
  return (*reply)["stats"];
}

util::Result<std::array<int, 4>> BrowserPeer::Pixel(int video, int x, int y) {
  auto reply = Request({{"op", "pixel"}, {"video", video}, {"x", x}, {"y", y}});
  if (!reply) return reply.error();
  const auto& rgba = util::JsonArray(*reply, "rgba");
  if (rgba.size() != 4) return util::Error{"The page gave no pixel."};
  std::array<int, 4> pixel{};
  // A channel that is not a number becomes -1, so it can't be mistaken for a real zero.
  for (std::size_t i = 0; i < 4; ++i) pixel[i] = rgba[i].is_number() ? rgba[i].get<int>() : -1;
  return pixel;
}

util::Result<util::Json> BrowserPeer::Eval(const std::string& expression, Millis limit) {
  auto reply = Request({{"op", "eval"}, {"js", expression}}, limit);
  if (!reply) return reply.error();
  return (*reply)["result"];
}

std::optional<util::Json> BrowserPeer::WaitEvent(const std::string& ev, const Accept& accept,
                                                 Millis limit) {
  std::unique_lock lock(mutex_);
  std::optional<util::Json> taken;
  // Queued events are searched before ended_ is tested, so one that arrived before the script
  // ended is still returned. The accept callback runs with mutex_ held and must not call methods
  // that lock it.
  changed_.wait_for(lock, limit, [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (util::JsonString(*it, "ev") == ev && (!accept || accept(*it))) {
        taken = std::move(*it);
        events_.erase(it);
        return true;
      }
    }
    return ended_;
  });
  return taken;
}

std::vector<util::Json> BrowserPeer::TakeEvents(const std::string& ev) {
  std::lock_guard lock(mutex_);
  std::vector<util::Json> taken;
  for (auto it = events_.begin(); it != events_.end();) {
    if (util::JsonString(*it, "ev") == ev) {
      taken.push_back(std::move(*it));
      it = events_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void BrowserPeer::KillBrowser() {
  // A pid of 0 would make kill signal the test's own process group.
  if (browserPid_ <= 0) return;
  // A negative pid addresses a whole process group, which reaches the browser's children in it; if
  // that fails, the single process is signalled.
  if (kill(-browserPid_, SIGKILL) != 0) kill(browserPid_, SIGKILL);
}

std::string BrowserPeer::Log() const { return script_.Errors(); }

void BrowserPeer::stop() {
  // Stop comes before the join because the reader leaves its loop only once Read returns zero or
  // less.
  script_.Stop(std::chrono::seconds(5));
  if (reader_.joinable()) reader_.join();
}

}  // namespace wayfern::testing
