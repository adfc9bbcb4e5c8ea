// Load tool for wayfern-server: registers many devices over loopback WebSockets, then keeps a
// fixed number of envelopes in flight from every device to the next one and reports relayed
// envelopes per second and the relay latency (time from send to receipt, p50 and p99).
//
//   server_relay_load --port P --key ACCESS_KEY [--devices 1000] [--seconds 10] [--window 4]
//                     [--senders N] [--threads 4] [--server-pid PID]
//
// With --senders only the first N devices send (all 1000 stay connected), which shows the relay
// latency of a lightly loaded server rather than the queueing of a saturated one. The devices
// are spread over --threads load threads, so that the load tool is not what limits a server with
// several threads. With --server-pid it reports the server's resident memory per idle device
// (the growth from before connecting to after every device registered).

// Boost 1.74's asio uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "proto/identity.h"
#include "proto/labels.h"
#include "util/encoding.h"
#include "util/json.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using namespace wayfern;

// The clock is steady and shared by all threads of the process, so a time stamped on one load
// thread can be subtracted on another.
std::int64_t MonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One load thread: its own io_context with the devices it drives, and what it measured.
struct Worker {
  // The hint 1 matches the single thread that runs this context. Handlers of one worker therefore
  // never overlap, and its devices and counters need no locks.
  asio::io_context io{1};
  // Written by the worker's thread while it runs; main reads it and the latencies after joining
  // that thread.
  std::int64_t received = 0;
  std::vector<std::int64_t> latencies;
};

// The socket and timer are bound to the owner's io_context and the owner is held by reference, so
// the worker must outlive the device.
struct Device {
  explicit Device(Worker& owner) : worker(owner), ws(owner.io), wake(owner.io) {}
  Worker& worker;
  websocket::stream<beast::tcp_stream> ws;
  // Used as a signal rather than a clock: Write sleeps on it and Queue cancels it.
  asio::steady_timer wake;
  proto::Identity identity = *proto::NewIdentity();
  // Initialised from identity, so it must stay declared after it.
  std::string id = identity.ID();
  // Appending to a deque leaves references to its elements valid, so Queue may add text while
  // Write is still sending the front one.
  std::deque<std::string> outbox;
  // The envelope to the next device, split where the send time goes.
  std::string prefix, suffix;
  bool registered = false;
  bool failed = false;
};

struct Load {
  int port = 0;
  std::string key;
  std::size_t window = 4;
  // Declared before devices, so the devices are destroyed first, while their io_contexts still
  // exist.
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::unique_ptr<Device>> devices;
  // Maps a device id to its position in devices. It is filled before the threads start and only
  // read afterwards, so lookups from several threads need no lock.
  std::unordered_map<std::string, std::size_t> index;
  std::atomic<std::size_t> registered = 0;
  std::atomic<std::size_t> failed = 0;
  // Main opens and closes the measurement with this; OnMessage drops envelopes outside it.
  std::atomic<bool> measuring = false;

  // On the device's own thread.
  void Queue(Device& device, std::string text) {
    device.outbox.push_back(std::move(text));
    // Wakes Write if it is asleep. If a write is under way the cancel has no effect, and Write
    // finds the new text when it checks the outbox again.
    device.wake.cancel();
  }
  void SendNext(Device& device) {
    // The time is taken on queuing, so the latency includes any wait in the outbox.
    Queue(device, device.prefix + std::to_string(MonoNanos()) + device.suffix);
  }
  // From any thread.
  void SendNextFrom(Device& device) {
    // The outbox and timer are unsynchronised, so the work is handed to the thread that owns them.
    asio::post(device.worker.io, [this, &device] { SendNext(device); });
  }

  // Until the device is registered this drives the handshake: hello is answered with a
  // registration, and registered ends it. After that each envelope counted here makes its sender
  // send another, which keeps the number in flight constant.
  void OnMessage(Device& device, std::string_view text) {
    if (!device.registered) {
      auto message = util::ParseJsonObject(text);
      std::string type = message ? util::JsonString(*message, "t") : "";
      if (type == "hello") {
        std::string nonce = util::JsonString(*message, "nonce");
        std::string pub = util::Base64Encode(device.identity.Pub());
        // The signature covers the nonce alone. The access code is an HMAC over the nonce and the
        // Base64 text of the public key, not its raw bytes.
        util::Json reg = {
            {"t", "register"},
            {"pub", pub},
            {"name", "load"},
            {"host", true},
            {"sig", util::Base64Encode(device.identity.Sign(util::AsBytes(nonce)))},
            {"access", util::HexEncode(proto::HMAC(util::AsBytes(key),
                                                   {util::AsBytes(nonce), util::AsBytes(pub)}))}};
        Queue(device, util::DumpJson(reg));
      } else if (type == "registered") {
        device.registered = true;
        ++registered;
      } else {
        device.failed = true;
        ++failed;
        std::cerr << "registration refused: " << text << "\n";
      }
      return;
    }
    // An envelope dropped here triggers no successor, so traffic dies out once measuring is false.
    if (!measuring) return;
    auto sentAt = text.find("\"sent\":");
    auto fromAt = text.find("\"from\":\"");
    if (sentAt == std::string_view::npos || fromAt == std::string_view::npos) return;
    // The offset 7 skips the field name and colon. Twenty characters hold any 64-bit nanosecond
    // count, and atoll stops at the first non-digit after it.
    std::int64_t sent = std::atoll(std::string(text.substr(sentAt + 7, 20)).c_str());
    device.worker.latencies.push_back(MonoNanos() - sent);
    ++device.worker.received;
    // The offset 8 skips the field name, colon and opening quote; the next 16 characters are
    // looked up as the id.
    auto sender = index.find(std::string(text.substr(fromAt + 8, 16)));
    if (sender == index.end()) return;
    Device& from = *devices[sender->second];
    if (&from.worker == &device.worker) {
      SendNext(from);
    } else {
      SendNextFrom(from);
    }
  }

  // The only place that writes after the handshake, because a Beast stream allows one write at a
  // time.
  awaitable<void> Write(Device& device) {
    while (!device.failed) {
      while (!device.outbox.empty()) {
        beast::error_code error;
        co_await device.ws.async_write(asio::buffer(device.outbox.front()),
                                       asio::redirect_error(use_awaitable, error));
        if (error) co_return;
        // Removed only after the write completes, since the buffer points into this string.
        device.outbox.pop_front();
      }
      // A timer at the maximum time does not fire by itself, so the wait normally ends through
      // cancel, and its error is the expected wake-up.
      device.wake.expires_at(asio::steady_timer::time_point::max());
      beast::error_code ignored;
      co_await device.wake.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
  }

  // Connects, upgrades to a WebSocket, starts the writer and then reads until the connection
  // fails. Reader and writer share one io_context, so they use the device's fields without locks.
  awaitable<void> Run(Device& device) {
    beast::error_code error;
    co_await beast::get_lowest_layer(device.ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
        asio::redirect_error(use_awaitable, error));
    if (!error) {
      // Without this, Nagle's algorithm could hold back small frames and inflate the measured
      // latency.
      beast::get_lowest_layer(device.ws).socket().set_option(tcp::no_delay(true), error);
      std::string host = "127.0.0.1:" + std::to_string(port);
      co_await device.ws.async_handshake(host, "/ws", asio::redirect_error(use_awaitable, error));
    }
    if (error) {
      device.failed = true;
      ++failed;
      std::cerr << "connect failed: " << error.message() << "\n";
      co_return;
    }
    device.ws.text(true);
    asio::co_spawn(device.worker.io, Write(device), asio::detached);
    beast::flat_buffer buffer;
    while (true) {
      co_await device.ws.async_read(buffer, asio::redirect_error(use_awaitable, error));
      if (error) break;
      auto data = buffer.data();
      OnMessage(device, std::string_view(static_cast<const char*>(data.data()), data.size()));
      // Empties the buffer so the next message starts at its beginning. The view given to
      // OnMessage is invalid from here on.
      buffer.consume(buffer.size());
    }
    // Counting a connection lost before registration lets main's wait loop end without running to
    // its deadline.
    if (!device.registered || measuring) {
      device.failed = true;
      ++failed;
    }
  }
};

// The resident memory of a process in KiB, from /proc; 0 when it cannot be read.
long ResidentKiB(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; atol passes over the blanks and stops before the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Takes the arguments in pairs and strips two characters from the name: --port 8080 becomes port =
// 8080. A last name without a value is ignored, and a repeated name keeps its last value.
std::map<std::string, std::string> ParseArgs(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[std::string(argv[i]).substr(2)] = argv[i + 1];
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = ParseArgs(argc, argv);
  if (!args.count("port") || !args.count("key")) {
    std::cerr << "usage: server_relay_load --port P --key ACCESS_KEY [--devices N] [--seconds S] "
                 "[--window W] [--senders N] [--threads T] [--server-pid PID]\n";
    return 2;
  }
  Load load;
  load.port = std::stoi(args["port"]);
  load.key = args["key"];
  std::size_t count = args.count("devices") ? std::stoul(args["devices"]) : 1000;
  double seconds = args.count("seconds") ? std::stod(args["seconds"]) : 10;
  load.window = args.count("window") ? std::stoul(args["window"]) : 4;
  // Capped at the device count, because the senders are the first entries of devices.
  std::size_t senders =
      args.count("senders") ? std::min(count, std::stoul(args["senders"])) : count;
  std::size_t threads =
      args.count("threads") ? std::max<std::size_t>(1, std::stoul(args["threads"])) : 4;
  std::string serverPid = args.count("server-pid") ? args["server-pid"] : "";

  for (std::size_t i = 0; i < threads; ++i) load.workers.push_back(std::make_unique<Worker>());
  for (std::size_t i = 0; i < count; ++i) {
    // Devices are dealt out in turn: with 4 threads, device 5 goes to worker 1.
    load.devices.push_back(std::make_unique<Device>(*load.workers[i % threads]));
    load.index[load.devices.back()->id] = i;
  }
  // Every device sends the same signed envelope to the next one; only "sent" changes.
  for (std::size_t i = 0; i < count; ++i) {
    Device& device = *load.devices[i];
    // The devices form a ring: of 1000, device 999 sends to device 0.
    const std::string& to = load.devices[(i + 1) % count]->id;
    std::string body =
        util::DumpJson({{"t", "ice"},
                        {"ts", 1.8e9},
                        {"candidate", "candidate:1 1 UDP 2122252543 192.168.1.20 54321 typ host"},
                        {"sdpMLineIndex", 0}});
    // The signed text joins label, sender, receiver and body. The send time is not part of it, so
    // one signature stays valid for every copy.
    std::string text = std::string(proto::kEnvelopeLabel) + "|" + device.id + "|" + to + "|" + body;
    util::Json envelope = {{"t", "to"},
                           {"to", to},
                           {"data",
                            {{"body", body},
                             {"sig", util::Base64Encode(device.identity.Sign(util::AsBytes(text)))},
                             {"sent", 0}}}};
    std::string dumped = util::DumpJson(envelope);
    auto at = dumped.find("\"sent\":0");
    // The prefix keeps the seven characters up to the colon and the suffix starts after the
    // placeholder 0, so a number put between them yields valid JSON.
    device.prefix = dumped.substr(0, at + 7);
    device.suffix = dumped.substr(at + 8);
  }

  long memoryBefore = serverPid.empty() ? 0 : ResidentKiB(serverPid);
  auto started = std::chrono::steady_clock::now();
  for (auto& device : load.devices) {
    asio::co_spawn(device->worker.io, load.Run(*device), asio::detached);
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  std::vector<std::thread> running;
  for (auto& worker : load.workers) {
    // Keeps run from returning when a worker has nothing pending, for example with more threads
    // than devices.
    busy.push_back(asio::make_work_guard(worker->io));
    running.emplace_back([&io = worker->io] { io.run(); });
  }
  auto deadline = started + std::chrono::seconds(300);
  while (load.registered + load.failed < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double connectSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (load.registered + load.failed < count || load.failed > 0) {
    std::cerr << "only " << load.registered << " of " << count << " devices registered\n";
    // Ends the process without destructors; destroying the still joinable threads would call
    // std::terminate.
    std::_Exit(1);
  }
  std::printf("devices: %zu registered in %.2f s = %.0f registrations/s (%zu load threads)\n",
              count, connectSeconds, static_cast<double>(count) / connectSeconds, threads);
  if (!serverPid.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long memoryAfter = ResidentKiB(serverPid);
    std::printf(
        "memory: server resident %.1f MiB with %zu idle devices (%.1f MiB before): "
        "%.1f KiB per device\n",
        static_cast<double>(memoryAfter) / 1024, count, static_cast<double>(memoryBefore) / 1024,
        static_cast<double>(memoryAfter - memoryBefore) / static_cast<double>(count));
  }

  for (auto& worker : load.workers) {
    // For 10 seconds and 4 threads this reserves a million entries per worker, so the vectors need
    // not grow during measurement up to that size. It must precede measuring, after which the
    // workers append to them.
    worker->latencies.reserve(static_cast<std::size_t>(seconds * 400000 / threads));
  }
  // Set before the first sends, as an envelope arriving earlier would be dropped and its place in
  // the window lost.
  load.measuring = true;
  for (std::size_t i = 0; i < senders; ++i) {
    // Main only fills the window, 4000 envelopes for 1000 senders at 4 each; the receipts then
    // keep it full.
    for (std::size_t k = 0; k < load.window; ++k) load.SendNextFrom(*load.devices[i]);
  }
  auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  load.measuring = false;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // stop makes run return despite the work guards, and the joins then make the workers' plain
  // counters readable here.
  for (auto& worker : load.workers) worker->io.stop();
  for (auto& thread : running) thread.join();

  std::vector<std::int64_t> latencies;
  std::int64_t received = 0;
  for (auto& worker : load.workers) {
    received += worker->received;
    latencies.insert(latencies.end(), worker->latencies.begin(), worker->latencies.end());
  }
  if (latencies.empty()) {
    std::cerr << "no envelope was relayed\n";
    std::_Exit(1);
  }
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) {
    // The index is rounded down: of 1000 samples, p99 is entry 989 and 1.0 gives the last, the
    // maximum. The division turns nanoseconds into milliseconds.
    return static_cast<double>(latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]) /
           1e6;
  };
  std::printf("window: %zu envelopes in flight from each of %zu senders (%zu in all)\n",
              load.window, senders, load.window * senders);
  std::printf("relayed: %lld envelopes in %.2f s = %.0f envelopes/s\n",
              static_cast<long long>(received), elapsed, static_cast<double>(received) / elapsed);
  std::printf("latency: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(0.5), percentile(0.99),
              percentile(1.0));
  // _Exit does not flush stdio, so the report could be lost without this when output goes to a
  // pipe or file.
  std::fflush(stdout);
  std::_Exit(0);
}
