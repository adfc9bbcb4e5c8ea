// A second device with an identity of its own asks to be let in through the real signalling
// client and wayfern-server on loopback: first approved at the prompt, later admitted with the
// unattended password.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake/wf_fake.h"
#include "host/host.h"
#include "proto/client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "tests/host_admission/viewer_proof.h"
#include "util/encoding.h"

namespace wayfern::host {
namespace {

namespace fake = wayfern::fake;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kPassword = "river stones 42";

// What a media session would be asked to do; the offer and the media are not part of admission.
struct Started {
  std::string sid;
  std::string viewerID;
  std::string viewerName;
  std::set<std::string> caps;
};

class QuietSession final : public Session {
 public:
  QuietSession(std::string sid, std::string viewerID, std::string viewerName)
      : sid_(std::move(sid)), viewerID_(std::move(viewerID)), viewerName_(std::move(viewerName)) {}
  const std::string& Sid() const override { return sid_; }
  const std::string& ViewerID() const override { return viewerID_; }
  const std::string& ViewerName() const override { return viewerName_; }
  std::string Path() const override { return ""; }
  std::string Video() const override { return ""; }
  void stop() override {}
  void tick(Host&) override {}
  void AddCandidate(const util::Json&) override {}
  util::Status AcceptAnswer(const std::string&) override { return util::Ok(); }
  void SetCmdIsWin(bool) override {}

 private:
  std::string sid_;
  std::string viewerID_;
  std::string viewerName_;
};

// The viewer's end: its own signalling client and what arrives for it.
class TestViewer {
 public:
  TestViewer() : identity_(*proto::NewIdentity()), client_(identity_, util::Logf()) {
    client_.OnState([this](proto::State state, std::string) {
      std::lock_guard lock(mutex_);
      state_ = state;
      changed_.notify_all();
    });
    client_.OnMessage([this](std::string from, util::Bytes pub, const util::Json& body) {
      std::lock_guard lock(mutex_);
      inbox_.push_back({std::move(from), std::move(pub), body});
      changed_.notify_all();
    });
  }

  struct Received {
    std::string from;
    util::Bytes pub;
    util::Json body;
  };

  bool Start(const std::string& url, const std::string& accessKey) {
    auto parsed = proto::ValidateServer(url);
    if (!parsed) return false;
    client_.Start(*parsed, accessKey, "Test viewer");
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [&] { return state_ == proto::State::Online; });
  }

  void Send(const std::string& to, const util::Json& body) { client_.Send(to, body); }

  // The next message for this viewer, waiting up to 10 seconds.
  std::optional<Received> Next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, seconds(10), [&] { return !inbox_.empty(); })) return {};
    Received first = inbox_.front();
    inbox_.pop_front();
    return first;
  }

  const proto::Identity& identity() const { return identity_; }

 private:
  proto::Identity identity_;
  proto::Client client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Received> inbox_;
  proto::State state_ = proto::State::Offline;
};

class AdmissionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    auto started = server_.Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
    auto key = server_.CreateAccessKey();
    ASSERT_TRUE(key.ok()) << key.error().text;
    accessKey_ = *key;

    setenv("WAYFERN_KEY_FILE", folder_.File("key/secrets.key").c_str(), 1);
    std::string data = folder_.File("data");
    std::filesystem::create_directories(data);
    util::Json settings = {
        {"serverURL", server_.url()}, {"deviceName", "Office PC"}, {"allowControl", true}};
    std::ofstream(data + "/settings.json") << settings.dump();
    auto store = store::Store::OpenDir(data);
    ASSERT_TRUE(store.ok());
    store::Secrets secrets;
    secrets.AccessKey = accessKey_;
    ASSERT_TRUE((*store)->SaveSecrets(secrets).ok());

    Options options;
    options.computerName = [] { return std::string("test-pc"); };
    options.makeSignal = [](const proto::Identity& identity, util::Logf logf) {
      return std::make_unique<proto::Client>(identity, std::move(logf));
    };
    options.startSession = [this](
                               Host&, const Pending& pending,
                               const std::string& sid) -> util::Result<std::unique_ptr<Session>> {
      std::lock_guard lock(mutex_);
      started_.push_back({sid, pending.viewerID, pending.name, pending.caps});
      return std::unique_ptr<Session>(
          std::make_unique<QuietSession>(sid, pending.viewerID, pending.name));
    };
    auto created = Host::New(*store, util::Logf([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    }),
                             std::move(options));
    ASSERT_TRUE(created.ok()) << created.error().text;
    host_ = std::move(*created);
    loop_ = std::thread([this] { host_->Run(); });
    host_->Call([&] { hostID_ = host_->Identity().ID(); });
    ASSERT_TRUE(WaitFor([&] {
      std::string state;
      host_->Call([&] { state = host_->Status().State; });
      return state == "online";
    })) << "the host did not come online";
  }

  void TearDown() override {
    if (host_) {
      host_->StopLoop();
      loop_.join();
      host_.reset();
    }
  }

  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  std::size_t StartedCount() {
    std::lock_guard lock(mutex_);
    return started_.size();
  }

  testing::ServerProcess server_;
  testing::TempDir folder_;
  std::string accessKey_;
  std::unique_ptr<Host> host_;
  std::thread loop_;
  std::string hostID_;
  std::mutex mutex_;
  std::vector<Started> started_;
  std::vector<std::string> log_;
};

TEST_F(AdmissionEndToEnd, ApprovedAtThePromptThenAdmittedWithThePassword) {
  TestViewer viewer;
  ASSERT_TRUE(viewer.Start(server_.url(), accessKey_)) << server_.Log();

  // First visit: a stranger, so the person at the computer is asked.
  fake::SetAskAnswer(true);
  viewer.Send(hostID_,
              {{"t", "connect"}, {"sid", "visit-1"}, {"name", "Laptop"}, {"caps", {"audio"}}});
  auto challenge = viewer.Next();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->from, hostID_);
  EXPECT_EQ(proto::DeviceID(challenge->pub), hostID_);
  EXPECT_EQ(challenge->body["t"], "challenge");
  EXPECT_EQ(challenge->body["paired"], false);
  EXPECT_EQ(challenge->body["unattended"], false);
  EXPECT_EQ(challenge->body["name"], "Office PC");
  auto nonce = util::Base64Decode(util::JsonString(challenge->body, "nonce"));
  ASSERT_TRUE(nonce);
  ASSERT_EQ(nonce->size(), 24u);

  viewer.Send(hostID_, {{"t", "auth"}, {"sid", "visit-1"}});
  auto waiting = viewer.Next();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->body["t"], "waiting");
  ASSERT_TRUE(WaitFor([&] { return StartedCount() == 1; }));

  // The prompt showed the code the viewer computes on its side.
  std::string code = proto::PairingCode(viewer.identity().Pub(), challenge->pub, *nonce);
  ASSERT_EQ(fake::Asks().size(), 1u);
  EXPECT_THAT(fake::Asks()[0].message, ::testing::HasSubstr("Code:  " + code + "\n"));
  EXPECT_THAT(fake::Asks()[0].message, ::testing::StartsWith("Laptop (new device) wants"));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(started_[0].sid, "visit-1");
    EXPECT_EQ(started_[0].viewerID, viewer.identity().ID());
    EXPECT_THAT(started_[0].caps, ::testing::ElementsAre("audio"));
  }
  viewer.Send(hostID_, {{"t", "bye"}, {"sid", "visit-1"}});
  auto bye = viewer.Next();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->body, (util::Json{{"t", "bye"}, {"sid", "visit-1"}, {"ts", bye->body["ts"]}}));

  // The owner sets an unattended password; the viewer is paired now.
  host_->Call([&] { host_->SetPassword(kPassword); });
  fake::SetAskAnswer(false);

  auto attempt = [&](const std::string& sid, std::string_view password) {
    viewer.Send(hostID_, {{"t", "connect"}, {"sid", sid}, {"name", "Laptop"}});
    auto second = viewer.Next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body["paired"], true);
    EXPECT_EQ(second->body["unattended"], true);
    auto salt = util::Base64Decode(util::JsonString(second->body, "salt"));
    auto secondNonce = util::Base64Decode(util::JsonString(second->body, "nonce"));
    ASSERT_TRUE(salt && secondNonce);
    EXPECT_EQ(salt->size(), 16u);
    util::Bytes proof = testing::ViewerProof(testing::ViewerKey(password, *salt), *secondNonce,
                                             viewer.identity().Pub(), second->pub);
    viewer.Send(hostID_, {{"t", "auth"}, {"sid", sid}, {"proof", util::Base64Encode(proof)}});
  };

  attempt("visit-2", "not the password");
  auto refused = viewer.Next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body["t"], "reject");
  EXPECT_EQ(refused->body["reason"], "bad-password");

  attempt("visit-3", kPassword);
  ASSERT_TRUE(WaitFor([&] { return StartedCount() == 2; }));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(started_[1].sid, "visit-3");
    EXPECT_EQ(started_[1].viewerName, "Laptop");
    EXPECT_THAT(log_, ::testing::Contains("host: wrong unattended password from Laptop (1 of 5)"));
    EXPECT_THAT(log_, ::testing::Contains("host: session accepted for Laptop"));
  }
  EXPECT_EQ(fake::Asks().size(), 1u);  // admitted without asking anybody
}

}  // namespace
}  // namespace wayfern::host
