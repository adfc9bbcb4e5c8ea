// The SQLite records and the credentials kept in them.
#include "storage.h"

#include <gtest/gtest.h>

#include "credentials.h"
#include "support/temp_dir.h"
#include "text.h"

namespace wayfern::server {
namespace {

class StorageTest : public ::testing::Test {
 protected:
  StorageTest() {
    auto opened = Storage::Open(dir.File("server.db"));
    EXPECT_TRUE(opened.ok());
    storage = std::move(*opened);
  }
  testing::TempDir dir;
  std::unique_ptr<Storage> storage;
};

TEST_F(StorageTest, AccountsByEmailWithQuotesKeptAsText) {
  std::string email = "o'brien\"; DROP TABLE accounts; --@example.com";
  auto id = storage->CreateAccount(email, "O'Brien", "hash");
  ASSERT_TRUE(id.ok()) << id.error().text;
  auto account = storage->FindAccount(email);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->id, *id);
  EXPECT_EQ(account->name, "O'Brien");
  EXPECT_TRUE(account->mustChange);
  EXPECT_FALSE(account->suspended);
  EXPECT_FALSE(storage->FindAccount("o'brien"));

  auto duplicate = storage->CreateAccount(email, "again", "hash");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_NE(duplicate.error().text.find("exists already"), std::string::npos);

  ASSERT_TRUE(storage->SetPassword(*id, "new hash", false).ok());
  ASSERT_TRUE(storage->SetSuspension(email, Suspension::Suspended).ok());
  account = storage->FindAccount(*id);
  EXPECT_EQ(account->passwordHash, "new hash");
  EXPECT_FALSE(account->mustChange);
  EXPECT_TRUE(account->suspended);
  EXPECT_FALSE(storage->SetSuspension("nobody@example.com", Suspension::Suspended).ok());
}

TEST_F(StorageTest, RecordsSurviveReopening) {
  auto account = *storage->CreateAccount("ann@example.com", "Ann", "hash");
  auto key = *storage->CreateAccessKey("wfk_one", account);
  ASSERT_TRUE(storage->CreateAccessKey("wfk_two", std::nullopt).ok());
  ASSERT_TRUE(storage->RevokeAccessKey(key).ok());
  EXPECT_FALSE(storage->RevokeAccessKey(999).ok());
  ASSERT_TRUE(storage->SaveDevice({"0123456789abcdef", {1, 2, 3}, "PC", account, true, 5}).ok());

  storage.reset();
  storage = std::move(Storage::Open(dir.File("server.db")).value());
  auto keys = storage->AccessKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].secret, "wfk_two");
  EXPECT_FALSE(keys[0].account);
  auto device = storage->FindDevice("0123456789abcdef");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->pub, (util::Bytes{1, 2, 3}));
  EXPECT_EQ(device->account, account);
  EXPECT_TRUE(device->host);
}

TEST_F(StorageTest, SavingARegisteredDeviceKeepsItsEnrolment) {
  auto account = *storage->CreateAccount("ann@example.com", "Ann", "hash");
  ASSERT_TRUE(storage->SaveDevice({"0123456789abcdef", {1}, "PC", account, false, 1}).ok());
  ASSERT_TRUE(
      storage->SaveDevice({"0123456789abcdef", {1}, "Renamed", std::nullopt, true, 2}).ok());
  auto device = storage->FindDevice("0123456789abcdef");
  EXPECT_EQ(device->account, account);
  EXPECT_EQ(device->name, "Renamed");
  ASSERT_TRUE(storage->SetEnrolment("0123456789abcdef", std::nullopt).ok());
  EXPECT_FALSE(storage->FindDevice("0123456789abcdef")->account);
}

TEST(CredentialsTest, PasswordHashesAreSaltedAndChecked) {
  auto first = HashPassword("correct horse", 1000);
  auto second = HashPassword("correct horse", 1000);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->starts_with("pbkdf2-sha256$1000$"));
  EXPECT_TRUE(CheckPassword("correct horse", *first));
  EXPECT_FALSE(CheckPassword("correct horse!", *first));
  for (const char* stored : {"", "pbkdf2-sha256$1000$", "md5$1$AAAA$AAAA",
                             "pbkdf2-sha256$0$AAAA$AAAA", "pbkdf2-sha256$99999999999$AAAA$AAAA",
                             "pbkdf2-sha256$10$***$AAAA", "pbkdf2-sha256$10x$AAAA$AAAA"}) {
    EXPECT_FALSE(CheckPassword("x", stored)) << stored;
  }
}

TEST(CredentialsTest, TemporaryPasswordsAndAccessKeys) {
  auto password = NewTemporaryPassword();
  ASSERT_TRUE(password.ok());
  EXPECT_EQ(password->size(), 12u);
  EXPECT_EQ(password->find_first_of("0O1lI"), std::string::npos);
  auto key = NewAccessKey();
  auto other = NewAccessKey();
  ASSERT_TRUE(key.ok() && other.ok());
  EXPECT_TRUE(key->starts_with("wfk_"));
  EXPECT_EQ(key->size(), 47u);
  EXPECT_NE(*key, *other);
}

TEST(TextTest, EmailsNamesAndIds) {
  EXPECT_EQ(NormalEmail("  Ann@Example.COM\t"), "ann@example.com");
  EXPECT_EQ(NormalEmail("   "), "");
  EXPECT_EQ(TruncateUtf8("aé", 2), "a");
  EXPECT_EQ(TruncateUtf8("aé", 3), "aé");
  EXPECT_EQ(CharacterCount("ééé"), 3u);
  EXPECT_TRUE(IsDeviceId("0123456789abcdef"));
  EXPECT_FALSE(IsDeviceId("0123456789ABCDEF"));
  EXPECT_FALSE(IsDeviceId("0123456789abcde"));
}

}  // namespace
}  // namespace wayfern::server
