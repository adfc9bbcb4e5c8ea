/*
 * Starts wayfern-server with fork and execv, learns its port from its log, and runs the same
 * binary again for admin commands. Start writes the configuration, notes where the log ends,
 * forks, and polls the text after that point for the listening line. The port found there is kept
 * in port_, so later starts and url() use it. Admin commands share only the database file with the
 * running server; RunAdmin collects their output, and the account and key methods shape it into a
 * status, a last line or a key read from a setup file.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace wayfern::testing {
namespace {

constexpr std::string_view kListening = "server: listening on ";

// Gives the bytes from offset from to the end. A file that can't be opened gives an empty string,
// so callers can poll a log that does not exist yet.
std::string ReadFile(const std::string& path, off_t from = 0) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(from);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the end of the text, where the reason for a failure usually stands: of 2500 bytes, the
// last 2000 remain.
std::string Tail(const std::string& text, std::size_t count = 2000) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

// Opening at the end makes tellg the size. A missing file counts as 0, as before the first start.
off_t FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<off_t>(in.tellg()) : 0;
}

// The pointers lead into the strings of args, so args must outlive the result and stay unchanged.
// execv needs the null pointer at the end.
std::vector<char*> ArgumentVector(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// Waits for the child; true when it ended within the time.
bool WaitForExit(pid_t pid, std::chrono::milliseconds limit, int* status) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    pid_t done = waitpid(pid, status, WNOHANG);
    // An error from waitpid also counts as ended, since there is no child left to wait for; status
    // is then not filled in.
    if (done == pid || done < 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// The paths are built from dir_, which works because dir_ is declared before them in the class and
// so is constructed first.
ServerProcess::ServerProcess(ServerOptions options)
    : options_(std::move(options)),
      database_(dir_.File("server.db")),
      config_(dir_.File("server.json")),
      log_(dir_.File("server.log")) {}

ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  // No grace period here, unlike Stop. The waitpid after it reaps the child, and both happen
  // before dir_ is destroyed with the files the server has open.
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string ServerProcess::BinaryPath() {
  const char* build = std::getenv("WAYFERN_BUILD_DIR");
  // An empty variable is treated like an unset one and gives "./wayfern-server".
  return std::string(build && *build ? build : ".") + "/wayfern-server";
}

std::string ServerProcess::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

std::string ServerProcess::httpBase() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ServerProcess::Log() const { return ReadFile(log_); }

util::Status ServerProcess::WriteConfig() {
  // With exceptions turned off, bad JSON gives a discarded value, which the checks below turn into
  // an error status.
  auto ice = nlohmann::json::parse(options_.ice, nullptr, false);
  auto extra = nlohmann::json::parse(options_.extraConfig, nullptr, false);
  if (ice.is_discarded() || !ice.is_array()) return util::Error{"options.ice is not a JSON list."};
  if (extra.is_discarded() || !extra.is_object()) {
    return util::Error{"options.extraConfig is not a JSON object."};
  }
  nlohmann::json config = {
      {"address", "127.0.0.1"}, {"port", port_}, {"database", database_}, {"ice", ice}};
  // Members of extraConfig win over those above. The merge is one level deep: an object given
  // under an existing name replaces the old value whole.
  config.update(extra);
  std::ofstream out(config_, std::ios::trunc);
  out << config.dump(2) << "\n";
  if (!out) return util::Error{"Could not write " + config_ + "."};
  return util::Ok();
}

util::Status ServerProcess::Start() {
  if (pid_ > 0) return util::Ok();
  if (auto written = WriteConfig(); !written) return written;
  // The log is appended to across restarts. Without this offset, the listening line of an earlier
  // run would be taken for the new one.
  off_t logStart = FileSize(log_);
  std::vector<std::string> args = {BinaryPath(), "serve", "--config", config_};
  pid_t pid = fork();
  if (pid < 0) return util::Error{"fork failed."};
  if (pid == 0) {
    int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    auto argv = ArgumentVector(args);
    execv(argv[0], argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and stream buffers copied from
    // the parent; the parent then sees a child that ended at start.
    _exit(127);
  }
  pid_ = pid;
  return WaitUntilListening(logStart);
}

util::Status ServerProcess::WaitUntilListening(off_t logStart) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadFile(log_, logStart);
    if (auto at = text.find(kListening); at != std::string::npos) {
      std::string rest = text.substr(at + kListening.size());
      auto end = rest.find_first_of("\r\n");
      auto colon = rest.rfind(':', end);
      if (end != std::string::npos && colon != std::string::npos) {
        port_ = std::atoi(rest.substr(colon + 1, end - colon - 1).c_str());
        // The file still holds the port from before the start, 0 on the first one, so it is
        // written again with the port now in use.
        if (port_ > 0) return WriteConfig();
      }
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped, so its pid may soon belong to another process; clearing it keeps Stop
      // and the destructor from signalling that one.
      pid_ = -1;
      return util::Error{"wayfern-server (" + BinaryPath() + ") ended at start:\n" + Tail(text)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return util::Error{"wayfern-server did not start listening within 10 seconds:\n" +
                     Tail(ReadFile(log_, logStart))};
}

void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  int status = 0;
  kill(pid_, SIGTERM);
  if (!WaitForExit(pid_, std::chrono::seconds(5), &status)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // port_ is left as it is, so the next Start asks for the same port.
  pid_ = -1;
}

util::Status ServerProcess::Restart() {
  Stop();
  return Start();
}

util::Result<std::string> ServerProcess::RunAdmin(const std::vector<std::string>& arguments) const {
  std::vector<std::string> args = {BinaryPath()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::string errors = dir_.File("admin.err");
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return util::Error{"pipe failed."};
  pid_t pid = fork();
  if (pid < 0) return util::Error{"fork failed."};
  if (pid == 0) {
    // Errors go to a file rather than a second pipe, so the child can't block on one stream while
    // the parent reads the other. Truncating keeps the messages of earlier commands out.
    int error = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(pipeEnds[1], STDOUT_FILENO);
    dup2(error, STDERR_FILENO);
    close(pipeEnds[0]);
    auto argv = ArgumentVector(args);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent holds a write end, read would never report the end of the output.
  close(pipeEnds[1]);
  std::string output;
  char buffer[4096];
  ssize_t count;
  while ((count = read(pipeEnds[0], buffer, sizeof buffer)) > 0) output.append(buffer, count);
  close(pipeEnds[0]);
  int status = 0;
  // Waiting comes after reading: a child with more output than the pipe holds would otherwise
  // block in write and never exit.
  waitpid(pid, &status, 0);
  // Death by a signal fails as well, and so does the 127 of a binary that could not be run.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return util::Error{"wayfern-server " + (arguments.empty() ? "" : arguments[0]) +
                       " failed: " + ReadFile(errors)};
  }
  return output;
}

namespace {

// The admin commands print their result as the last line of standard output.
util::Result<std::string> LastLine(util::Result<std::string> output) {
  if (!output) return output;
  std::string text = *output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // With the line ends trimmed, "created\nabc\n" has its last newline at 7, so the text from 8 on,
  // "abc", is the result. A single line is given whole.
  auto at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

util::Status Done(const util::Result<std::string>& output) {
  if (!output) return output.error();
  return util::Ok();
}

}  // namespace

util::Result<std::string> ServerProcess::CreateAccount(const std::string& email,
                                                       const std::string& name) {
  return LastLine(
      RunAdmin({"create-account", "--db", database_, "--email", email, "--name", name}));
}

util::Result<std::string> ServerProcess::ResetPassword(const std::string& email) {
  return LastLine(RunAdmin({"reset-password", "--db", database_, "--email", email}));
}

util::Status ServerProcess::SuspendAccount(const std::string& email) {
  return Done(RunAdmin({"suspend-account", "--db", database_, "--email", email}));
}

util::Status ServerProcess::ResumeAccount(const std::string& email) {
  return Done(RunAdmin({"resume-account", "--db", database_, "--email", email}));
}

util::Result<std::string> ServerProcess::CreateAccessKey(const std::string& accountEmail) {
  // Shared by all ServerProcess objects in the process. The file only carries the key from the
  // command to this method and is removed even when the command failed.
  static int counter = 0;
  std::string path = dir_.File("key-" + std::to_string(++counter) + ".wayfern");
  auto key = CreateSetupFile(path, accountEmail);
  std::remove(path.c_str());
  return key;
}

util::Result<std::string> ServerProcess::CreateSetupFile(const std::string& path,
                                                         const std::string& accountEmail) {
  std::vector<std::string> args = {
      "create-access-key", "--db", database_, "--server", url(), "--out", path};
  if (!accountEmail.empty()) {
    args.push_back("--account");
    args.push_back(accountEmail);
  }
  if (auto ran = RunAdmin(args); !ran) return ran.error();
  auto setup = nlohmann::json::parse(ReadFile(path), nullptr, false);
  // The order matters: the lookup by name is valid only on an object. A missing member comes back
  // as null, which is no string. A file that wasn't written reads as empty text and is already
  // discarded.
  if (setup.is_discarded() || !setup.is_object() || !setup["accessKey"].is_string()) {
    return util::Error{"create-access-key wrote no setup file at " + path + "."};
  }
  return setup["accessKey"].get<std::string>();
}

}  // namespace wayfern::testing
