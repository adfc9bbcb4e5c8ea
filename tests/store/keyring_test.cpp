// The secrets key against a real Secret Service: a private D-Bus session bus with
// gnome-keyring-daemon on it, both started and stopped by the test. GLib keeps one session-bus
// connection per process, so each test needs a process of its own (as ctest runs them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "store/secrets_key.h"
#include "store/store.h"
#include "support/recording_signal.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace wayfern::store {
namespace {

namespace fs = std::filesystem;

// Starts a program with the given standard input text; the process is killed on destruction.
class Child {
 public:
  Child(std::vector<std::string> argv, std::string input) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipeFds[0], STDIN_FILENO);
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      std::vector<char*> args;
      for (auto& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(pipeFds[0]);
    if (!input.empty()) (void)!::write(pipeFds[1], input.data(), input.size());
    ::close(pipeFds[1]);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

// Runs a command line and gives its standard output.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.File("home"));
    fs::create_directories(root_.File("run"));
    fs::permissions(root_.File("run"), fs::perms::owner_all);
    Set("HOME", root_.File("home"));
    Set("XDG_RUNTIME_DIR", root_.File("run"));
    Set("XDG_CONFIG_HOME", root_.File("config"));
    Unset("WAYFERN_KEY_FILE");
    Unset("DISPLAY");

    std::string started =
        Output("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null");
    std::size_t newline = started.find('\n');
    ASSERT_NE(newline, std::string::npos) << "dbus-daemon did not start";
    busPid_ = std::atoi(started.c_str() + newline + 1);
    ASSERT_GT(busPid_, 0);
    Set("DBUS_SESSION_BUS_ADDRESS", started.substr(0, newline));
  }

  void TearDown() override {
    keyring_.reset();
    if (busPid_ > 0) ::kill(busPid_, SIGTERM);
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void StartKeyring() {
    keyring_.emplace(std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock",
                                              "--components=secrets"},
                     "test-password");
    for (int i = 0; i < 100; ++i) {
      if (SecretServiceAnswers()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "gnome-keyring-daemon did not take the Secret Service name";
  }

  void StopKeyring() {
    keyring_.reset();
    for (int i = 0; i < 100 && SecretServiceAnswers(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static bool SecretServiceAnswers() {
    return Output(
               "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
               "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
               "string:org.freedesktop.secrets 2>/dev/null")
               .find("boolean true") != std::string::npos;
  }

  std::string KeyFile() const { return root_.File("config/wayfern/secrets.key"); }

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

  testing::TempDir root_;

 private:
  void Save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  pid_t busPid_ = -1;
  std::optional<Child> keyring_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(KeyringTest, KeyIsKeptByTheSecretServiceWhenOneRuns) {
  StartKeyring();
  EXPECT_FALSE(SecretsKey(KeyCreation::Forbidden).ok());
  auto made = SecretsKey(KeyCreation::Allowed);
  ASSERT_TRUE(made.ok()) << made.error().text;
  EXPECT_EQ(made->size(), kSecretsKeySize);
  EXPECT_FALSE(fs::exists(KeyFile())) << "the key must not also lie in a file";
  auto again = SecretsKey(KeyCreation::Forbidden);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(*again, *made);

  auto store = Store::OpenDir(root_.File("data"));
  ASSERT_TRUE(store.ok());
  Secrets secrets;
  secrets.Identity = util::Bytes(32, 9);
  secrets.AccessKey = "key";
  ASSERT_TRUE((*store)->SaveSecrets(secrets).ok());
  EXPECT_EQ((*store)->LoadSecrets(), secrets);
}

TEST_F(KeyringTest, KeyFileFromBeforeStaysTheKey) {
  // First start without a Secret Service on the bus: the key goes to a file.
  auto fromFile = SecretsKey(KeyCreation::Allowed);
  ASSERT_TRUE(fromFile.ok()) << fromFile.error().text;
  ASSERT_TRUE(fs::exists(KeyFile()));

  StartKeyring();
  auto later = SecretsKey(KeyCreation::Allowed);
  ASSERT_TRUE(later.ok()) << later.error().text;
  EXPECT_EQ(*later, *fromFile);
}

// One start of the agent's core on the data folder: the device id it comes up with.
std::string StartOnce(const std::string& dir, std::vector<std::string>& log) {
  auto store = Store::OpenDir(dir);
  if (!store) return "no store: " + store.error().text;
  util::FakeClock clock;
  host::Options options;
  options.clock = &clock;
  options.computerName = [] { return std::string("test-pc"); };
  options.makeSignal = [](const proto::Identity&, util::Logf) {
    return std::make_unique<testing::RecordingSignal>();
  };
  auto host =
      host::Host::New(*store, util::Logf([&](std::string_view line) { log.emplace_back(line); }),
                      std::move(options));
  if (!host) return "no host: " + host.error().text;
  // The loop does not run yet, so reading here is safe.
  return (*host)->Status().ID;
}

std::vector<std::string> KeptAside(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("secrets.bin.unreadable-", 0) == 0) names.push_back(name);
  }
  return names;
}

TEST_F(KeyringTest, DeviceIdentityOutlivesAKeyringThatComesAndGoes) {
  const std::string dir = root_.File("data");
  std::vector<std::string> log;
  std::vector<std::string> ids;
  for (bool withKeyring : {true, true, false, true, false, true}) {
    if (withKeyring) {
      StartKeyring();
    } else {
      StopKeyring();
    }
    ids.push_back(StartOnce(dir, log));
  }
  // The first key lives in the keyring only, so the start without it cannot open the secrets:
  // that one start makes a new identity, and the old file is kept, not overwritten. From then
  // on the key file's key is found with the keyring and without it.
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_NE(ids[2], ids[0]);
  EXPECT_EQ(ids[3], ids[2]);
  EXPECT_EQ(ids[4], ids[2]);
  EXPECT_EQ(ids[5], ids[2]);
  auto kept = KeptAside(dir);
  ASSERT_EQ(kept.size(), 1u);
  bool logged = false;
  for (const auto& line : log) {
    if (line.find("app: secrets.bin could not be read") == 0 &&
        line.find("it is kept as " + kept[0]) != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  // The kept file still opens with the keyring's key: nothing of the first identity is lost.
  auto store = Store::OpenDir(dir);
  ASSERT_TRUE(store.ok());
  fs::rename(dir + "/secrets.bin", dir + "/secrets.bin.later");
  fs::rename(dir + "/" + kept[0], dir + "/secrets.bin");
  EXPECT_EQ((*store)->LoadSecrets().Identity.size(), 32u);
  std::vector<std::string> again;
  EXPECT_EQ(StartOnce(dir, again), ids[0]);
}

TEST_F(KeyringTest, KeyFileIsPreferredAndBothPlacesAreTried) {
  // Secrets sealed by a keyring key while a key file exists (left from an older version that
  // preferred the keyring) still open, and the next save moves them to the key file's key.
  StartKeyring();
  auto keyringKey = SecretsKey(KeyCreation::Allowed);
  ASSERT_TRUE(keyringKey.ok()) << keyringKey.error().text;
  auto store = Store::OpenDir(root_.File("data"));
  ASSERT_TRUE(store.ok());
  Secrets secrets;
  secrets.Identity = util::Bytes(32, 5);
  ASSERT_TRUE((*store)->SaveSecrets(secrets).ok());

  fs::create_directories(fs::path(KeyFile()).parent_path());
  { std::ofstream(KeyFile(), std::ios::binary) << std::string(32, 'k'); }
  fs::permissions(KeyFile(), fs::perms::owner_read | fs::perms::owner_write);
  auto sealing = SecretsKey(KeyCreation::Forbidden);
  ASSERT_TRUE(sealing.ok()) << sealing.error().text;
  EXPECT_EQ(*sealing, util::Bytes(32, 'k'));
  EXPECT_EQ((*store)->LoadSecrets(), secrets);
  ASSERT_TRUE((*store)->SaveSecrets(secrets).ok());

  StopKeyring();
  EXPECT_EQ((*store)->LoadSecrets(), secrets);
}

}  // namespace
}  // namespace wayfern::store
