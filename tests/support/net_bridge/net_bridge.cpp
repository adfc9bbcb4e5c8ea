// A user-space link between two network interfaces, for tests that need loss, delay, a rate
// limit or a cut on a real path (the kernel here has no netem). It holds an AF_PACKET socket on
// each interface and forwards every Ethernet frame to the other through a LinkShaper per
// direction. Runs as root.
//
//   net_bridge IFACE_A IFACE_B [--seed N]
//
// Prints "ready" once both sockets are bound, then reads commands on standard input, one a line
// (see link_shaper.h: "loss 2", "delay 40 a>b", "rate 2000", "cut on", "stats", ...), and
// answers each with one line: "ok", a JSON object for "stats", or "error: <sentence>". The end
// of standard input ends it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "support/net_bridge/link_shaper.h"

namespace wayfern::testing {
namespace {

// struct virtio_net_hdr, which PACKET_VNET_HDR puts before each frame (<linux/virtio_net.h>
// does not compile as C++: it has a member named "class").
struct VnetHeader {
  std::uint8_t flags;
  std::uint8_t gsoType;
  std::uint16_t headerLength;
  std::uint16_t gsoSize;
  std::uint16_t checksumStart;
  std::uint16_t checksumOffset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t kNoSegments = 0;     // VIRTIO_NET_HDR_GSO_NONE

struct Side {
  std::string name;
  int socket = -1;
  int index = 0;
};

// A raw socket that sees every frame arriving on the interface and can send frames out of it.
bool OpenSide(Side& side) {
  side.index = static_cast<int>(if_nametoindex(side.name.c_str()));
  if (side.index == 0) {
    std::fprintf(stderr, "net_bridge: there is no interface %s\n", side.name.c_str());
    return false;
  }
  side.socket = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (side.socket < 0) {
    std::fprintf(stderr, "net_bridge: no packet socket (%s); it needs root\n", strerror(errno));
    return false;
  }
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = side.index;
  if (bind(side.socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "net_bridge: cannot bind to %s: %s\n", side.name.c_str(), strerror(errno));
    return false;
  }
  // Frames are addressed to the far side's MAC, not to this interface's.
  packet_mreq promiscuous{};
  promiscuous.mr_ifindex = side.index;
  promiscuous.mr_type = PACKET_MR_PROMISC;
  setsockopt(side.socket, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous);
  // What this program sends must not come back to it as received.
  int one = 1;
  setsockopt(side.socket, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  // The sending side's veth leaves UDP checksums to "the hardware": the header says where one
  // is still to be filled in, or the far side would drop the frame as corrupt.
  if (setsockopt(side.socket, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0) {
    std::fprintf(stderr, "net_bridge: no PACKET_VNET_HDR: %s\n", strerror(errno));
    return false;
  }
  // A loaded machine may not run the bridge for a while; the kernel holds the frames meanwhile.
  int buffer = 8 << 20;
  setsockopt(side.socket, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  setsockopt(side.socket, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  return true;
}

// Frames the kernel dropped because the socket's buffer was full (read and reset).
unsigned KernelDrops(const Side& side) {
  tpacket_stats stats{};
  socklen_t size = sizeof stats;
  if (getsockopt(side.socket, SOL_PACKET, PACKET_STATISTICS, &stats, &size) != 0) return 0;
  return stats.tp_drops;
}

class Bridge {
 public:
  Bridge(Side a, Side b, std::uint64_t seed)
      : a_(std::move(a)), b_(std::move(b)), toB_(seed), toA_(seed ^ 0x9e3779b97f4a7c15ull) {}

  int Run() {
    std::printf("ready\n");
    std::fflush(stdout);
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    for (;;) {
      pollfd fds[3] = {{a_.socket, POLLIN, 0}, {b_.socket, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      timespec wait = untilNext();
      if (ppoll(fds, 3, &wait, nullptr) < 0 && errno != EINTR) return 1;
      if (fds[0].revents & POLLIN) receive(a_, toB_);
      if (fds[1].revents & POLLIN) receive(b_, toA_);
      deliver();
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!readCommands()) return 0;
      }
    }
  }

 private:
  timespec untilNext() const {
    auto now = std::chrono::steady_clock::now();
    std::chrono::nanoseconds wait = std::chrono::milliseconds(200);
    for (const LinkShaper* link : {&toB_, &toA_}) {
      if (auto due = link->NextDue()) wait = std::min(wait, std::max(*due - now, {}));
    }
    return {static_cast<time_t>(wait.count() / 1'000'000'000),
            static_cast<long>(wait.count() % 1'000'000'000)};
  }

  void receive(const Side& from, LinkShaper& link) {
    for (int i = 0; i < 256; ++i) {
      VnetHeader header{};
      sockaddr_ll source{};
      iovec parts[2] = {{&header, sizeof header}, {frame_, sizeof frame_}};
      msghdr message{};
      message.msg_name = &source;
      message.msg_namelen = sizeof source;
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      ssize_t got = recvmsg(from.socket, &message, 0);
      if (got < static_cast<ssize_t>(sizeof header)) return;
      if (source.sll_pkttype == PACKET_OUTGOING) continue;
      std::span<std::uint8_t> frame(frame_, static_cast<std::size_t>(got) - sizeof header);
      // A TCP super-frame would need segmenting; the sessions here send only UDP.
      if (header.gsoType != kNoSegments) {
        ++badFrames_;
        continue;
      }
      if ((header.flags & kNeedsChecksum) &&
          !CompleteChecksum(frame, header.checksumStart, header.checksumOffset)) {
        ++badFrames_;
        continue;
      }
      link.Offer(frame, std::chrono::steady_clock::now());
    }
  }

  void deliver() {
    auto now = std::chrono::steady_clock::now();
    toB_.TakeDue(now, [&](util::ByteView frame) { send(b_, frame); });
    toA_.TakeDue(now, [&](util::ByteView frame) { send(a_, frame); });
  }

  // Frames leave whole: a header with no offload work in it.
  void send(const Side& to, util::ByteView frame) {
    VnetHeader header{};
    iovec parts[2] = {{&header, sizeof header},
                      {const_cast<std::uint8_t*>(frame.data()), frame.size()}};
    if (writev(to.socket, parts, 2) < 0) ++sendErrors_;
  }

  // False once the input has ended or asked to quit.
  bool readCommands() {
    char buffer[4096];
    for (;;) {
      ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got == 0) return false;
      if (got < 0) return errno == EAGAIN || errno == EINTR;
      pending_.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!command(line)) return false;
      }
    }
  }

  bool command(const std::string& line) {
    util::Result<BridgeCommand> parsed = ParseBridgeCommand(line);
    if (!parsed) {
      std::printf("error: %s\n", parsed.error().text.c_str());
    } else if (parsed->verb == BridgeCommand::Verb::kQuit) {
      return false;
    } else if (parsed->verb == BridgeCommand::Verb::kStats) {
      kernelDrops_ += KernelDrops(a_) + KernelDrops(b_);
      util::Json stats = {{"a>b", toB_.counters().ToJson()},
                          {"b>a", toA_.counters().ToJson()},
                          {"kernelDrops", kernelDrops_},
                          {"sendErrors", sendErrors_},
                          {"badFrames", badFrames_}};
      std::printf("%s\n", util::DumpJson(stats).c_str());
    } else {
      for (auto [wanted, link] : {std::pair{parsed->toB, &toB_}, std::pair{parsed->toA, &toA_}}) {
        if (!wanted) continue;
        LinkConditions conditions = link->conditions();
        ApplyBridgeCommand(*parsed, conditions);
        link->Set(conditions);
      }
      std::printf("ok\n");
    }
    std::fflush(stdout);
    return true;
  }

  Side a_, b_;
  LinkShaper toB_, toA_;
  std::uint8_t frame_[65536 + 64];
  std::string pending_;
  std::int64_t kernelDrops_ = 0;
  std::int64_t sendErrors_ = 0;
  std::int64_t badFrames_ = 0;
};

}  // namespace
}  // namespace wayfern::testing

int main(int argc, char** argv) {
  using namespace wayfern::testing;
  if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "--seed") == 0)) {
    std::fprintf(stderr, "usage: net_bridge IFACE_A IFACE_B [--seed N]\n");
    return 2;
  }
  std::uint64_t seed = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : std::random_device()();
  Side a{argv[1]}, b{argv[2]};
  if (!OpenSide(a) || !OpenSide(b)) return 1;
  std::fprintf(stderr, "net_bridge: %s <-> %s, seed %llu\n", argv[1], argv[2],
               static_cast<unsigned long long>(seed));
  return Bridge(std::move(a), std::move(b), seed).Run();
}
