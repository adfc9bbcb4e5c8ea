#include "app/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace wayfern::app {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Points standard error at a file for the lifetime of the object.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& path) : path_(path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { Restore(); }
  std::string Text() { return ReadWholeFile(path_); }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class LogTest : public ::testing::Test {
 protected:
  // Lets the file go.
  void TearDown() override { EXPECT_FALSE(openLog(dir_.File("missing/none.log")).ok()); }

  testing::TempDir dir_;
};

// "[MM-DD HH:MM:SS.mmm] " in front of the message.
bool HasStamp(const std::string& line) {
  const std::string_view layout = "[dd-dd dd:dd:dd.ddd] ";
  if (line.size() < layout.size()) return false;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    bool fits = layout[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == layout[i];
    if (!fits) return false;
  }
  return true;
}

// A local time on the given day; month counts from 1.
std::tm LocalTime(int month, int day, int hour, int minute, int second) {
  std::tm time{};
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

TEST(FormatLogLine, MonthDayTimeAndMilliseconds) {
  EXPECT_EQ(FormatLogLine(LocalTime(1, 3, 8, 7, 6), 5, "app: started"),
            "[01-03 08:07:06.005] app: started\n");

  std::tm december = LocalTime(12, 21, 21, 5, 3);
  EXPECT_EQ(FormatLogLine(december, 42, ""), "[12-21 21:05:03.042] \n");
  EXPECT_EQ(FormatLogLine(december, 999, "100%"), "[12-21 21:05:03.999] 100%\n");
}

TEST_F(LogTest, LinesGoToStderrAndFileWithTheFormatFilledIn) {
  CapturedStderr err(dir_.File("stderr"));
  ASSERT_TRUE(openLog(dir_.File("Wayfern.log")).ok());
  logf("app: Wayfern for %s %s, device id %v", "Linux", "0.2.0", "0123456789abcdef");
  LogSink()("host: %q refused %d times", "viewer \"x\"", 3);
  err.Restore();

  std::string file = ReadWholeFile(dir_.File("Wayfern.log"));
  EXPECT_EQ(file, err.Text());
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(HasStamp(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].substr(21), "app: Wayfern for Linux 0.2.0, device id 0123456789abcdef");
  EXPECT_EQ(lines[1].substr(21), "host: \"viewer \\\"x\\\"\" refused 3 times");

  struct stat info;
  ASSERT_EQ(::stat(dir_.File("Wayfern.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LogTest, RotatesOnlyAboveTheLimit) {
  struct Case {
    std::size_t size;
    bool rotated;
  };
  for (Case c : {Case{5000000, false}, Case{5000001, true}}) {
    SCOPED_TRACE(c.size);
    std::string path = dir_.File("Wayfern.log");
    fs::remove(path);
    { std::ofstream(path + ".old") << "older generation"; }
    { std::ofstream(path, std::ios::binary) << std::string(c.size, 'x'); }

    CapturedStderr err(dir_.File("stderr"));
    ASSERT_TRUE(openLog(path).ok());
    logf("app: started");
    err.Restore();

    if (c.rotated) {
      EXPECT_EQ(fs::file_size(path + ".old"), c.size);
      EXPECT_EQ(Lines(ReadWholeFile(path)).size(), 1u);
      EXPECT_EQ(ReadWholeFile(path).substr(21), "app: started\n");
    } else {
      EXPECT_EQ(ReadWholeFile(path + ".old"), "older generation");
      EXPECT_EQ(fs::file_size(path), c.size + err.Text().size());
    }
  }
}

TEST_F(LogTest, UnopenableLogWritesToStderrOnly) {
  CapturedStderr err(dir_.File("stderr"));
  util::Status opened = openLog(dir_.File("no-such-folder/Wayfern.log"));
  logf("app: still %s", "running");
  err.Restore();
  EXPECT_EQ(err.Text().substr(21), "app: still running\n");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text, "The log file " + dir_.File("no-such-folder/Wayfern.log") +
                                     " could not be opened: no such file or directory.");
  EXPECT_FALSE(fs::exists(dir_.File("no-such-folder")));
}

TEST_F(LogTest, ReadOnlyFolderWritesToStderrOnly) {
  // Root may write anywhere, so the check runs in a child that gives up root first.
  std::string folder = dir_.File("readonly");
  fs::create_directory(folder);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0555);
  std::string errPath = dir_.File("stderr");
  { std::ofstream(errPath) << ""; }
  ::chmod(errPath.c_str(), 0666);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    int fd = ::open(errPath.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) ::_exit(3);
    ::dup2(fd, STDERR_FILENO);
    util::Status opened = openLog(folder + "/Wayfern.log");
    logf("app: read-only folder");
    ::_exit(!opened.ok() && opened.error().text.ends_with(": permission denied.") ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir_.path().c_str(), 0700);
  ::chmod(folder.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadWholeFile(errPath).substr(21), "app: read-only folder\n");
  EXPECT_FALSE(fs::exists(folder + "/Wayfern.log"));
}

TEST_F(LogTest, ConcurrentLinesNeverInterleaveAndKeepOneOrder) {
  CapturedStderr err(dir_.File("stderr"));
  ASSERT_TRUE(openLog(dir_.File("Wayfern.log")).ok());
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long lines of different lengths make a torn write visible.
      std::string payload(static_cast<std::size_t>(500 + t * 700), static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logf("host: thread %d line %d %s", t, i, payload);
    });
  }
  for (auto& thread : threads) thread.join();
  err.Restore();

  std::string file = ReadWholeFile(dir_.File("Wayfern.log"));
  EXPECT_EQ(file, err.Text()) << "both outputs must hold the same lines in the same order";
  std::map<int, int> next;
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    ASSERT_TRUE(HasStamp(line)) << line.substr(0, 80);
    std::istringstream fields(line.substr(21));
    std::string area, threadWord, lineWord, payload;
    int thread = -1, number = -1;
    fields >> area >> threadWord >> thread >> lineWord >> number >> payload;
    ASSERT_EQ(area + threadWord + lineWord, "host:threadline") << line.substr(0, 80);
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line.substr(0, 80);
    ASSERT_EQ(number, next[thread]++);
    ASSERT_EQ(payload, std::string(static_cast<std::size_t>(500 + thread * 700),
                                   static_cast<char>('a' + thread)));
    ASSERT_TRUE(fields.eof() || (fields >> std::ws).eof()) << line.substr(0, 80);
  }
}

}  // namespace
}  // namespace wayfern::app
