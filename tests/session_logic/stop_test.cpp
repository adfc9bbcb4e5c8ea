// stop gives up after 3 seconds on a thread that is stuck, and the thread finishes later
// without touching anything that is gone. Waits 3 seconds for real, so not a unit test.
#include <gtest/gtest.h>

#include "tests/session_logic/session_fixture.h"

namespace wayfern::host {
namespace {

namespace fake = wayfern::fake;
using std::chrono::milliseconds;
using testing::WaitFor;

class StopTest : public testing::SessionFixture {};

TEST_F(StopTest, AStuckVideoThreadDoesNotHoldUpTheHost) {
  fake::ScriptVideo({.steps = {fake::VideoStep::Picture({0, 0, 0, 1, 0x65, 1}, true)}});
  Begin({"audio"});
  ASSERT_TRUE(WaitOffer());
  util::StopSignal gate;
  peer_->Track(0).gate = &gate;
  testing::FakeTrack& track = peer_->Track(0);
  Connect();
  ASSERT_TRUE(WaitFor([&] {
    clock_.Advance(milliseconds(5));
    return track.writing.load();
  }));
  std::weak_ptr<testing::PeerLog> stuckLog = peerLog_;

  auto before = std::chrono::steady_clock::now();
  host_->Call([&] { host_->endSession("test over"); });
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  EXPECT_GE(waited, 2.9);
  EXPECT_LT(waited, 4.0);
  EXPECT_TRUE(Logged("host: session threads still running after 3 seconds"));
  EXPECT_FALSE(HasSession());

  // The host goes on: the next viewer is admitted.
  Admit();
  ASSERT_TRUE(WaitOffer());
  EXPECT_TRUE(HasSession());

  // Let go: the stuck thread ends and frees the old session's peer.
  gate.Fire();
  EXPECT_TRUE(WaitFor([&] { return stuckLog.expired(); }));
}

}  // namespace
}  // namespace wayfern::host
