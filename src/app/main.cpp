// Start-up: the command line, the data folder, single instance, the log, the host and its loop.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include <unistd.h>

#include "app/command_line.h"
#include "app/log.h"
#include "host/host.h"
#include "platform/desktop.h"
#include "platform/shell.h"
#include "proto/client.h"
#include "proto/labels.h"
#include "session/session.h"
#include "store/store.h"

namespace wayfern::app {
namespace {

constexpr const char* kTitle = "Wayfern";

// A message box blocks its thread, so start-up shows the ones it does not wait for on their own.
void NotifyInBackground(std::string text) {
  std::thread([text = std::move(text)] { platform::Notify(kTitle, text); }).detach();
}

[[noreturn]] void Quit(host::Host& host, store::Store& store) {
  host.Shutdown();
  std::remove(store.Path("running.json").c_str());
  std::fflush(nullptr);
  _exit(0);
}

int RunAgent(const CommandLine& line) {
  platform::Init();
  std::string exe = platform::ExecutablePath();

  if (line.autostart != AutostartChange::None) {
    std::cerr << "Starting with the desktop session cannot be changed by this build yet.\n";
    return 1;
  }

  auto opened = store::Store::Open();
  if (!opened) {
    platform::Notify(kTitle, "Wayfern could not open its settings folder:\n" + opened.error().text);
    return 1;
  }
  std::shared_ptr<store::Store> store = *opened;

  std::string importPath =
      line.importPath.empty() ? std::string() : platform::AbsolutePath(line.importPath);

  if (platform::SingleInstance()) {
    // The running agent takes requests through its settings server; until that exists a second
    // start has nothing to hand over and leaves quietly.
    return 0;
  }

  openLog(store->Path("Wayfern.log"));
  util::Logf logf = LogSink();

  host::Options options;
  options.makeSignal = [](const proto::Identity& identity, util::Logf clientLog) {
    return std::make_unique<proto::Client>(identity, std::move(clientLog));
  };
  options.startSession = host::SessionStarter(host::NewPeer);
  auto created = host::Host::New(store, logf, std::move(options));
  if (!created) {
    logf("app: %v", created.error());
    platform::Notify(kTitle, "Wayfern could not start:\n" + created.error().text);
    return 1;
  }
  std::unique_ptr<host::Host> host = std::move(*created);

  // SIGINT and SIGTERM end the agent through the quit routine; block them before any thread
  // starts so that only the main thread receives them.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGINT);
  sigaddset(&quitSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);

  std::thread loop([&] { host->Run(); });
  loop.detach();
  host::PreparePeers();

  if (!importPath.empty()) {
    util::Status imported;
    host->Call([&] { imported = host->ImportSetupFile(importPath); });
    if (!imported) {
      logf("app: setup file: %v", imported.error());
      NotifyInBackground(imported.error().text);
    }
  }

  int received = 0;
  sigwait(&quitSignals, &received);
  Quit(*host, *store);
}

}  // namespace
}  // namespace wayfern::app

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  wayfern::app::CommandLine line = wayfern::app::ParseCommandLine(arguments);
  if (line.version) {
    std::cout << wayfern::proto::kVersion << "\n";
    return 0;
  }
  return wayfern::app::RunAgent(line);
}
