#include "host/host.h"

#include <algorithm>
#include <future>

#include "platform/desktop.h"
#include "platform/shell.h"
#include "proto/labels.h"
#include "util/encoding.h"
#include "util/text.h"

namespace wayfern::host {
namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(100);
constexpr int kPasswordIterations = 200000;
constexpr std::size_t kMaxNameBytes = 64;

}  // namespace

util::OrderedJson Status::ToJson() const {
  util::OrderedJson paired = util::OrderedJson::array();
  for (const auto& entry : Paired) {
    paired.push_back({{"id", entry.ID},
                      {"pub", entry.Pub},
                      {"name", entry.Name},
                      {"added", util::FormatRfc3339(entry.Added)}});
  }
  return {{"version", Version},
          {"id", ID},
          {"name", Name},
          {"server", Server},
          {"state", State},
          {"stateDetail", StateDetail},
          {"configured", Configured},
          {"allowControl", AllowControl},
          {"unattended", Unattended},
          {"hasPassword", HasPassword},
          {"cmdKey", CmdKey},
          {"paired", paired},
          {"viewer", Viewer},
          {"path", Path},
          {"video", Video},
          {"error", Error},
          {"signedIn", SignedIn},
          {"email", Email},
          {"account", Account}};
}

Host::Host(std::shared_ptr<store::Store> store, util::Logf logf, Options options)
    : store_(std::move(store)),
      logf_(std::move(logf)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &util::SystemClock()) {}

Host::~Host() {
  StopLoop();
  // The client's threads post into the queue: close it first (posts then fail instead of
  // blocking), and stop the client before the queue goes away.
  events_.Close();
  signal_.reset();
  if (ticker_.joinable()) ticker_.join();
}

util::Result<std::unique_ptr<Host>> Host::New(std::shared_ptr<store::Store> store, util::Logf logf,
                                              Options options) {
  std::unique_ptr<Host> host(new Host(std::move(store), std::move(logf), std::move(options)));
  host->store_->SetLog(host->logf_);
  host->settings_ = host->store_->LoadSettings();
  host->secrets_ = host->store_->LoadSecrets();

  if (auto identity = proto::IdentityFromSeed(host->secrets_.Identity)) {
    host->identity_ = *identity;
  } else {
    auto fresh = proto::NewIdentity();
    if (!fresh) return fresh.error();
    host->identity_ = *fresh;
    host->secrets_.Identity = host->identity_.Seed();
    if (auto saved = host->store_->SaveSecrets(host->secrets_); !saved) {
      return util::MakeError("could not save this computer's identity: " + saved.error().text);
    }
  }

  if (host->settings_.DeviceName.empty()) {
    host->settings_.DeviceName =
        host->options_.computerName ? host->options_.computerName() : platform::ComputerName();
  }

  if (!host->options_.makeSignal) return util::MakeError("no signalling client was given");
  host->signal_ = host->options_.makeSignal(host->identity_, host->logf_);
  Host* self = host.get();
  host->signal_->OnState([self](proto::State state, std::string detail) {
    self->Do([self, state, detail = std::move(detail)] { self->onState(state, detail); });
  });
  host->signal_->OnMessage([self](std::string from, util::Bytes pub, const util::Json& body) {
    self->Do([self, from = std::move(from), pub = std::move(pub), body] {
      self->handle(from, pub, body);
    });
  });
  return host;
}

void Host::Run() {
  loopThread_ = std::this_thread::get_id();
  logf_("app: Wayfern for %s %s, device id %s", platform::PlatformName(), proto::kVersion,
        identity_.ID());
  signal_->SetHost(settings_.AllowControl);
  keepAwake(settings_.AllowControl, false);
  connect();

  ticker_ = std::thread([this] {
    while (clock_->SleepFor(kTickPeriod, &loopStop_)) {
      tickDue_ = true;
      events_.Wake();
    }
  });

  while (!loopStop_.Fired()) {
    std::optional<std::function<void()>> work = events_.Pop();
    if (work) {
      (*work)();
      continue;
    }
    if (tickDue_.exchange(false) && session_) session_->tick(*this);
  }
  // Whatever is still queued runs, so no poster waits for ever.
  while (auto work = events_.TryPop()) (*work)();
}

void Host::StopLoop() {
  loopStop_.Fire();
  events_.Wake();
}

void Host::Do(std::function<void()> work) { events_.Push(std::move(work)); }

void Host::Call(std::function<void()> work) {
  if (OnLoop()) {
    // Waiting for ourselves would never end; it is a programming error.
    logf_("host: Call used from the event loop");
    std::abort();
  }
  std::promise<void> done;
  auto finished = done.get_future();
  if (!events_.Push([&] {
        work();
        done.set_value();
      })) {
    return;
  }
  finished.wait();
}

bool Host::Configured() const {
  return proto::ValidateServer(settings_.ServerURL).has_value() &&
         (!settings_.SignedInEmail.empty() || secrets_.AccessKey.size() >= 16);
}

void Host::connect() {
  signal_->Stop();
  auto url = proto::ValidateServer(settings_.ServerURL);
  if (!url) {
    lastError_ = "The server address must start with wss://";
    return;
  }
  if (settings_.SignedInEmail.empty() && secrets_.AccessKey.size() < 16) {
    lastError_ = "Sign in to connect.";
    return;
  }
  lastError_.clear();
  signal_->Start(*url, secrets_.AccessKey, settings_.DeviceName);
}

bool Host::save() {
  bool ok = true;
  if (auto saved = store_->SaveSettings(settings_); !saved) {
    logf_("app: could not save settings: %v", saved.error());
    ok = false;
  }
  if (auto saved = store_->SaveSecrets(secrets_); !saved) {
    logf_("app: could not save secrets: %v", saved.error());
    ok = false;
  }
  return ok;
}

void Host::changed() {
  for (auto& hook : onChange_) hook();
}

void Host::AddChangeHook(std::function<void()> hook) { onChange_.push_back(std::move(hook)); }

host::Status Host::Status() const {
  host::Status status;
  status.Version = std::string(proto::kVersion);
  status.ID = identity_.ID();
  status.Name = settings_.DeviceName;
  status.Server = settings_.ServerURL;
  status.State = std::string(proto::StateName(state_));
  status.StateDetail = stateDetail_;
  status.Configured = Configured();
  status.AllowControl = settings_.AllowControl;
  status.HasPassword = !secrets_.UnattendedKey.empty();
  status.Unattended = settings_.Unattended && status.HasPassword;
  status.CmdKey = settings_.CmdKey;
  status.Paired = secrets_.Paired;
  if (session_) {
    status.Viewer = session_->ViewerName();
    status.Path = session_->Path();
    status.Video = session_->Video();
  }
  status.Error = lastError_;
  status.SignedIn = !settings_.SignedInEmail.empty();
  status.Email = settings_.SignedInEmail;
  status.Account = settings_.AccountName;
  return status;
}

void Host::onState(proto::State state, const std::string& detail) {
  state_ = state;
  stateDetail_ = detail;
  // The detail is the server's text: quoted, so that it cannot start a line of its own.
  if (detail.empty()) {
    logf_("server: %s", proto::StateName(state));
  } else {
    logf_("server: %s %q", proto::StateName(state), detail);
  }
  if (state == proto::State::Refused && detail == "not-signed-in" &&
      !settings_.SignedInEmail.empty()) {
    forgetSignIn();
    lastError_ = "This computer was removed from its account. Sign in again.";
    save();
  }
  if (state == proto::State::Online && !settings_.SignedInEmail.empty()) {
    std::string account = signal_->Account();
    if (!account.empty() && account != settings_.AccountName) {
      settings_.AccountName = account;
      save();
    }
  }
  changed();
}

void Host::forgetSignIn() {
  settings_.SignedInEmail.clear();
  settings_.AccountName.clear();
}

void Host::keepAwake(bool system, bool display) { platform::KeepAwake(system, display); }

void Host::SetAllowControl(bool on) {
  settings_.AllowControl = on;
  save();
  signal_->SetHost(on);
  keepAwake(on, session_ != nullptr);
  if (!on) endSession("control switched off");
  changed();
}

void Host::SetName(const std::string& name) {
  std::string trimmed(util::TrimSpace(name));
  if (trimmed.empty() || trimmed.size() > kMaxNameBytes || trimmed == settings_.DeviceName) return;
  settings_.DeviceName = trimmed;
  save();
  connect();
  changed();
}

void Host::SetCmdKey(const std::string& key) {
  settings_.CmdKey = key == "win" ? "win" : "ctrl";
  save();
  if (session_) session_->SetCmdIsWin(settings_.CmdKey == "win");
  changed();
}

void Host::SetPassword(const std::string& password) {
  auto salt = proto::RandomBytes(16);
  if (!salt) {
    // Without a random source nothing secret can be made; carrying on would be unsafe.
    logf_("app: the system's random source failed: %v", salt.error());
    std::abort();
  }
  secrets_.UnattendedSalt = *salt;
  secrets_.UnattendedKey =
      proto::Pbkdf2Sha256(password, secrets_.UnattendedSalt, kPasswordIterations, 32);
  settings_.Unattended = true;
  save();
  changed();
}

void Host::ClearPassword() {
  secrets_.UnattendedSalt.clear();
  secrets_.UnattendedKey.clear();
  settings_.Unattended = false;
  save();
  changed();
}

void Host::Unpair(const std::string& id) {
  std::erase_if(secrets_.Paired, [&](const store::Paired& entry) { return entry.ID == id; });
  save();
  if (session_ && session_->ViewerID() == id) endSession("unpaired");
  changed();
}

void Host::Disconnect() { endSession("ended at this computer"); }

void Host::Shutdown() {
  Call([this] { endSession("Wayfern quit"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

}  // namespace wayfern::host
