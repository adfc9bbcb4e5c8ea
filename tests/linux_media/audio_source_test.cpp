// Sound capture against a private PulseAudio server with a null sink.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "native/wf.h"
#include "support/process.h"
#include "support/pulse.h"

namespace {

using wayfern::testing::PulseServer;
using wayfern::testing::WaitFor;
using namespace std::chrono_literals;

constexpr int kCapacity = 4800;  // 100 ms of stereo frames

std::vector<float> Tone(double hertz, double level, double seconds) {
  const int frames = static_cast<int>(48000 * seconds);
  std::vector<float> samples(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    const float value = static_cast<float>(level * std::sin(2 * M_PI * hertz * i / 48000.0));
    samples[2 * i] = value;
    samples[2 * i + 1] = value;
  }
  return samples;
}

class AudioSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pulse_ = new PulseServer;
    auto started = pulse_->Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
  }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(pulse_, nullptr);
    audio_ = wf_audio_open();
    ASSERT_NE(audio_, nullptr) << wf_last_error();
  }
  void TearDown() override { wf_audio_close(audio_); }

  // Reads until `frames` stereo frames arrived (after the first data) or the limit passed.
  std::vector<float> ReadFrames(int frames, std::chrono::milliseconds limit = 3s) {
    std::vector<float> got;
    std::vector<float> buffer(kCapacity * 2);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (static_cast<int>(got.size() / 2) < frames &&
           std::chrono::steady_clock::now() < deadline) {
      const int n = wf_audio_read(audio_, buffer.data(), kCapacity);
      EXPECT_GE(n, 0) << wf_last_error();
      if (n < 0) break;
      EXPECT_LE(n, kCapacity);
      got.insert(got.end(), buffer.begin(), buffer.begin() + n * 2);
    }
    return got;
  }

  static PulseServer* pulse_;
  WFAudio* audio_ = nullptr;
};

PulseServer* AudioSourceTest::pulse_ = nullptr;

TEST_F(AudioSourceTest, SilenceReadsAsZeros) {
  const auto samples = ReadFrames(9600);
  ASSERT_GE(samples.size(), 9600u * 2);
  for (float s : samples) ASSERT_EQ(s, 0.0f);
}

TEST_F(AudioSourceTest, ToneIsReadBackAtItsLevelAndPitch) {
  ASSERT_TRUE(pulse_->Play(Tone(1000, 0.5, 2.0)).ok());
  // Skip the start of the stream (silence before the tone reached the sink), keep 0.5 s of tone.
  std::vector<float> tone;
  std::vector<float> buffer(kCapacity * 2);
  const auto deadline = std::chrono::steady_clock::now() + 4s;
  while (tone.size() < 24000 * 2 && std::chrono::steady_clock::now() < deadline) {
    const int n = wf_audio_read(audio_, buffer.data(), kCapacity);
    ASSERT_GE(n, 0) << wf_last_error();
    for (int i = 0; i < n * 2; ++i) {
      if (!tone.empty() || std::fabs(buffer[i]) > 0.01f) tone.push_back(buffer[i]);
    }
  }
  ASSERT_GE(tone.size(), 24000u * 2) << "the tone did not come back";
  // Leave out the edges of the tone, where playback may start or end mid-period.
  std::vector<float> left;
  for (size_t i = 4800; i + 1 < tone.size() - 2400; i += 2) left.push_back(tone[i]);
  float peak = 0;
  double square = 0;
  int crossings = 0;
  for (size_t i = 0; i < left.size(); ++i) {
    peak = std::max(peak, std::fabs(left[i]));
    square += left[i] * left[i];
    if (i > 0 && left[i - 1] < 0 && left[i] >= 0) ++crossings;
  }
  EXPECT_NEAR(peak, 0.5, 0.01);
  EXPECT_NEAR(std::sqrt(square / left.size()), 0.5 / std::sqrt(2.0), 0.01);
  const double seconds = left.size() / 48000.0;
  EXPECT_NEAR(crossings / seconds, 1000, 10);
  // Left and right carry the same signal.
  for (size_t i = 0; i + 1 < tone.size(); i += 2) ASSERT_EQ(tone[i], tone[i + 1]);
}

// A packet is never split: a buffer too small for the waiting 10 ms packet gets nothing and the
// packet stays queued for the next read.
TEST_F(AudioSourceTest, SmallCapacityLeavesTheChunkQueued) {
  ASSERT_FALSE(ReadFrames(1).empty());  // the stream delivers
  std::vector<float> buffer(kCapacity * 2);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(wf_audio_read(audio_, buffer.data(), 1), 0);
  EXPECT_EQ(wf_audio_read(audio_, buffer.data(), 0), 0);
  EXPECT_EQ(wf_audio_read(audio_, nullptr, kCapacity), 0);
  EXPECT_GT(wf_audio_read(audio_, buffer.data(), kCapacity), 0);
}

TEST(AudioSource, NoSoundServer) {
  wayfern::testing::TempDir dir;
  const char* old = std::getenv("PULSE_SERVER");
  const std::string saved = old != nullptr ? old : "";
  setenv("PULSE_SERVER", ("unix:" + dir.File("none")).c_str(), 1);
  WFAudio* audio = wf_audio_open();
  if (old != nullptr) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  EXPECT_EQ(audio, nullptr);
  EXPECT_EQ(std::string(wf_last_error()).rfind("this PC has no sound output (", 0), 0u)
      << wf_last_error();
  wf_audio_close(audio);
  wf_audio_close(nullptr);
}

// With every descriptor taken (a process at its RLIMIT_NOFILE), opening the sound capture gives
// its error instead of aborting inside the sound library. In a child process: it uses up all
// of its descriptors.
TEST_F(AudioSourceTest, NoDescriptorsLeftGivesAnErrorNotAnAbort) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    const rlimit limit{64, 64};
    setrlimit(RLIMIT_NOFILE, &limit);
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    WFAudio* audio = wf_audio_open();
    const std::string error = audio == nullptr ? wf_last_error() : "opened";
    (void)!write(report[1], error.data(), error.size());
    _exit(0);
  }
  close(report[1]);
  std::string error;
  char chunk[512];
  for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;) error.append(chunk, n);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(error,
            "this PC has no sound output (the sound client could not start: Too many open files)");
}

TEST(AudioSource, ServerGoingAwayStopsCapture) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.Start().ok());
  WFAudio* audio = wf_audio_open();
  ASSERT_NE(audio, nullptr) << wf_last_error();
  pulse.Stop();
  std::vector<float> buffer(kCapacity * 2);
  int result = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        result = wf_audio_read(audio, buffer.data(), kCapacity);
        return result < 0;
      },
      3s));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(std::string(wf_last_error()).rfind("sound capture stopped (", 0), 0u)
      << wf_last_error();
  wf_audio_close(audio);
}

// Milliseconds since the start point.
double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The idle sink's first long block would hold a sound back for up to two seconds after opening;
// a server of its own, so that no earlier test has woken the sink.
TEST(AudioSource, ASoundAfterSilenceArrivesPromptly) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.Start().ok());
  WFAudio* audio = wf_audio_open();
  ASSERT_NE(audio, nullptr) << wf_last_error();
  std::vector<float> buffer(kCapacity * 2);
  const auto opened = std::chrono::steady_clock::now();
  while (MsSince(opened) < 1000) ASSERT_GE(wf_audio_read(audio, buffer.data(), kCapacity), 0);
  const auto played = std::chrono::steady_clock::now();
  ASSERT_TRUE(pulse.Play(Tone(1000, 0.5, 1.0)).ok());
  double first = -1;
  while (first < 0 && MsSince(played) < 3000) {
    const int n = wf_audio_read(audio, buffer.data(), kCapacity);
    ASSERT_GE(n, 0) << wf_last_error();
    for (int i = 0; i < n * 2 && first < 0; ++i) {
      if (std::fabs(buffer[i]) > 0.01f) first = MsSince(played);
    }
  }
  wf_audio_close(audio);
  ASSERT_GE(first, 0) << "the tone did not come back";
  // The player itself takes a few tens of milliseconds to start.
  EXPECT_LT(first, 150) << "the first sound came " << first << " ms after the playback started";
}

// Reads that take less than arrives (100 ms every 125 ms) fall behind for a while; nothing is
// lost, the tone comes back whole.
TEST_F(AudioSourceTest, SlowReadsLoseNothing) {
  std::vector<float> buffer(kCapacity * 2);
  std::vector<float> got;
  ASSERT_TRUE(pulse_->Play(Tone(1000, 0.5, 1.0)).ok());
  const auto start = std::chrono::steady_clock::now();
  auto read = [&] {
    const int n = wf_audio_read(audio_, buffer.data(), kCapacity);
    EXPECT_GE(n, 0) << wf_last_error();
    if (n > 0) got.insert(got.end(), buffer.begin(), buffer.begin() + n * 2);
    return n;
  };
  while (MsSince(start) < 1500) {
    read();
    std::this_thread::sleep_for(125ms);
  }
  // Then take the backlog: reads come back full until it is gone.
  while (read() == kCapacity) {
  }
  std::size_t begin = 0;
  while (begin < got.size() && std::fabs(got[begin]) <= 0.01f) ++begin;
  std::size_t end = got.size();
  while (end > begin && std::fabs(got[end - 1]) <= 0.01f) --end;
  ASSERT_LT(begin, end) << "the tone did not come back";
  const double frames = (end - begin) / 2.0;
  EXPECT_NEAR(frames, 48000, 480);  // the player may clip its last fragment
  // No hole inside: every 1 ms stretch of the tone has sound in it.
  for (std::size_t i = begin; i + 96 < end; i += 96) {
    float peak = 0;
    for (std::size_t k = i; k < i + 96; ++k) peak = std::max(peak, std::fabs(got[k]));
    ASSERT_GT(peak, 0.4f) << "a gap at frame " << (i - begin) / 2;
  }
}

}  // namespace
