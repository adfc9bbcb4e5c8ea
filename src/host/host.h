// The host core: owner of the settings, the secrets, the identity, the signalling client and the
// one current viewer session. All of that state belongs to the event loop; other threads post
// work with Do (no answer) or Call (wait for it).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/identity.h"
#include "proto/signal.h"
#include "store/store.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/json.h"
#include "util/queue.h"
#include "util/result.h"

namespace wayfern::host {

class Host;

// One admission attempt that got a challenge.
struct Pending {
  std::string viewerID;
  util::Bytes pub;
  std::string name;
  util::Bytes nonce;
  util::MonoTime at;
  std::set<std::string> caps;
};

struct BadTries {
  std::int64_t n = 0;
  util::MonoTime at;
};

// The snapshot of visible state, built on the event loop.
struct Status {
  std::string Version;
  std::string ID;
  std::string Name;
  std::string Server;
  std::string State;
  std::string StateDetail;
  bool Configured = false;
  bool AllowControl = false;
  bool Unattended = false;
  bool HasPassword = false;
  std::string CmdKey;
  std::vector<store::Paired> Paired;
  std::string Viewer;
  std::string Path;
  std::string Video;
  std::string Error;
  bool SignedIn = false;
  std::string Email;
  std::string Account;

  // Members in the order above; "paired" is always a list.
  util::OrderedJson ToJson() const;
};

// The media session as the host sees it. The real one streams over WebRTC; tests fill the
// factory with a recording double.
class Session {
 public:
  virtual ~Session() = default;
  virtual const std::string& Sid() const = 0;
  virtual const std::string& ViewerID() const = 0;
  virtual const std::string& ViewerName() const = 0;
  virtual std::string Path() const = 0;
  virtual std::string Video() const = 0;
  // Stops the session's threads and media; may take up to 3 seconds.
  virtual void stop() = 0;
  // The 100 ms tick, on the event loop.
  virtual void tick(Host& host) = 0;
  virtual void AddCandidate(const util::Json& message) = 0;
  virtual util::Status AcceptAnswer(const std::string& sdp) = 0;
  virtual void SetCmdIsWin(bool cmdIsWin) = 0;
};

using SessionFactory = std::function<util::Result<std::unique_ptr<Session>>(
    Host& host, const Pending& pending, const std::string& sid)>;
using SignalFactory =
    std::function<std::unique_ptr<proto::Signal>(const proto::Identity& identity, util::Logf logf)>;

struct Options {
  // Required: the signalling client to use (the real one in the agent, a double in tests).
  SignalFactory makeSignal;
  // Creates the media session of an admitted viewer; without one, admission answers "host-error".
  SessionFactory startSession;
  util::Clock* clock = nullptr;               // SystemClock() when null
  std::function<std::string()> computerName;  // platform::ComputerName when empty
};

// Result of one account-API request: status 0 when no answer arrived.
struct PostResult {
  int status = 0;
  util::Json body = util::Json::object();
  std::optional<std::int64_t> date;  // the server's "Date", seconds since 1970
};

class Host {
 public:
  static util::Result<std::unique_ptr<Host>> New(std::shared_ptr<store::Store> store,
                                                 util::Logf logf, Options options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Runs the event loop on the calling thread until StopLoop (the agent never stops it).
  void Run();
  void StopLoop();
  void Do(std::function<void()> work);
  // Runs work on the loop and waits for it; must not be called from the loop itself.
  void Call(std::function<void()> work);

  // --- On the event loop ---
  bool Configured() const;
  void connect();
  // Writes settings and secrets, logging each failure; true only when both were written.
  bool save();
  void changed();
  host::Status Status() const;
  void AddChangeHook(std::function<void()> hook);

  void SetAllowControl(bool on);
  void SetName(const std::string& name);
  void SetCmdKey(const std::string& key);
  void SetPassword(const std::string& password);
  void ClearPassword();
  void Unpair(const std::string& id);
  void Disconnect();

  // From a thread other than the loop: ends the session and gives the goodbye time to leave.
  void Shutdown();

  // --- Accounts (other threads) ---
  // Gives (code, message); an empty message is success.
  std::pair<std::string, std::string> SignIn(const std::string& email, const std::string& password,
                                             const std::string& newPassword);
  void SignOut();
  // On the loop: the account-API address of an action, or nullopt for an invalid server.
  std::optional<std::string> apiURL(const std::string& action) const;

  // --- Self test (another thread; blocks it for up to a minute) ---
  // The report's lines joined by line feeds, each line also logged.
  std::string SelfTest();

  // --- Setup files (on the loop) ---
  // The import takes effect even when it cannot be saved; a setup file is deleted only once
  // its contents are saved, since it may then be the only copy of the access key.
  util::Status ImportSetup(std::string_view data);
  util::Status ImportSetupFile(const std::string& path);

  // --- Admission (on the loop) ---
  void handle(const std::string& from, const util::Bytes& pub, const util::Json& body);
  bool isPaired(const std::string& id, const util::Bytes& pub) const;
  bool lockedOut(const std::string& id);
  void askApproval(const Pending& pending, const std::string& sid, bool paired);
  void pair(const Pending& pending);
  void accept(const Pending& pending, const std::string& sid);
  // `reason` is for the log. The viewer gets "bye", or with `viewerReason` a "reject" with that
  // reason, which viewers show and older ones still take as the end of the session.
  void endSession(const std::string& reason, const std::string& viewerReason = "");

  // Read access for the session, the settings server and tests (on the loop).
  const store::Settings& Settings() const { return settings_; }
  const store::Secrets& Secrets() const { return secrets_; }
  const proto::Identity& Identity() const { return identity_; }
  proto::Signal& Signal() { return *signal_; }
  const util::Logf& Logf() const { return logf_; }
  util::Clock& Clock() const { return *clock_; }
  store::Store& Store() { return *store_; }
  Session* CurrentSession() { return session_.get(); }
  bool OnLoop() const { return std::this_thread::get_id() == loopThread_; }

 private:
  Host(std::shared_ptr<store::Store> store, util::Logf logf, Options options);

  void onState(proto::State state, const std::string& detail);
  void forgetSignIn();
  // ImportSetup, giving whether the result was saved.
  util::Result<bool> applySetup(std::string_view data);
  void keepAwake(bool system, bool display);
  // Admission steps.
  void onConnect(const std::string& from, const util::Bytes& pub, const util::Json& body,
                 const std::string& sid);
  void onAuth(const std::string& from, const util::Json& body, const std::string& sid);
  void onPromptAnswer(const std::string& sid, const std::string& viewerID, bool yes);
  void reject(const std::string& to, const std::string& sid, const std::string& reason);
  // Accounts: the request step, on the caller's thread.
  PostResult post(const std::string& address, const util::Json& body);

  std::shared_ptr<store::Store> store_;
  store::Settings settings_;
  store::Secrets secrets_;
  proto::Identity identity_;
  std::unique_ptr<proto::Signal> signal_;
  util::Logf logf_;
  Options options_;
  util::Clock* clock_;

  util::BoundedQueue<std::function<void()>> events_{256};
  std::atomic<bool> tickDue_{false};
  util::StopSignal loopStop_;
  std::thread ticker_;
  std::atomic<std::thread::id> loopThread_;

  proto::State state_ = proto::State::Offline;
  std::string stateDetail_;
  // By viewer id and session id: a session id is the viewer's choice, so another device's
  // messages under the same one must not reach this attempt.
  std::map<std::pair<std::string, std::string>, Pending> pending_;
  std::unique_ptr<Session> session_;
  bool answered_ = false;  // the current session has applied its viewer's answer
  std::map<std::string, BadTries> bad_;
  bool prompting_ = false;
  std::string lastError_;
  std::vector<std::function<void()>> onChange_;
  // The nonce of the attempt whose prompt is on screen: the answer applies to that attempt only,
  // not to a newer one under the same session id whose code was never shown.
  util::Bytes promptNonce_;
  // The approval prompt's thread. Declared last, so it is joined before anything it posts to
  // goes away.
  std::jthread promptThread_;
};

}  // namespace wayfern::host
