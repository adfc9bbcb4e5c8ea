// Two network namespaces, "a" and "b", each joined by a veth pair to the root namespace, with
// the user-space bridge (tests/support/net_bridge) forwarding frames between the two root-side
// ends: every packet from a to b and back crosses a link whose loss, delay, rate and cut the test
// sets while it runs. Needs root and iproute2's `ip`.
//
//   if (auto why = NetLab::Unavailable()) GTEST_SKIP() << *why;
//   auto lab = NetLab::Create();              // in the root namespace
//   ASSERT_TRUE(lab.ok()) << lab.error().text;
//   (*lab)->EnterA();                         // this thread now lives in a (10.213.0.1)
//   ChildProcess peer;
//   peer.Start((*lab)->InB({"node", "script.mjs"}));   // runs in b (10.213.0.2)
//   (*lab)->Set("loss 2");                    // any bridge command (link_shaper.h)
//   auto counters = (*lab)->Stats();          // {"a>b": {...}, "b>a": {...}, ...}
//
// Names carry the creating process's id ("wfn<pid>_<n>..."), so parallel runs never meet and
// Create first removes what processes that have ended left behind (a killed test cannot clean
// up). The destructor stops the bridge and removes both namespaces, which takes the veth pairs
// with them. Both sides have fixed MAC addresses and permanent neighbour entries, and no IPv6:
// no ARP or router traffic crosses the link, only what the test sends.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "util/json.h"
#include "util/result.h"

namespace wayfern::testing {

class NetLab {
 public:
  static constexpr const char* kAddressA = "10.213.0.1";
  static constexpr const char* kAddressB = "10.213.0.2";

  // Why a lab cannot be made on this machine (not root, no `ip`, no bridge program), as a
  // sentence for a skipped test; nullopt when it can.
  static std::optional<std::string> Unavailable();

  // Makes both namespaces and starts the bridge with a clean link. Call it from the root
  // namespace (before any EnterA of this process).
  static util::Result<std::unique_ptr<NetLab>> Create();

  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // Moves the calling thread into namespace a. Threads and processes it starts afterwards are
  // in a as well, so call it before starting any thread whose sockets must be there; the X
  // server's and the sound server's file-system sockets still work from there.
  util::Status EnterA();
  // The command line that runs `args` in namespace b.
  std::vector<std::string> InB(const std::vector<std::string>& args) const;
  const std::string& NamespaceA() const { return namespaceA_; }
  const std::string& NamespaceB() const { return namespaceB_; }

  // One bridge command that answers "ok" ("loss 2", "cut on", ...); it is in force on return.
  util::Status Set(const std::string& command);
  // The bridge's counters.
  util::Result<util::Json> Stats();
  // Back to a clean link: no loss, delay, rate limit or cut.
  util::Status Clear();
  // What the bridge wrote to its standard error.
  std::string BridgeLog() const { return bridge_.Errors(); }

  // Removes the namespaces and root-side interfaces of lab processes that have ended.
  static void RemoveStale();

 private:
  explicit NetLab(std::string stem);
  util::Result<std::string> command(const std::string& line);
  util::Status build();

  std::string stem_;
  std::string namespaceA_, namespaceB_;
  PipedProcess bridge_;
  std::mutex mutex_;  // one command and its answer at a time
};

}  // namespace wayfern::testing
