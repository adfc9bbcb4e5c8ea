// The secrets key against a real Secret Service: a private D-Bus session bus with
// gnome-keyring-daemon on it, both started and stopped by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/secrets_key.h"
#include "store/store.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace wayfern::store
