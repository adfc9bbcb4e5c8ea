// The local settings server: a small HTTP server on the loopback interface that serves the
// settings page and its action API to the user's own browser, and takes requests from a second
// start of the program. It listens on a port the system picks and answers only requests that
// carry the per-start token and name 127.0.0.1 with that port exactly in their Host header.
//
//   auto ui = host::StartUI(*host, logf);        // listens, writes running.json, serves
//   (*ui)->Exe = exe; (*ui)->SetQuit(quit);
//   (*ui)->Open();                               // the page in the default browser
//
//   host::Forward(pathOf, "setupFile", path);    // from a second start: true when answered
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "util/result.h"

namespace wayfern::host {

class Listener;

class UI : public std::enable_shared_from_this<UI> {
 public:
  // Opens the settings page in the default browser. The address carries a ticket that is good
  // for one load within a minute, never the token: a command line is readable by every user.
  void Open();
  void SetQuit(std::function<void()> quit);
  int port() const { return port_; }

  // The executable's path, passed on when start at sign-in is switched on. Set by start-up
  // before it serves anything that needs it.
  std::string Exe;

  UI(Host& host, int port, std::string token);
  // Stops serving: closes every connection and waits for the requests being handled.
  ~UI();

 private:
  friend class Connection;
  friend class Listener;
  friend util::Result<std::shared_ptr<UI>> StartUI(Host& host);

  // The start-at-sign-in mode, read again when forced or older than 30 seconds.
  std::string autostart(bool force);
  std::function<void()> quitRoutine();
  // True once for a ticket that Open made less than a minute ago.
  bool redeem(std::string_view ticket);

  Host& host_;
  const int port_;
  const std::string token_;
  std::string page_;  // the embedded page with the token and platform texts filled in
  std::unique_ptr<Listener> listener_;

  std::mutex quitMu_;
  std::function<void()> quit_;

  std::mutex autoMu_;
  std::string autoValue_;
  std::chrono::steady_clock::time_point autoAt_{};
  bool autoRead_ = false;

  struct Ticket {
    std::string value;
    util::MonoTime expires;
  };
  std::mutex ticketMu_;
  std::vector<Ticket> tickets_;
};

// Listens on 127.0.0.1 with a port the system picks, makes the token, writes "running.json"
// (owner only; the spare file when the data folder does not take it) and serves on a thread of
// its own until the UI is destroyed. Connections are bounded (the longest idle one makes room for
// a new one) and so is the time to send a request, so that local programs without the token
// cannot use up the process's descriptors.
util::Result<std::shared_ptr<UI>> StartUI(Host& host);

// Where running.json goes when the data folder does not take it: beside the single-instance
// lock in the session's runtime folder, named by the data folder. Empty when there is no such
// place.
std::string SpareRunningFile(const std::string& dataFolder);

// Hands an action to the running agent found through "running.json" (read with path, which
// maps a file name to its place in the data folder). True when the agent answered with status
// 200. A missing, unreadable or malformed file, one that is a link, not ours or writable by
// others, and every transport failure give false.
bool Forward(const std::function<std::string(std::string_view)>& path, std::string_view action,
             std::string_view text);

}  // namespace wayfern::host
