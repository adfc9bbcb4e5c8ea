/*
 * Builds a throwaway two-node network for tests out of `ip` commands and a separate bridge
 * program. Create clears leftovers of ended processes, lets build make the namespaces and veth
 * pairs, then starts the bridge on the root-side ends and waits for its greeting. From then on
 * Set, Stats and Clear all go through command, which sends one line over the bridge's pipes and
 * reads one line back. EnterA has to come after Create, because a child process inherits the
 * namespace of the thread that starts it and the bridge belongs in the root one.
 */
#include "support/net_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

namespace wayfern::testing {
namespace {

constexpr const char* kPrefix = "wfn";
constexpr const char* kMacA = "02:57:46:00:00:01";
constexpr const char* kMacB = "02:57:46:00:00:02";
constexpr auto kAnswerWait = std::chrono::seconds(5);

// Namespaces are "<stem>a", "<stem>b"; the veth ends inside them carry the same names and their
// root-side peers "<stem>ra", "<stem>rb". Interface names have at most 15 characters: the
// stem ("wfn", a process id of up to 7 digits, "_", a small counter) leaves room for two more.
const std::regex& LabName() {
  // Group 1 is the process id: "wfn4711_0ra" gives 4711. The optional "r" lets one pattern cover
  // namespaces and both kinds of interface.
  static const std::regex name(std::string(kPrefix) + "([0-9]+)_[0-9]+r?[ab]");
  return name;
}

// Signal 0 delivers nothing and only tests whether the process exists. EPERM means it exists but
// may not be signalled, so it counts as alive.
bool ProcessAlive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Names under `folder` that a lab process which has ended left behind.
std::vector<std::string> Leftovers(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // With an error code, a folder that cannot be opened yields an empty range instead of an
  // exception; /run/netns is missing until a first namespace has been made.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    std::smatch match;
    if (std::regex_match(name, match, LabName()) &&
        !ProcessAlive(static_cast<pid_t>(std::stol(match[1].str())))) {
      names.push_back(name);
    }
  }
  return names;
}

// Drops the output and puts the whole command line into the error, so a failed step can be
// repeated by hand.
util::Status Run(const std::vector<std::string>& args) {
  auto ran = RunChecked(args);
  if (ran) return util::Ok();
  std::string line;
  for (const auto& arg : args) line += (line.empty() ? "" : " ") + arg;
  return util::Error{"Could not set up the network lab (" + line + "): " + ran.error().text};
}

}  // namespace

std::optional<std::string> NetLab::Unavailable() {
  if (geteuid() != 0) {
    return "The network tests need root: network namespaces and packet sockets are root only.";
  }
  auto ip = RunCommand({"ip", "-V"});
  if (!ip || ip->exitCode != 0) return "The network tests need iproute2's ip, which is missing.";
  if (access(WAYFERN_NET_BRIDGE, X_OK) != 0) {
    return std::string("The bridge program ") + WAYFERN_NET_BRIDGE + " is not built.";
  }
  return std::nullopt;
}

void NetLab::RemoveStale() {
  // Namespaces go first: each takes its veth end along, and with it the root-side peer. The second
  // pass then has only pairs that never got that far. Deleting one end of a pair removes both, so
  // a later delete may find nothing, and the results are ignored.
  for (const auto& name : Leftovers("/run/netns")) (void)RunCommand({"ip", "netns", "del", name});
  // Root-side ends whose peer never reached its namespace (a run killed while setting up).
  for (const auto& name : Leftovers("/sys/class/net")) {
    (void)RunCommand({"ip", "link", "del", name});
  }
}

// stem_ is declared before the namespace names and so is initialised first; they must read the
// member, as the parameter has been moved from.
NetLab::NetLab(std::string stem)
    : stem_(std::move(stem)), namespaceA_(stem_ + "a"), namespaceB_(stem_ + "b") {}

util::Result<std::unique_ptr<NetLab>> NetLab::Create() {
  RemoveStale();
  // Tells apart the labs of one process: with process id 4711 they are "wfn4711_0", "wfn4711_1"
  // and so on.
  static std::atomic<int> made{0};
  std::string stem = kPrefix + std::to_string(getpid()) + "_" + std::to_string(made++);
  std::unique_ptr<NetLab> lab(new NetLab(stem));
  // From here an early return destroys the lab, and its destructor removes whatever was already
  // made.
  if (auto built = lab->build(); !built) return built.error();
  std::string bridge = WAYFERN_NET_BRIDGE;
  if (auto started = lab->bridge_.Start({bridge, stem + "ra", stem + "rb"}); !started) {
    return started.error();
  }
  // Taking the greeting here also keeps it from being read as the answer to the first command.
  auto ready = lab->bridge_.ReadLine(kAnswerWait);
  if (!ready || *ready != "ready") {
    return util::Error{"The bridge did not start:\n" + lab->BridgeLog()};
  }
  return lab;
}

util::Status NetLab::build() {
  // A process that had this id before may have left the same names behind.
  for (const auto& name : {namespaceA_, namespaceB_}) {
    (void)RunCommand({"ip", "netns", "del", name});
    (void)RunCommand({"ip", "link", "del", stem_ + "r" + name.back()});
  }
  struct SideSpec {
    const std::string& name;
    const char* address;
    const char* mac;
    const char* peerAddress;
    const char* peerMac;
  };
  // Each side gets its own address and MAC plus those of the other side, which fill its permanent
  // neighbour entry.
  const SideSpec sides[] = {{namespaceA_, kAddressA, kMacA, kAddressB, kMacB},
                            {namespaceB_, kAddressB, kMacB, kAddressA, kMacA}};
  for (const SideSpec& side : sides) {
    const std::string& ns = side.name;
    const std::string root = stem_ + "r" + ns.back();
    if (auto made = Run({"ip", "netns", "add", ns}); !made) return made;
    // Both ends start in the root namespace, for example "wfn4711_0a" and "wfn4711_0ra"; the first
    // step below moves the former.
    if (auto made = Run({"ip", "link", "add", ns, "type", "veth", "peer", "name", root}); !made) {
      return made;
    }
    // Without IPv6 neither end sends router solicitations or neighbour discovery of its own.
    std::ofstream("/proc/sys/net/ipv6/conf/" + root + "/disable_ipv6") << "1";
    (void)RunCommand({"ip", "netns", "exec", ns, "sysctl", "-q", "-w",
                      "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"});
    // The move comes first, since the `-n` steps look for the interface inside the namespace and a
    // move would drop addresses set earlier. The MAC is set before the link comes up. The shared
    // /24 makes the two addresses direct neighbours, so no route is needed. Loopback is down in a
    // new namespace and has to be raised too.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", ns, "netns", ns},
        {"ip", "-n", ns, "link", "set", ns, "address", side.mac},
        {"ip", "-n", ns, "addr", "add", std::string(side.address) + "/24", "dev", ns},
        {"ip", "-n", ns, "neigh", "replace", side.peerAddress, "lladdr", side.peerMac, "dev", ns,
         "nud", "permanent"},
        {"ip", "-n", ns, "link", "set", "lo", "up"},
        {"ip", "-n", ns, "link", "set", ns, "up"},
        {"ip", "link", "set", root, "up"},
    };
    for (const auto& step : steps) {
      if (auto done = Run(step); !done) return done;
    }
  }
  return util::Ok();
}

NetLab::~NetLab() {
  // Not running when build failed or the bridge never started; the namespaces are still removed
  // below.
  if (bridge_.running()) {
    (void)bridge_.Write("quit\n");
    bridge_.Stop(std::chrono::seconds(1));
  }
  // The veth pairs go with the namespaces (for one this process lives in, when it ends).
  for (const auto& name : {namespaceA_, namespaceB_}) {
    (void)RunCommand({"ip", "netns", "del", name});
  }
}

util::Status NetLab::EnterA() {
  std::error_code error;
  std::size_t threads = 0;
  // Each entry is one thread of this process. setns moves the calling thread alone, so other
  // threads would stay behind in the root namespace.
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       it != std::filesystem::directory_iterator(); ++it) {
    ++threads;
  }
  if (threads > 1) {
    return util::Error{"The network namespace must be entered before the process starts threads."};
  }
  int fd = open(("/run/netns/" + namespaceA_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Error{"Namespace " + namespaceA_ + " is gone."};
  // CLONE_NEWNET makes the call fail if the descriptor is not a network namespace. Membership does
  // not depend on the descriptor, which can be closed at once.
  int entered = setns(fd, CLONE_NEWNET);
  close(fd);
  if (entered != 0) return util::Error{"Could not enter namespace " + namespaceA_ + "."};
  return util::Ok();
}

std::vector<std::string> NetLab::InB(const std::vector<std::string>& args) const {
  std::vector<std::string> line = {"ip", "netns", "exec", namespaceB_};
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

util::Result<std::string> NetLab::command(const std::string& line) {
  // Held across both the write and the read, so that concurrent callers cannot take each other's
  // answers.
  std::lock_guard lock(mutex_);
  if (auto sent = bridge_.Write(line + "\n"); !sent) {
    return util::Error{"The bridge is gone:\n" + BridgeLog()};
  }
  auto answer = bridge_.ReadLine(kAnswerWait);
  if (!answer) return util::Error{"The bridge did not answer \"" + line + "\":\n" + BridgeLog()};
  return *answer;
}

util::Status NetLab::Set(const std::string& line) {
  auto answer = command(line);
  if (!answer) return answer.error();
  // Any answer other than "ok" is treated as a refusal and passed on in the error text.
  if (*answer != "ok") return util::Error{"The bridge refused \"" + line + "\": " + *answer};
  return util::Ok();
}

util::Result<util::Json> NetLab::Stats() {
  auto answer = command("stats");
  if (!answer) return answer.error();
  auto parsed = util::ParseJsonObject(*answer);
  if (!parsed) return util::Error{"The bridge's counters are not JSON: " + *answer};
  return *parsed;
}

util::Status NetLab::Clear() {
  // Four separate commands, each locking for itself, so another thread's command can fall between
  // them. The first failure ends the loop and leaves the later settings as they were.
  for (const char* line : {"loss 0", "delay 0", "rate 0", "cut off"}) {
    if (auto set = Set(line); !set) return set;
  }
  return util::Ok();
}

}  // namespace wayfern::testing
