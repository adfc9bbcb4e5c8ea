/*
 * Checks the single-instance lock, the path and name queries and the opening of URLs against the
 * real system. Most lock checks start the probe program as a separate process, because a process
 * does not find its own lock; a probe prints taken or free first, and a holder keeps its lock
 * until its input is closed. URL tests put a script named xdg-open first in PATH and read back
 * what it recorded. Environment variables belong to the whole process, so changes made here are
 * undone at the end of their scope.
 */
#include "platform/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

extern char** environ;

namespace wayfern::platform {
namespace {

namespace fs = std::filesystem;
using Environment = std::map<std::string, std::optional<std::string>>;  // nullopt: removed

// Gives an empty string when the file cannot be opened, as when a process in /proc is gone by the
// time its stat is read.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sets or removes one variable of this process for the scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, since setenv and unsetenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // nullopt when the variable did not exist, which is restored by removing it; an empty value is
  // put back as empty.
  std::optional<std::string> old_;
};

std::string LockName(const std::string& dataFolder) { return InstanceName(dataFolder) + ".lock"; }

// The data folder of every probe that is not given one.
const std::string& SharedData() {
  static testing::TempDir* folder = new testing::TempDir;
  return folder->path();
}

// The probe program in a process of its own, talking through pipes.
class Probe {
 public:
  explicit Probe(const Environment& changes, bool hold = false,
                 std::string dataFolder = SharedData()) {
    int input[2];
    int output[2];
    // Close-on-exec keeps the raw pipe ends out of the child; the copies made by dup2 on 0 and 1
    // stay open. If a child inherited the write end of an input pipe, a holder would never see the
    // end of its input.
    EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);

    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
      std::string variable = *entry;
      if (!changes.contains(variable.substr(0, variable.find('=')))) variables.push_back(variable);
    }
    for (const auto& [name, value] : changes) {
      if (value) variables.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    // envp points into the strings, so variables must not change from here on.
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = SHELL_PROBE;
    std::string mode = hold ? "hold" : "once";
    char* argv[] = {program.data(), mode.data(), dataFolder.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent lets go of the child's ends; with output[1] still open here, Line would wait for
    // ever on a probe that ended without a line break.
    close(input[0]);
    close(output[1]);
    stdin_ = input[1];
    stdout_ = output[0];
  }
  ~Probe() { Finish(); }

  std::string Line() {
    // Reads byte by byte so that text behind the line break stays in the pipe. The end of output
    // also ends the line, so a dead probe gives an empty string.
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Ends the probe (a holder lets go of its lock by exiting) and waits for it.
  void Finish() {
    // A pid of 0 marks a probe that is already waited for, which lets the destructor follow an
    // explicit call.
    if (pid_ == 0) return;
    // This end of input is what lets a holder exit, so it has to come before waitpid, which would
    // otherwise not return.
    close(stdin_);
    close(stdout_);
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST(SingleInstanceTest, ASecondProcessSeesTheFirstUntilItEnds) {
  testing::TempDir runtime;
  Environment env = {{"XDG_RUNTIME_DIR", runtime.path()}};
  Probe first(env, /*hold=*/true);
  // Waiting for the line makes sure the holder has decided before the next probe starts.
  EXPECT_EQ(first.Line(), "free");
  EXPECT_EQ(Probe(env).Line(), "taken");
  EXPECT_EQ(Probe(env).Line(), "taken");
  first.Finish();
  EXPECT_EQ(Probe(env).Line(), "free");

  struct stat info;
  // lstat does not follow links, so a link in place of the lock file would fail the check.
  ASSERT_EQ(lstat(runtime.File(LockName(SharedData())).c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The only test that takes the lock in this process: the lock stays for the life of it.
TEST(SingleInstanceTest, ThisProcessKeepsItsLockAndPassesItToNoChild) {
  testing::TempDir runtime;
  ScopedVariable variable("XDG_RUNTIME_DIR", runtime.path());
  EXPECT_FALSE(SingleInstance(SharedData()));
  EXPECT_FALSE(SingleInstance(SharedData()));  // asking again does not find itself
  // Takes over the changed XDG_RUNTIME_DIR, because a probe copies the current environment of this
  // process.
  EXPECT_EQ(Probe({}).Line(), "taken");

  // Close-on-exec, or a browser started by OpenURL would keep the lock after the agent exits.
  bool found = false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    fs::path target = fs::read_symlink(entry.path(), error);
    // Finds the lock's descriptor by the file its /proc link names; entries that cannot be read
    // are skipped.
    if (error || target != fs::path(runtime.File(LockName(SharedData())))) continue;
    found = true;
    int descriptor = std::stoi(entry.path().filename().string());
    EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_TRUE(found);
}

// The lock belongs to the data folder, whatever path names it: agents of other folders run.
TEST(SingleInstanceTest, OneAgentPerDataFolder) {
  testing::TempDir runtime;
  testing::TempDir data;
  Environment env = {{"XDG_RUNTIME_DIR", runtime.path()}};
  fs::create_directory(data.File("first"));
  fs::create_directory(data.File("second"));
  ASSERT_EQ(symlink(data.File("first").c_str(), data.File("link").c_str()), 0);
  Probe first(env, /*hold=*/true, data.File("first"));
  ASSERT_EQ(first.Line(), "free");
  struct Case {
    const char* what;
    std::string folder;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"the same folder", data.File("first"), "taken"},
      {"the same folder by another path", data.File("second/../first/"), "taken"},
      {"the same folder through a link", data.File("link"), "taken"},
      {"another folder", data.File("second"), "free"},
      {"a folder that does not exist", data.File("missing"), "free"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Probe(env, false, c.folder).Line(), c.seen) << c.what;
  }
  EXPECT_NE(InstanceName(data.File("first")), InstanceName(data.File("second")));
  EXPECT_EQ(InstanceName(data.File("missing")), "");
}

TEST(SingleInstanceTest, RefusesLockFoldersThatAreNotPrivate) {
  testing::TempDir root;
  auto folder = [&](const std::string& name, mode_t mode) {
    std::string path = root.File(name);
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    // mkdir masks its mode with the umask, which could turn 0770 into 0750; chmod sets the exact
    // bits.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  std::string real = folder("real", 0700);
  ASSERT_EQ(symlink(real.c_str(), root.File("link").c_str()), 0);
  std::string foreign = "/";  // not ours unless we are root
  // Root owns / itself, so as root the case needs a folder given to another user id.
  if (geteuid() == 0) {
    foreign = folder("foreign", 0700);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  std::string linked_lock = folder("linked-lock", 0700);
  WriteFile(root.File("victim"), "keep");
  // A link waits under the lock's own name; writing through it would change victim, whose text is
  // checked at the end.
  ASSERT_EQ(
      symlink(root.File("victim").c_str(), (linked_lock + "/" + LockName(SharedData())).c_str()),
      0);
  WriteFile(root.File("file"), "");

  const std::pair<const char*, std::string> kCases[] = {
      {"symbolic link to a folder", root.File("link")},
      {"writable by the group", folder("group", 0770)},
      {"writable by everyone", folder("sticky", 01777)},
      {"owned by another user", foreign},
      {"lock file is a symbolic link", linked_lock},
      {"a plain file", root.File("file")},
      {"missing", root.File("missing")},
  };
  for (const auto& [name, path] : kCases) {
    SCOPED_TRACE(name);
    Environment env = {{"XDG_RUNTIME_DIR", path}};
    // The holder stays alive while the second probe asks, so a lock taken in the refused folder
    // would make the second say taken.
    Probe holder(env, /*hold=*/true);
    EXPECT_EQ(holder.Line(), "free");
    EXPECT_EQ(Probe(env).Line(), "free") << "a lock was taken in a refused folder";
  }
  EXPECT_FALSE(fs::exists(real + "/" + LockName(SharedData())));
  EXPECT_EQ(ReadFile(root.File("victim")), "keep");
}

TEST(SingleInstanceTest, WithoutARuntimeFolderUsesAPrivateOneInTmp) {
  std::string fallback = "/tmp/wayfern-" + std::to_string(geteuid());
  for (std::optional<std::string> runtime :
       {std::optional<std::string>(), std::optional(std::string())}) {
    // The temporary probe is waited for at the end of this statement, so the folder and the lock
    // file can be checked right after.
    Probe(Environment{{"XDG_RUNTIME_DIR", runtime}}).Line();
    struct stat info;
    ASSERT_EQ(lstat(fallback.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_TRUE(fs::exists(fallback + "/" + LockName(SharedData())));
  }
  fs::remove(fallback + "/" + LockName(SharedData()));  // each run has a folder of its own
}

TEST(ShellTest, ExecutablePathIsThisProgram) {
  std::string path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(fs::path(path).is_absolute());
  EXPECT_TRUE(fs::equivalent(path, SHELL_TEST));
}

TEST(ShellTest, ComputerNameIsTheHostName) {
  std::string expected = ReadFile("/proc/sys/kernel/hostname");
  if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_FALSE(ComputerName().empty());
  EXPECT_EQ(ComputerName(), expected);
}

TEST(ShellTest, AbsolutePathJoinsTheCurrentFolder) {
  std::string current = fs::current_path().string();
  // The path is joined as text: sub/.. stays in the result, an absolute path is unchanged and an
  // empty one stays empty.
  const std::pair<std::string, std::string> kCases[] = {
      {"Office.WAYFERN", current + "/Office.WAYFERN"},
      {"sub/../setup.wayfern", current + "/sub/../setup.wayfern"},
      {"/etc/setup.wayfern", "/etc/setup.wayfern"},
      {"", ""},
  };
  for (const auto& [path, absolute] : kCases) {
    EXPECT_EQ(AbsolutePath(path), absolute) << path;
  }
}

TEST(ShellTest, AbsolutePathLeavesThePathWhenTheCurrentFolderIsGone) {
  testing::TempDir dir;
  fs::path before = fs::current_path();
  std::string gone = dir.File("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  std::string result = AbsolutePath("setup.wayfern");
  fs::current_path(before);
  EXPECT_EQ(result, "setup.wayfern");
}

// A stand-in for xdg-open that records each argument in a file of its own and its signal state.
class FakeXdgOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string script = bin_.File("xdg-open");
    // Arguments go into files 0, 1 and so on of a temporary folder that is renamed last, so a
    // record that exists is complete.
    WriteFile(script,
              "#!/bin/sh\n"
              "out=\"$0.record\"\n"
              "mkdir \"$out.tmp\" || exit 1\n"
              "i=0\n"
              "for a in \"$@\"; do printf '%s' \"$a\" > \"$out.tmp/$i\"; i=$((i+1)); done\n"
              // Builtins only: while the shell waits for a child it blocks every signal itself.
              "while IFS= read -r line; do case $line in Sig*) echo \"$line\";; esac; done"
              " < /proc/$$/status > \"$out.tmp/signals\"\n"
              "mv \"$out.tmp\" \"$out\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const char* old = std::getenv("PATH");
    // The old PATH stays behind the fake's folder because the script needs mkdir and mv.
    path_.emplace("PATH", bin_.path() + ":" + (old ? old : "/usr/bin:/bin"));
  }

  // The arguments the fake received, waiting (at most a few seconds) for it to finish.
  std::optional<std::vector<std::string>> Recorded() {
    std::string record = bin_.File("xdg-open.record");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!fs::exists(record)) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::string> arguments;
    for (int i = 0; fs::exists(record + "/" + std::to_string(i)); ++i) {
      arguments.push_back(ReadFile(record + "/" + std::to_string(i)));
    }
    signals_ = ReadFile(record + "/signals");
    // Clears the way for the next call in the same test; mv would put the new folder inside an old
    // record.
    fs::remove_all(record);
    return arguments;
  }

  std::uint64_t SignalField(const std::string& name) {
    std::istringstream lines(signals_);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind(name + ":", 0) == 0)
        return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    }
    ADD_FAILURE() << name << " missing in " << signals_;
    return 0;
  }

  testing::TempDir bin_;
  std::optional<ScopedVariable> path_;
  std::string signals_;
};

// Zombie children of this process, looked up in /proc.
int Zombies() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path().string() + "/stat");
    // The program name in parentheses may itself hold spaces or parentheses, so the fields are
    // counted from the last closing one: in 12 (a b) Z 7 the state is Z and the parent 7.
    std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == getpid() && state == 'Z') ++count;
  }
  return count;
}

TEST_F(FakeXdgOpen, TheURLIsOneArgumentAndNoShellReadsIt) {
  std::string marker = bin_.File("marker");
  // Each of the URLs with touch would create marker if a shell read it; the last one holds spaces,
  // % codes and a * that must not be split or expanded.
  const std::string kUrls[] = {
      "http://127.0.0.1:50505/?token=abc&page=1",
      "http://x/;touch " + marker,
      "http://x/$(touch " + marker + ")",
      "http://x/`touch " + marker + "`",
      "http://x/' ; touch " + marker + " ; '",
      "http://x/\" ; touch " + marker + " ; \"",
      "http://x/|touch " + marker,
      "http://x/\ntouch " + marker,
      "http://x/ two words %s %n *",
  };
  for (const std::string& url : kUrls) {
    SCOPED_TRACE(url);
    OpenURL(url);
    auto arguments = Recorded();
    ASSERT_TRUE(arguments) << "the fake xdg-open did not run";
    EXPECT_EQ(*arguments, std::vector<std::string>{url});
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(FakeXdgOpen, TheChildStartsWithACleanSignalStateAndIsReaped) {
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  // Blocked and ignored signals are both inherited across exec, so without a reset the child would
  // start with SIGTERM and SIGINT blocked and SIGPIPE ignored.
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  struct sigaction ignore = {}, old_pipe = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);

  OpenURL("http://127.0.0.1/");
  auto arguments = Recorded();

  // Restored before the first ASSERT, which on failure would leave the function with the changed
  // state in place.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(arguments);
  EXPECT_EQ(SignalField("SigBlk"), 0u);
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so bit 12.
  EXPECT_EQ(SignalField("SigIgn") & (1u << (SIGPIPE - 1)), 0u);

  // The child may still be ending when its record appears, so reaping gets up to three seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (Zombies() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Zombies(), 0);
}

TEST(OpenURLTest, AMissingXdgOpenIsHarmless) {
  testing::TempDir empty;
  ScopedVariable path("PATH", empty.path());
  OpenURL("http://127.0.0.1/");
}

}  // namespace
}  // namespace wayfern::platform
