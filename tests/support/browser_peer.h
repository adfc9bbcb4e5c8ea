// Headless Chromium as the viewer side of a WebRTC session, for tests of the agent's peer.
//
//   wayfern::testing::BrowserPeer browser;
//   browser.OnEvent = [&](const util::Json& event) {         // reader thread; never Request here
//     if (event["ev"] == "candidate") peer->AddCandidate(event);  // {"candidate","mid","line"}
//   };
//   ASSERT_TRUE(browser.Start().ok());
//   auto answer = browser.Answer(offerSdp);                  // the page answers the offer
//   browser.AddCandidate(localCandidate);                    // the agent's trickled candidates
//   browser.WaitEvent("channel", [](auto& e) { return e["label"] == "control" &&
//                                                     e["state"] == "open"; });
//   browser.Send("control", R"({"t":"ping"})");
//   auto message = browser.WaitEvent("message");             // {"label","text"|"binary","size"}
//   auto rgba = browser.Pixel(0, 10, 10);                    // a decoded pixel of video 0
//   auto stats = browser.Stats();   // {"videos":[{packetsLost,nackCount,framesDecoded,
//                                   //   freezeCount,maxFrameGapMs,...}],"pair":{local,remote}}
//   browser.Eval("wf.stats()");     // any page expression (awaited); page code may call
//                                   // window.wfEmit({ev:"mine",...}) to raise events
//   browser.KillBrowser();          // SIGKILL, as when the viewer's computer goes away
//
//   BrowserPeer other({"ip", "netns", "exec", "ns-b"});     // the script runs under a launcher
//
// One page holds one peer connection at a time: a new Answer closes the previous one. The
// script is tests/e2e/browser_peer.mjs (its header lists every request and event); the page is
// tests/e2e/peer_page.js. The browser is Debian's chromium, driven through playwright-core.
#pragma once

#include <sys/types.h>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/process.h"
#include "util/bytes.h"
#include "util/json.h"
#include "util/result.h"

namespace wayfern::testing {

class BrowserPeer {
 public:
  using Millis = std::chrono::milliseconds;
  using Accept = std::function<bool(const util::Json& event)>;

  BrowserPeer() = default;
  // Runs the script under a launcher: these words come before "node script".
  explicit BrowserPeer(std::vector<std::string> launcher) : launcher_(std::move(launcher)) {}
  // Closes the browser (and kills it when it does not end in time).
  ~BrowserPeer();
  BrowserPeer(const BrowserPeer&) = delete;
  BrowserPeer& operator=(const BrowserPeer&) = delete;

  // Called on the reader thread for every event before it is queued; set it before Start.
  std::function<void(const util::Json& event)> OnEvent;

  // Starts node with the script and waits until the page has loaded.
  util::Status Start(Millis limit = std::chrono::seconds(20));

  // Sends one request (an "op" and its fields; the id is added) and waits for its reply, which
  // is an error when the page failed it.
  util::Result<util::Json> Request(util::Json request, Millis limit = std::chrono::seconds(10));

  util::Result<std::string> Answer(const std::string& offerSdp);
  util::Status AddCandidate(const util::Json& candidate);
  util::Status Send(const std::string& label, const std::string& text);
  util::Status SendBinary(const std::string& label, util::ByteView bytes);
  util::Result<util::Json> Stats();
  util::Result<std::array<int, 4>> Pixel(int video, int x, int y);
  util::Result<util::Json> Eval(const std::string& expression,
                                Millis limit = std::chrono::seconds(10));

  // Removes and gives the oldest queued event of this kind that `accept` takes (any when
  // empty), waiting up to the limit for one to come.
  std::optional<util::Json> WaitEvent(const std::string& ev, const Accept& accept = nullptr,
                                      Millis limit = std::chrono::seconds(10));
  // Removes and gives every queued event of this kind.
  std::vector<util::Json> TakeEvents(const std::string& ev);

  // Kills the browser's processes at once, without any goodbye on the wire.
  void KillBrowser();
  pid_t BrowserPid() const { return browserPid_; }
  // What the script and the page wrote to standard error.
  std::string Log() const;

 private:
  void readLoop();
  void stop();

  std::vector<std::string> launcher_;
  PipedProcess script_;
  pid_t browserPid_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<util::Json> events_;
  std::map<std::int64_t, util::Json> replies_;
  std::int64_t nextId_ = 1;
  bool ended_ = false;
};

}  // namespace wayfern::testing
