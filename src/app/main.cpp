// Start-up: the command line, the data folder, single instance, the log, the host and its loop.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "app/command_line.h"
#include "app/log.h"
#include "app/tray.h"
#include "host/host.h"
#include "host/settings_server.h"
#include "platform/autostart.h"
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
void NotifyInBackground(std::string title, std::string text) {
  std::thread([title = std::move(title), text = std::move(text)] {
    platform::Notify(title, text);
  }).detach();
}

constexpr int kForwardAttempts = 25;
constexpr auto kForwardPause = std::chrono::milliseconds(200);

// Hands an action to the running agent, which may still be starting: a few tries 200 ms apart,
// each through running.json in the data folder and then through the spare one.
bool ForwardWithRetries(store::Store& store, std::string_view action, std::string_view text) {
  auto inFolder = [&store](std::string_view name) { return store.Path(name); };
  std::string spare = host::SpareRunningFile(store.Dir());
  auto beside = [&spare](std::string_view) { return spare; };
  for (int attempt = 0; attempt < kForwardAttempts; ++attempt) {
    if (host::Forward(inFolder, action, text)) return true;
    if (!spare.empty() && host::Forward(beside, action, text)) return true;
    std::this_thread::sleep_for(kForwardPause);
  }
  return false;
}

// The second start of the program: the running agent does the work.
int HandOver(store::Store& store, const std::string& importPath, bool background) {
  if (!importPath.empty()) {
    if (!ForwardWithRetries(store, "setupFile", importPath)) {
      platform::Notify(kTitle,
                       "Wayfern is already running but did not answer. Open it from its icon "
                       "near the clock and use Load setup file.");
    }
  } else if (background) {
    return 0;
  }
  ForwardWithRetries(store, "show", "");
  return 0;
}

[[noreturn]] void Quit(host::Host& host, store::Store& store) {
  host.Shutdown();
  std::remove(store.Path("running.json").c_str());
  if (std::string spare = host::SpareRunningFile(store.Dir()); !spare.empty()) {
    std::remove(spare.c_str());
  }
  std::fflush(nullptr);
  _exit(0);
}

int RunAgent(const CommandLine& line) {
  platform::Init();
  std::string exe = platform::ExecutablePath();

  if (line.autostart != AutostartChange::None) {
    util::Status changed = platform::SetAutostart(line.autostart == AutostartChange::On, exe);
    if (!changed) {
      std::cerr << changed.error().text << "\n";
      return 1;
    }
    return 0;
  }

  auto opened = store::Store::Open();
  if (!opened) {
    platform::Notify(kTitle, "Wayfern could not open its settings folder:\n" + opened.error().text);
    return 1;
  }
  std::shared_ptr<store::Store> store = *opened;

  std::string importPath =
      line.importPath.empty() ? std::string() : platform::AbsolutePath(line.importPath);

  // One agent per data folder, as the hand-over finds its agent through that folder.
  if (platform::SingleInstance(store->Dir())) {
    return HandOver(*store, importPath, line.background);
  }

  util::Status logOpened = openLog(store->Path("Wayfern.log"));
  util::Logf logf = LogSink();
  if (!logOpened) logf("app: lines go to standard error only: %v", logOpened.error());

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
  // starts so that only the thread waiting for them receives them.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGINT);
  sigaddset(&quitSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);

  std::thread loop([&] { host->Run(); });
  loop.detach();
  host::PreparePeers();

  auto started = host::StartUI(*host);
  if (!started) {
    logf("app: settings page unavailable: %v", started.error());
    platform::Notify(kTitle, "Wayfern could not open its settings page:\n" + started.error().text);
    return 1;
  }
  std::shared_ptr<host::UI> ui = *started;
  ui->Exe = exe;
  auto quit = [&host, store] { Quit(*host, *store); };
  ui->SetQuit(quit);

  if (!importPath.empty()) {
    util::Status imported;
    host->Call([&] { imported = host->ImportSetupFile(importPath); });
    if (!imported) {
      logf("app: setup file: %v", imported.error());
      NotifyInBackground(kTitle, imported.error().text);
    }
  }
  if (line.selfTest) {
    std::string report = host->SelfTest();
    NotifyInBackground("Wayfern test", std::move(report));
  }
  if (!line.background) ui->Open();

  std::thread([quitSignals, quit] {
    int received = 0;
    sigwait(&quitSignals, &received);
    quit();
  }).detach();
  runTray(*host, *ui, quit);
}

// Descriptors 0 to 2 that the starter left closed are taken by /dev/null, so that no file this
// process opens later becomes standard error and receives every log line a second time.
void OccupyStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

}  // namespace
}  // namespace wayfern::app

int main(int argc, char** argv) {
  wayfern::app::OccupyStandardDescriptors();
  // A standard error or a socket whose reader has gone must give a write error, not end the
  // process: logging never fails.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  wayfern::app::CommandLine line = wayfern::app::ParseCommandLine(arguments);
  if (line.version) {
    std::cout << wayfern::proto::kVersion << "\n";
    return 0;
  }
  return wayfern::app::RunAgent(line);
}
