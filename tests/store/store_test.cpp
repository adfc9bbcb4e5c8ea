/*
 * Checks how settings and secrets are kept on disk: the exact JSON, lenient reading of damaged
 * files, sealing under a key file, and saves that leave either the old or the new file. The
 * fixture opens a store in a temporary folder and points WAYFERN_KEY_FILE at a key outside it, so
 * changing that variable changes the key in force. Small helpers plant and read files past the
 * store, which lets a test judge the disk itself. Loading alone changes nothing on disk; it is the
 * next save that moves an unreadable file aside, so those tests load, look, save and look again.
 */
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "proto/labels.h"
#include "store/seal.h"
#include "store/secrets_key.h"
#include "support/temp_dir.h"

namespace wayfern::store {
namespace {

namespace fs = std::filesystem;

// A missing file reads as empty text, the same as an empty one. Binary mode keeps every byte as it
// is.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites in place, without the temporary file that a save by the store goes through.
void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Gives 0 for a missing file. The mask drops the file type, so a regular file with st_mode 0100600
// gives 0600.
unsigned ModeOf(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The files in the data folder whose names begin with prefix.
std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  // A directory is listed in no fixed order, so sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  // Goes backwards because a variable may have been set more than once: the fixture sets
  // WAYFERN_KEY_FILE and a test may set it again. The oldest entry holds the original value, so it
  // has to be restored last.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  // No value removes the variable, which is not the same as setting it to empty text; tests use
  // both. The old value is copied first, since setenv may invalidate the pointer that getenv gave.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  // Each name with the value it had just before that Set, or no value if it was not set at all.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A data folder and a key file of its own, outside the data folder.
class StoreTest : public ::testing::Test {
 protected:
  // Only the key file's path is set here. The file itself does not exist until a save of secrets
  // makes it.
  void SetUp() override {
    env_.Set("WAYFERN_KEY_FILE", keys_.File("secrets.key"));
    auto opened = Store::OpenDir(data_.File("Wayfern"));
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    store_ = *opened;
  }

  // Fills every field, so a field lost on the way would show. The names carry quotes and a
  // non-ASCII letter to exercise escaping, and the times are nanoseconds with an offset in
  // seconds, one with a fraction and an hour's offset, one with neither.
  static Secrets SampleSecrets() {
    Secrets secrets;
    secrets.Identity = util::Bytes(32, 0x11);
    secrets.AccessKey = "ak-123";
    secrets.UnattendedSalt = util::Bytes(16, 0x22);
    secrets.UnattendedKey = util::Bytes(32, 0x33);
    secrets.Paired.push_back(Paired{"0123456789abcdef", std::string(43, 'A') + "=", "Laptop",
                                    util::Timestamp{1766350000123000000, 3600}});
    secrets.Paired.push_back(Paired{"fedcba9876543210", std::string(43, 'B') + "=", "Büro \"PC\"",
                                    util::Timestamp{1766351000000000000, 0}});
    return secrets;
  }

  // The one copy of the file kept beside it, holding contents, and the one line that said so;
  // gives the copy's name.
  std::string ExpectKeptAside(const std::string& name, const std::string& contents,
                              const std::vector<std::string>& log) {
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; the check
    // below then leaves before an empty list is indexed. The log must hold exactly one line, so a
    // caller that repeats the check clears it first.
    auto kept = FilesStartingWith(store_->Dir(), name + ".unreadable-");
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_EQ(log.size(), 1u);
    if (kept.size() != 1 || log.size() != 1) return "";
    EXPECT_EQ(ReadAll(store_->Path(kept[0])), contents);
    EXPECT_THAT(log[0], ::testing::StartsWith("app: " + name + " could not be read ("));
    EXPECT_THAT(log[0], ::testing::EndsWith("; it is kept as " + kept[0]));
    return kept[0];
  }

  testing::TempDir data_;
  testing::TempDir keys_;
  // Declared after the folders, so it is destroyed before them: the environment is restored while
  // the paths it named still exist.
  ScopedEnv env_;
  std::shared_ptr<Store> store_;
};

// The server address is filled in by loading, not left empty, although there is no file to read.
TEST_F(StoreTest, EmptyFolderLoadsDefaults) {
  Settings settings = store_->LoadSettings();
  EXPECT_EQ(settings.ServerURL, proto::kDefaultServerURL);
  EXPECT_EQ(settings.DeviceName, "");
  EXPECT_FALSE(settings.AllowControl);
  EXPECT_FALSE(settings.Unattended);
  EXPECT_EQ(settings.CmdKey, "ctrl");
  EXPECT_EQ(settings.MaxLongSide, 0);
  EXPECT_FALSE(settings.SoftwareVideo);
  EXPECT_EQ(settings.SignedInEmail, "");
  EXPECT_EQ(settings.AccountName, "");
  EXPECT_EQ(store_->LoadSecrets(), Secrets());
  // Loading writes nothing, not even the secrets key.
  EXPECT_TRUE(fs::is_empty(store_->Dir()));
  EXPECT_FALSE(fs::exists(keys_.File("secrets.key")));
}

TEST_F(StoreTest, SettingsFileIsWrittenByteForByte) {
  Settings settings;
  settings.ServerURL = "wss://example.test/ws";
  settings.DeviceName = "Desk <1> & \"2\"";
  settings.AllowControl = true;
  settings.CmdKey = "win";
  // A negative size is written and read back as it is, without being clamped.
  settings.MaxLongSide = -5;
  ASSERT_TRUE(store_->SaveSettings(settings).ok());
  EXPECT_EQ(ReadAll(store_->Path("settings.json")),
            "{\n"
            "  \"serverURL\": \"wss://example.test/ws\",\n"
            "  \"deviceName\": \"Desk <1> & \\\"2\\\"\",\n"
            "  \"allowControl\": true,\n"
            "  \"unattended\": false,\n"
            "  \"cmdKey\": \"win\",\n"
            "  \"maxLongSide\": -5,\n"
            "  \"softwareVideo\": false\n"
            "}");
  EXPECT_EQ(store_->LoadSettings(), settings);

  // The account members come last and only when they have a value, so the text above ends at
  // softwareVideo and this one goes on after it.
  settings.SignedInEmail = "a@example.com";
  settings.AccountName = "Ann";
  ASSERT_TRUE(store_->SaveSettings(settings).ok());
  std::string text = ReadAll(store_->Path("settings.json"));
  EXPECT_NE(text.find("  \"softwareVideo\": false,\n"
                      "  \"signedInEmail\": \"a@example.com\",\n"
                      "  \"accountName\": \"Ann\"\n"
                      "}"),
            std::string::npos)
      << text;
  // The file ends with the closing brace, without a line break.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(store_->LoadSettings(), settings);
}

// One account member is set and the other left empty, which shows that each is left out on its own
// account; the other seven are written even at their defaults.
TEST_F(StoreTest, OnlyTheAccountKeysAreLeftOutWhenEmpty) {
  Settings settings;
  settings.AccountName = "Ann";
  std::string text = EncodeSettings(settings);
  EXPECT_EQ(text.find("signedInEmail"), std::string::npos);
  EXPECT_NE(text.find("\"accountName\": \"Ann\""), std::string::npos);
  for (const char* key : {"serverURL", "deviceName", "allowControl", "unattended", "cmdKey",
                          "maxLongSide", "softwareVideo"}) {
    EXPECT_NE(text.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
}

// Every row gives a text, the settings it must yield and whether it counts as read whole. A value
// of the wrong type, a number out of range and an unknown member still count as whole; broken
// syntax and replaced characters do not. Whatever could be read is kept in either case.
TEST(DecodeSettings, DecodesEachMemberOverTheDefaults) {
  struct Case {
    const char* name;
    std::string text;
    Settings expected;
    // False when something in the text was lost, either to a syntax error or to a character that
    // had to be replaced.
    bool whole;
  };
  Settings defaults;
  // Decoding fills in the default address even for empty text, so the expected value needs it too.
  defaults.ServerURL = std::string(proto::kDefaultServerURL);
  // Copies the defaults and applies one change, so a row states only what differs from them.
  auto with = [&](auto change) {
    Settings settings = defaults;
    change(settings);
    return settings;
  };
  const Settings desk = with([](Settings& s) { s.DeviceName = "Desk"; });
  const Settings deskOn = with([](Settings& s) {
    s.DeviceName = "Desk";
    s.AllowControl = true;
  });
  // Nesting inside an unknown member must not cost the members around it: rows with 100 and with
  // 200000 levels both expect allowControl, which comes after the nested value.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const Case cases[] = {
      {"not json", "this is not json", defaults, false},
      {"empty", "", defaults, true},
      {"array", "[1,2]", defaults, false},
      {"truncated keeps what came before", "{\"deviceName\": \"Desk\", \"allowCon", desk, false},
      {"win stays", R"({"cmdKey":"win"})", with([](Settings& s) { s.CmdKey = "win"; }), true},
      {"WIN is ctrl", R"({"cmdKey":"WIN"})", defaults, true},
      {"other cmdKey", R"({"cmdKey":"alt"})", defaults, true},
      {"empty serverURL", R"({"serverURL":""})", defaults, true},
      {"serverURL kept", R"({"serverURL":"ws://localhost:1/ws"})",
       with([](Settings& s) { s.ServerURL = "ws://localhost:1/ws"; }), true},
      {"wrong types keep defaults",
       R"({"deviceName":5,"allowControl":"yes","maxLongSide":1.5,"cmdKey":null,"unattended":true})",
       with([](Settings& s) { s.Unattended = true; }), true},
      {"unknown members ignored", R"({"future":{"x":[1]},"maxLongSide":1920,"softwareVideo":true})",
       with([](Settings& s) {
         s.MaxLongSide = 1920;
         s.SoftwareVideo = true;
       }),
       true},
      {"integer out of range", R"({"maxLongSide":99999999999999999999})", defaults, true},
      {"negative integer", R"({"maxLongSide":-7})", with([](Settings& s) { s.MaxLongSide = -7; }),
       true},
      {"account", R"({"signedInEmail":"a@b.c","accountName":"Ann"})", with([](Settings& s) {
         s.SignedInEmail = "a@b.c";
         s.AccountName = "Ann";
       }),
       true},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), defaults, false},
      {"unknown member nested deep",
       "{\"deviceName\":\"Desk\",\"z\":" + deep + ",\"allowControl\":true}", deskOn, true},
      {"unknown member nested very deep",
       "{\"deviceName\":\"Desk\",\"z\":" + std::string(200000, '[') + std::string(200000, ']') +
           ",\"allowControl\":true}",
       deskOn, true},
      {"invalid UTF-8 byte costs one character",
       "{\"deviceName\":\"De\xffsk\",\"allowControl\":true}", with([](Settings& s) {
         // The stray byte 0xff becomes U+FFFD, the bytes ef bf bd, and the rest of the name
         // survives.
         s.DeviceName = "De\xef\xbf\xbdsk";
         s.AllowControl = true;
       }),
       false},
      {"cut-off UTF-8 sequence", "{\"allowControl\":true,\"deviceName\":\"Desk\xc3\"}",
       with([](Settings& s) {
         // 0xc3 announces a second byte, but the closing quote follows. The quote must still end
         // the string rather than be swallowed as part of the character.
         s.DeviceName = "Desk\xef\xbf\xbd";
         s.AllowControl = true;
       }),
       false},
      {"lone high surrogate", R"({"deviceName":"a\ud800b","allowControl":true})",
       with([](Settings& s) {
         // The literal is split because a hex escape takes in all hex digits that follow: "\xbdb"
         // would be read as one escape instead of the byte bd and the letter b.
         s.DeviceName =
             "a\xef\xbf\xbd"
             "b";
         s.AllowControl = true;
       }),
       false},
      {"lone low surrogate at the end", R"({"allowControl":true,"deviceName":"a\udc00"})",
       with([](Settings& s) {
         // Here the string ends right after the escape, so looking for a partner must stop at the
         // quote.
         s.DeviceName = "a\xef\xbf\xbd";
         s.AllowControl = true;
       }),
       false},
      {"surrogate pair", R"({"deviceName":"\ud83d\ude00"})",
       with([](Settings& s) { s.DeviceName = "\xf0\x9f\x98\x80"; }), true},
      {"escaped backslash before u", R"({"deviceName":"\\ud800"})",
       with([](Settings& s) { s.DeviceName = "\\ud800"; }), true},
      {"escaped quote", R"({"deviceName":"a\"\ud800","allowControl":true})", with([](Settings& s) {
         // The escaped quote does not end the string, so the lone surrogate after it still has to
         // be found and replaced.
         s.DeviceName = "a\"\xef\xbf\xbd";
         s.AllowControl = true;
       }),
       false},
      {"repeated member keeps the last", R"({"deviceName":"a","deviceName":"Desk"})", desk, true},
      {"syntax error keeps the members before it",
       R"({"deviceName":"Desk","allowControl":true,"unattended":tru,"cmdKey":"win"})", deskOn,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected value, so a decoder that left the flag untouched
    // would fail the row.
    bool whole = !c.whole;
    EXPECT_EQ(DecodeSettings(c.text, &whole), c.expected);
    EXPECT_EQ(whole, c.whole);
  }
}

// Mutated settings files must never crash the reader, and whatever it keeps must encode again;
// the sanitizer build checks the rest.
TEST(DecodeSettings, SurvivesMutatedFiles) {
  Settings full;
  full.ServerURL = "wss://example.test/ws";
  full.DeviceName = "Büro \"PC\" \\ \u00e9";
  full.AllowControl = true;
  full.SignedInEmail = "a@b.c";
  const std::string valid = EncodeSettings(full);
  // The fixed seed gives the same edits on every run, so a failure can be repeated.
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text = valid;
    int edits = 1 + static_cast<int>(random() % 8);
    // An erase may leave nothing, and the remainder by a size of zero below would be undefined.
    for (int i = 0; i < edits && !text.empty(); ++i) {
      std::size_t at = random() % text.size();
      switch (random() % 4) {
        case 0:
          text[at] = static_cast<char>(random());
          break;
        case 1:
          // Removes 1 to 16 bytes; a length that runs past the end is cut off there.
          text.erase(at, 1 + random() % 16);
          break;
        case 2:
          text.insert(at, "\\ud8");
          break;
        default:
          // The literal has eleven visible characters, so index 11 picks its terminating null and
          // a null byte can be inserted too.
          text.insert(at, 1, "{}[]\":,\\ue-"[random() % 12]);
      }
    }
    bool whole = false;
    Settings decoded = DecodeSettings(text, &whole);
    // Whatever was decoded has to come through a second trip unchanged. If a broken character were
    // kept as it was, it would change here or fail to encode.
    EXPECT_EQ(DecodeSettings(EncodeSettings(decoded)), decoded) << text;
  }
}

TEST_F(StoreTest, UnreadSettingsAreKeptAsideBeforeASaveReplacesThem) {
  std::vector<std::string> log;
  store_->SetLog(util::Logf([&](std::string_view line) { log.emplace_back(line); }));
  // The first text yields no settings at all. The other two load with a replaced character, so
  // saving them back would lose the original bytes; they have to be kept aside as well.
  const std::string unread[] = {
      "\x01\x02 garbage {",
      "{\"deviceName\":\"Desk\xff\",\"allowControl\":true}",
      R"({"deviceName":"\ud800","allowControl":true})",
  };
  for (const auto& contents : unread) {
    SCOPED_TRACE(contents);
    // Each round begins with an empty folder and an empty log, so that exactly one copy and one
    // line are expected every time.
    fs::remove_all(store_->Dir());
    fs::create_directories(store_->Dir());
    log.clear();
    WriteAll(store_->Path("settings.json"), contents);
    Settings loaded = store_->LoadSettings();
    EXPECT_TRUE(FilesStartingWith(store_->Dir(), "settings.json.").empty())
        << "loading alone writes nothing";
    loaded.DeviceName = "Desk";
    ASSERT_TRUE(store_->SaveSettings(loaded).ok());
    // The new contents are in place under the usual name, and the copy must hold the old bytes
    // unchanged.
    EXPECT_EQ(ReadAll(store_->Path("settings.json")), EncodeSettings(loaded));
    ExpectKeptAside("settings.json", contents, log);

    // Once kept, later saves replace the file as usual.
    ASSERT_TRUE(store_->SaveSettings(loaded).ok());
    EXPECT_EQ(FilesStartingWith(store_->Dir(), "settings.json.unreadable-").size(), 1u);
  }

  // A file that was read whole is replaced without a copy.
  ASSERT_TRUE(store_->SaveSettings(store_->LoadSettings()).ok());
  // Still the one copy from the last round above.
  EXPECT_EQ(FilesStartingWith(store_->Dir(), "settings.json.unreadable-").size(), 1u);
}

TEST_F(StoreTest, SettingsThatAreNotAFileDoNotHoldUpLoading) {
  // Opening a FIFO for reading normally waits until someone opens it for writing, and here nobody
  // does.
  ASSERT_EQ(::mkfifo(store_->Path("settings.json").c_str(), 0600), 0);
  // The load runs in a child, so a blocked one cannot hang the whole test run. The alarm would
  // kill the child by signal after five seconds, which makes WIFEXITED false.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A load that waited for a writer would never get here.
    ::alarm(5);
    Settings loaded = store_->LoadSettings();
    ::_exit(loaded.ServerURL == proto::kDefaultServerURL ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the load blocked on the FIFO";
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Now in the test's own process: the save moves the FIFO aside like any unreadable settings file
  // and puts a regular file in its place.
  Settings loaded = store_->LoadSettings();
  loaded.DeviceName = "Desk";
  ASSERT_TRUE(store_->SaveSettings(loaded).ok());
  EXPECT_EQ(store_->LoadSettings(), loaded);
  EXPECT_EQ(FilesStartingWith(store_->Dir(), "settings.json.unreadable-").size(), 1u);
}

TEST_F(StoreTest, OversizedSettingsFileLoadsAsDefaults) {
  // This is valid JSON, so it is the size alone, a little over 20 MiB, that keeps the name from
  // being loaded.
  std::string huge = "{\"deviceName\":\"" + std::string(20 * 1024 * 1024, 'x') + "\"}";
  WriteAll(store_->Path("settings.json"), huge);
  EXPECT_EQ(store_->LoadSettings().DeviceName, "");
}

TEST_F(StoreTest, SecretsRoundTripAndAreSealed) {
  Secrets secrets = SampleSecrets();
  ASSERT_TRUE(store_->SaveSecrets(secrets).ok());
  EXPECT_EQ(store_->LoadSecrets(), secrets);

  std::string blob = ReadAll(store_->Path("secrets.bin"));
  // Looks for a member name, a key and a viewer's name; none may show in the sealed file.
  EXPECT_EQ(blob.find("identity"), std::string::npos);
  EXPECT_EQ(blob.find("ak-123"), std::string::npos);
  EXPECT_EQ(blob.find("Laptop"), std::string::npos);
  EXPECT_EQ(ModeOf(store_->Path("secrets.bin")), 0600u);
  // The save made this key file, as none existed before.
  EXPECT_EQ(ModeOf(keys_.File("secrets.key")), 0600u);
  EXPECT_EQ(fs::file_size(keys_.File("secrets.key")), kSecretsKeySize);
}

TEST(SecretsJson, CompactWithNullsForEmptyFields) {
  // Byte fields and the list are written as null when empty, while the access key is written as
  // empty text.
  EXPECT_EQ(EncodeSecrets(Secrets()),
            R"({"identity":null,"accessKey":"","unattendedSalt":null,"unattendedKey":null,)"
            R"("paired":null})");
  Secrets secrets;
  secrets.Identity = {1, 2, 3};
  // 1500000000 nanoseconds are 1.5 seconds after the epoch. With an offset of 3600 seconds the
  // local time is 01:00:01.5, written with +01:00 and without trailing zeros.
  secrets.Paired.push_back(Paired{"id1", "cHVi", "n", util::Timestamp{1500000000, 3600}});
  EXPECT_EQ(
      EncodeSecrets(secrets),
      R"({"identity":"AQID","accessKey":"","unattendedSalt":null,"unattendedKey":null,)"
      R"("paired":[{"id":"id1","pub":"cHVi","name":"n","added":"1970-01-01T01:00:01.5+01:00"}]})");
  EXPECT_EQ(DecodeSecrets(EncodeSecrets(secrets)), secrets);
}

TEST(SecretsJson, LenientDecoding) {
  struct Case {
    const char* name;
    const char* text;
    Secrets expected;
  };
  Secrets withKey;
  withKey.AccessKey = "k";
  Secrets oneViewer;
  // What remains of the last row below: the number, the text and the null are dropped, and the
  // object stays with an empty time, as "yesterday" is no time.
  oneViewer.Paired.push_back(Paired{"a", "", "", util::Timestamp()});
  // A bad member costs only itself. "AQI" lacks its base64 padding, so the identity stays empty
  // while the access key beside it is kept.
  const Case cases[] = {
      {"garbage", "\xff\xfe", Secrets()},
      {"empty list", R"({"paired":[]})", Secrets()},
      {"bad base64", R"({"identity":"AQI","accessKey":"k"})", withKey},
      {"wrong types", R"({"identity":5,"accessKey":"k","paired":{"id":"x"}})", withKey},
      {"odd entries", R"({"paired":[1,"x",null,{"id":"a","added":"yesterday"}]})", oneViewer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeSecrets(c.text), c.expected);
  }
}

TEST_F(StoreTest, ForeignTruncatedOrGarbageSecretsLoadAsEmpty) {
  ASSERT_TRUE(store_->SaveSecrets(SampleSecrets()).ok());
  std::string blob = ReadAll(store_->Path("secrets.bin"));

  struct Case {
    const char* name;
    std::string contents;
  };
  // One bit in the middle is enough, because the sealed data is authenticated and no longer
  // matches its tag.
  std::string flipped = blob;
  flipped[flipped.size() / 2] ^= 0x01;
  // The first byte is the format version. Sealing writes 1, so 2 must be refused.
  std::string otherVersion = blob;
  otherVersion[0] = 2;
  // The 29 bytes of "header only" are the version, the nonce and a tag's length, 1 + 12 + 16, with
  // nothing left for data.
  const Case cases[] = {
      {"truncated", blob.substr(0, blob.size() - 1)},
      {"header only", blob.substr(0, 29)},
      {"one byte", blob.substr(0, 1)},
      {"flipped bit", flipped},
      {"other version", otherVersion},
      {"plain json", EncodeSecrets(SampleSecrets())},
      {"garbage", std::string(4096, '\x5a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(store_->Path("secrets.bin"), c.contents);
    EXPECT_EQ(store_->LoadSecrets(), Secrets());
  }

  // Sealed for another user: a data folder copied to where another key is in force.
  WriteAll(store_->Path("secrets.bin"), blob);
  // The untouched file must open first; otherwise the failure after the key is changed would show
  // nothing about the key.
  ASSERT_EQ(store_->LoadSecrets(), SampleSecrets());
  env_.Set("WAYFERN_KEY_FILE", keys_.File("other.key"));
  // Makes a real key at the new path, so the load fails on a wrong key and not on a missing one.
  ASSERT_TRUE(SecretsKey(KeyCreation::Allowed).ok());
  EXPECT_EQ(store_->LoadSecrets(), Secrets());
}

TEST_F(StoreTest, SecretsNoKeyOpensAreKeptAsideNotOverwritten) {
  std::vector<std::string> log;
  store_->SetLog(util::Logf([&](std::string_view line) { log.emplace_back(line); }));
  ASSERT_TRUE(store_->SaveSecrets(SampleSecrets()).ok());
  // Taken before the key changes, to compare with the copy that is kept.
  const std::string blob = ReadAll(store_->Path("secrets.bin"));

  // The key that sealed them is out of reach at this start; a new one is made for the save.
  env_.Set("WAYFERN_KEY_FILE", keys_.File("other.key"));
  EXPECT_EQ(store_->LoadSecrets(), Secrets());
  // The failed load alone has moved nothing; the file still lies under its own name.
  EXPECT_TRUE(FilesStartingWith(store_->Dir(), "secrets.bin.").empty());
  Secrets fresh;
  fresh.Identity = util::Bytes(32, 0x44);
  // This one save makes the new key, moves the old file aside and writes the fresh secrets.
  ASSERT_TRUE(store_->SaveSecrets(fresh).ok());
  EXPECT_EQ(store_->LoadSecrets(), fresh);

  std::string kept = ExpectKeptAside("secrets.bin", blob, log);

  // With its key back, the kept file opens as it was.
  env_.Set("WAYFERN_KEY_FILE", keys_.File("secrets.key"));
  // The fresh file gives way so that the kept one can take its usual name, the only one that
  // loading looks at.
  ASSERT_TRUE(fs::remove(store_->Path("secrets.bin")));
  fs::rename(store_->Path(kept), store_->Path("secrets.bin"));
  EXPECT_EQ(store_->LoadSecrets(), SampleSecrets());
}

TEST_F(StoreTest, UnopenedSecretsStayWhenTheSaveCannotSeal) {
  ASSERT_TRUE(store_->SaveSecrets(SampleSecrets()).ok());
  const std::string blob = ReadAll(store_->Path("secrets.bin"));
  // No key can be read or made: the key file's folder would lie below a regular file.
  WriteAll(keys_.File("plain"), "x");
  // A path below a regular file fails for every user, root included, which permission bits would
  // not achieve.
  env_.Set("WAYFERN_KEY_FILE", keys_.File("plain/secrets.key"));
  EXPECT_EQ(store_->LoadSecrets(), Secrets());
  // Sealing has to succeed before the old file is touched. If the file were moved aside first, a
  // failed save would leave no secrets.bin behind.
  EXPECT_FALSE(store_->SaveSecrets(Secrets()).ok());
  EXPECT_EQ(ReadAll(store_->Path("secrets.bin")), blob);
  EXPECT_TRUE(FilesStartingWith(store_->Dir(), "secrets.bin.").empty());
}

// Unlike the test before, nothing is loaded between the change of key and the save, and the
// secrets to be saved differ from those on disk.
TEST_F(StoreTest, FailedSealLeavesThePreviousFile) {
  ASSERT_TRUE(store_->SaveSecrets(SampleSecrets()).ok());
  std::string before = ReadAll(store_->Path("secrets.bin"));

  // The key file cannot be made: its folder would be below a regular file.
  WriteAll(keys_.File("plain"), "x");
  env_.Set("WAYFERN_KEY_FILE", keys_.File("plain/secrets.key"));
  Secrets changed = SampleSecrets();
  changed.AccessKey = "changed";
  util::Status saved = store_->SaveSecrets(changed);
  ASSERT_FALSE(saved.ok());
  EXPECT_FALSE(saved.error().text.empty());
  EXPECT_EQ(ReadAll(store_->Path("secrets.bin")), before);
  // Sealing failed before any writing, so not even a temporary file may remain.
  EXPECT_FALSE(fs::exists(store_->Path("secrets.bin.tmp")));
}

TEST_F(StoreTest, DamagedKeyFileIsNotReplaced) {
  ASSERT_TRUE(store_->SaveSecrets(SampleSecrets()).ok());
  // Five bytes cannot be a key. A save may create a missing key file, but it must not replace a
  // damaged one: whoever repairs that file can still open what was sealed with it.
  WriteAll(keys_.File("secrets.key"), "short");
  EXPECT_EQ(store_->LoadSecrets(), Secrets());
  EXPECT_FALSE(store_->SaveSecrets(SampleSecrets()).ok());
  EXPECT_EQ(ReadAll(keys_.File("secrets.key")), "short");
}

TEST_F(StoreTest, SavesLeaveNoTemporaryFilesAndUsePrivateModes) {
  ASSERT_TRUE(store_->SaveSettings(Settings()).ok());
  ASSERT_TRUE(store_->SaveSecrets(SampleSecrets()).ok());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(store_->Dir())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The full list of names rules out temporary files and kept copies alike.
  EXPECT_EQ(names, (std::vector<std::string>{"secrets.bin", "settings.json"}));
  EXPECT_EQ(ModeOf(store_->Path("settings.json")), 0600u);
  EXPECT_EQ(ModeOf(store_->Dir()), 0700u);
}

TEST_F(StoreTest, LeftoverTemporaryFileIsReplaced) {
  // Stands for what a save that was cut short leaves behind. Its wider mode must not carry over to
  // the finished file.
  WriteAll(store_->Path("settings.json.tmp"), "stale");
  ::chmod(store_->Path("settings.json.tmp").c_str(), 0644);
  ASSERT_TRUE(store_->SaveSettings(Settings()).ok());
  EXPECT_FALSE(fs::exists(store_->Path("settings.json.tmp")));
  EXPECT_EQ(ModeOf(store_->Path("settings.json")), 0600u);
}

TEST_F(StoreTest, SaveIntoAMissingFolderFails) {
  fs::remove_all(store_->Dir());
  // The folder is made when the store is opened, not by a save. The error names the temporary
  // file, as that is what could not be written.
  util::Status saved = store_->SaveSettings(Settings());
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().text.find("settings.json.tmp"), std::string::npos) << saved.error().text;
}

// A folder in the place of a save's temporary file fails that save as a full disk would.
TEST_F(StoreTest, FailedWritesAreRememberedUntilTheirFileIsWritten) {
  // The three kinds of write differ in what Unsaved reports: in the rows below it names the
  // settings or the secrets, but not running.json.
  enum class Step { Settings, Secrets, Running };
  struct Case {
    const char* what;
    Step step;
    bool blocked;
    std::string unsaved;  // the file Unsaved names, or empty
    std::string latest;   // the file WriteFailure names, or empty
  };
  // The rows run in order on one store and build on each other. After the first two, both files
  // have failed: Unsaved still names settings.json while WriteFailure names the later
  // running.json. Saving the settings then clears Unsaved but leaves running.json as the
  // remembered failure.
  const std::vector<Case> cases = {
      {"settings fail", Step::Settings, true, "settings.json", "settings.json"},
      {"running.json fails too", Step::Running, true, "settings.json", "running.json"},
      {"settings saved again", Step::Settings, false, "", "running.json"},
      {"secrets fail", Step::Secrets, true, "secrets.bin", "secrets.bin"},
      {"running.json written", Step::Running, false, "secrets.bin", "secrets.bin"},
      {"secrets saved again", Step::Secrets, false, "", ""},
  };
  // Turns a bare file name into the whole expected sentence; an empty name expects empty text.
  auto named = [&](const std::string& text, const std::string& file) {
    if (file.empty()) return text.empty();
    return text == "The file " + store_->Path(file) + ".tmp could not be written: is a directory.";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = c.step == Step::Settings  ? "settings.json"
                       : c.step == Step::Secrets ? "secrets.bin"
                                                 : "running.json";
    if (c.blocked) {
      fs::create_directory(store_->Path(file + ".tmp"));
    } else {
      // Removing a folder that is not there does no harm, so a row need not follow one that
      // blocked the same file.
      fs::remove(store_->Path(file + ".tmp"));
    }
    util::Status written = c.step == Step::Settings  ? store_->SaveSettings(Settings())
                           : c.step == Step::Secrets ? store_->SaveSecrets(SampleSecrets())
                                                     : store_->Write(file, "{}");
    EXPECT_EQ(written.ok(), !c.blocked);
    EXPECT_PRED2(named, store_->Unsaved(), c.unsaved);
    EXPECT_PRED2(named, store_->WriteFailure(), c.latest);
  }
  // Written by the fifth row, the only one that writes this file unblocked.
  EXPECT_EQ(ReadAll(store_->Path("running.json")), "{}");
}

TEST_F(StoreTest, EmptyInputSealsToEmptyOutput) {
  // Nothing in gives nothing out, without version, nonce or tag, and the way back accepts that.
  auto sealed = seal({});
  ASSERT_TRUE(sealed.ok());
  EXPECT_TRUE(sealed->empty());
  auto opened = unseal({});
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
}

TEST(SealFormat, VersionNonceAndTag) {
  util::Bytes key(32, 7);
  util::Bytes data = util::ToBytes("{\"accessKey\":\"x\"}");
  auto first = SealWithKey(key, data);
  auto second = SealWithKey(key, data);
  ASSERT_TRUE(first.ok() && second.ok());
  // Version byte, nonce, data and tag: for these 17 bytes of data, 1 + 12 + 17 + 16 = 46.
  EXPECT_EQ(first->size(), 1 + 12 + data.size() + 16);
  EXPECT_EQ((*first)[0], 1);
  EXPECT_NE(*first, *second) << "each seal draws a fresh nonce";
  EXPECT_EQ(*UnsealWithKey(key, *first), data);
  EXPECT_FALSE(UnsealWithKey(util::Bytes(32, 8), *first).ok());
  // A key must be exactly 32 bytes; one of 31 is refused rather than padded.
  EXPECT_FALSE(SealWithKey(util::Bytes(31, 7), data).ok());
}

TEST(StoreOpen, FolderComesFromTheEnvironment) {
  testing::TempDir base;
  ScopedEnv env;
  // The fallback lies inside the temporary folder, so the second half creates nothing in the
  // user's own data.
  env.Set("LOCALAPPDATA", base.path());

  env.Set("WAYFERN_DATA", base.File("custom/deeper"));
  auto custom = Store::Open();
  ASSERT_TRUE(custom.ok()) << custom.error().text;
  EXPECT_EQ((*custom)->Dir(), base.File("custom/deeper"));
  // Neither level existed, and both must come out private, not only the last one.
  EXPECT_EQ(ModeOf(base.File("custom")), 0700u);
  EXPECT_EQ(ModeOf(base.File("custom/deeper")), 0700u);
  EXPECT_EQ((*custom)->Path("settings.json"), base.File("custom/deeper/settings.json"));

  // Empty text counts as not set, so the folder comes from LOCALAPPDATA.
  env.Set("WAYFERN_DATA", "");
  auto fallback = Store::Open();
  ASSERT_TRUE(fallback.ok()) << fallback.error().text;
  EXPECT_EQ((*fallback)->Dir(), base.File("Wayfern"));
  EXPECT_TRUE(fs::is_directory(base.File("Wayfern")));
}

TEST(StoreOpen, FolderThatCannotBeCreatedIsAnError) {
  testing::TempDir base;
  WriteAll(base.File("file"), "x");
  // "file" is a regular file, so no folder can be made below it.
  auto opened = Store::OpenDir(base.File("file/Wayfern"));
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().text.find("could not be created"), std::string::npos);
}

// Tries LOCALAPPDATA, XDG_DATA_HOME and HOME in that order, skipping one that is empty or missing.
// With none left the result is a relative path. Only text is worked out, so the folders need not
// exist.
TEST(StoreDefaultDir, FallsBackThroughTheEnvironment) {
  ScopedEnv env;
  env.Set("LOCALAPPDATA", "/appdata");
  env.Set("XDG_DATA_HOME", "/xdg");
  env.Set("HOME", "/home/u");
  EXPECT_EQ(defaultDir(), "/appdata/Wayfern");
  env.Set("LOCALAPPDATA", "");
  EXPECT_EQ(defaultDir(), "/xdg/Wayfern");
  env.Set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(defaultDir(), "/home/u/.local/share/Wayfern");
  env.Set("HOME", std::nullopt);
  EXPECT_EQ(defaultDir(), "Wayfern");
}

TEST(SecretsKeyFile, DefaultPlaceIsTheUsersConfigFolder) {
  testing::TempDir config;
  ScopedEnv env;
  // Has to be absent, because a path given there would take the place of the default one.
  env.Set("WAYFERN_KEY_FILE", std::nullopt);
  env.Set("XDG_CONFIG_HOME", config.path());
  // No Secret Service can answer on this bus, so the key file is used, without waiting.
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + config.File("no-bus"));
  EXPECT_EQ(SecretsKeyFilePath(), config.File("wayfern/secrets.key"));

  // With creation forbidden a missing key is an error. The call after it makes the key, and the
  // last one, again forbidden, must find that same key.
  EXPECT_FALSE(SecretsKey(KeyCreation::Forbidden).ok());
  auto made = SecretsKey(KeyCreation::Allowed);
  ASSERT_TRUE(made.ok()) << made.error().text;
  EXPECT_EQ(made->size(), kSecretsKeySize);
  EXPECT_EQ(ModeOf(config.File("wayfern")), 0700u);
  EXPECT_EQ(ModeOf(config.File("wayfern/secrets.key")), 0600u);
  auto again = SecretsKey(KeyCreation::Forbidden);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *made);

  // An empty XDG_CONFIG_HOME falls back to .config below HOME. Only the path is asked for, so
  // nothing is created there.
  env.Set("XDG_CONFIG_HOME", "");
  env.Set("HOME", "/home/someone");
  EXPECT_EQ(SecretsKeyFilePath(), "/home/someone/.config/wayfern/secrets.key");
}

// A child saves two alternating versions of both files without pause and is killed at random
// moments; every time, each file must read back as one whole version.
TEST_F(StoreTest, KilledSaveLeavesOldOrNewFile) {
  Settings first;
  first.DeviceName = "first";
  Settings second;
  // The two versions differ greatly in length, so a cut-off or mixed file could not pass for
  // either of them.
  second.DeviceName = std::string(3000, 's');
  second.AllowControl = true;
  Secrets firstSecrets = SampleSecrets();
  Secrets secondSecrets = SampleSecrets();
  secondSecrets.AccessKey = std::string(5000, 'k');
  // Both files and the key exist before the first child starts, so even a child killed at once
  // leaves something whole to read.
  ASSERT_TRUE(store_->SaveSettings(first).ok());
  ASSERT_TRUE(store_->SaveSecrets(firstSecrets).ok());
  const std::string settingsA = EncodeSettings(first);
  const std::string settingsB = EncodeSettings(second);

  std::mt19937 random(12345);
  // Up to 3 milliseconds, so that the kills fall at different points of a save.
  std::uniform_int_distribution<int> delayMicros(0, 3000);
  int killedMidSave = 0;
  for (int round = 0; round < 200; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Never ends by itself, so the child cannot return into the test runner; only the kill stops
      // it.
      for (bool odd = false;; odd = !odd) {
        (void)store_->SaveSettings(odd ? second : first);
        (void)store_->SaveSecrets(odd ? secondSecrets : firstSecrets);
      }
    }
    ::usleep(static_cast<useconds_t>(delayMicros(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so nothing changes the files while they are checked.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    // A temporary file left behind shows that a save was under way and had not yet put its file in
    // place.
    if (fs::exists(store_->Path("settings.json.tmp")) ||
        fs::exists(store_->Path("secrets.bin.tmp"))) {
      ++killedMidSave;
    }
    std::string text = ReadAll(store_->Path("settings.json"));
    ASSERT_TRUE(text == settingsA || text == settingsB) << "round " << round << ": " << text;
    // Compared after loading and not byte by byte like the settings: each seal draws a new nonce,
    // so equal secrets give different files.
    Secrets loaded = store_->LoadSecrets();
    ASSERT_TRUE(loaded == firstSecrets || loaded == secondSecrets) << "round " << round;
  }
  // Without kills inside a save the rounds above would prove nothing.
  EXPECT_GT(killedMidSave, 0);
}

}  // namespace
}  // namespace wayfern::store
