// The SQLite records and the credentials kept in them.
#include "storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "credentials.h"
#include "device_writer.h"
#include "support/temp_dir.h"
#include "text.h"

namespace wayfern::server {
namespace {

// Each test gets its own database file in its own temporary directory. dir is declared before
// storage, so it exists when the constructor opens the file, and storage is destroyed first, while
// the directory object is still alive.
class StorageTest : public ::testing::Test {
 protected:
  StorageTest() {
    auto opened = Storage::Open(dir.File("server.db"));
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed open
    // is only recorded here.
    EXPECT_TRUE(opened.ok());
    storage = std::move(*opened);
  }
  testing::TempDir dir;
  std::unique_ptr<Storage> storage;
};

TEST_F(StorageTest, AccountsByEmailWithQuotesKeptAsText) {
  // The address holds both kinds of quote, a statement separator and a comment mark. Pasted into
  // SQL it would end the string early; bound as a value it must come back unchanged.
  std::string email = "o'brien\"; DROP TABLE accounts; --@example.com";
  auto id = storage->CreateAccount(email, "O'Brien", "hash");
  ASSERT_TRUE(id.ok()) << id.error().text;
  auto account = storage->FindAccount(email);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->id, *id);
  EXPECT_EQ(account->name, "O'Brien");
  EXPECT_TRUE(account->mustChange);
  EXPECT_FALSE(account->suspended);
  // The part before the address's own end must not match, so the lookup compares the whole text.
  EXPECT_FALSE(storage->FindAccount("o'brien"));

  auto duplicate = storage->CreateAccount(email, "again", "hash");
  ASSERT_FALSE(duplicate.ok());
  // The wording of the error is part of the check, so rewording it in the storage means changing
  // this line too.
  EXPECT_NE(duplicate.error().text.find("exists already"), std::string::npos);

  // The false clears mustChange, which creating the account had set. The next lookup goes by id
  // instead of email, so both forms of FindAccount are used.
  ASSERT_TRUE(storage->SetPassword(*id, "new hash", false).ok());
  ASSERT_TRUE(storage->SetSuspension(email, Suspension::Suspended).ok());
  account = storage->FindAccount(*id);
  EXPECT_EQ(account->passwordHash, "new hash");
  EXPECT_FALSE(account->mustChange);
  EXPECT_TRUE(account->suspended);
  // An unknown address must give an error, not a success that changed no row.
  EXPECT_FALSE(storage->SetSuspension("nobody@example.com", Suspension::Suspended).ok());
}

TEST_F(StorageTest, RecordsSurviveReopening) {
  auto account = *storage->CreateAccount("ann@example.com", "Ann", "hash");
  // The value returned is the record's id, not the secret; RevokeAccessKey takes that id.
  auto key = *storage->CreateAccessKey("wfk_one", account);
  ASSERT_TRUE(storage->CreateAccessKey("wfk_two", std::nullopt).ok());
  ASSERT_TRUE(storage->RevokeAccessKey(key).ok());
  EXPECT_FALSE(storage->RevokeAccessKey(999).ok());
  // The fields in order are id, public key bytes, name, account, host flag and last-seen time; a
  // seventh, the address, is left at its default here.
  ASSERT_TRUE(storage->SaveDevice({"0123456789abcdef", {1, 2, 3}, "PC", account, true, 5}).ok());

  // Ends the first Storage before the second opens. Assigning straight away would open the file
  // again while the old object was still alive.
  storage.reset();
  storage = std::move(Storage::Open(dir.File("server.db")).value());
  auto keys = storage->AccessKeys();
  // Two keys were created and the first was revoked, so AccessKeys must give only wfk_two, which
  // belongs to no account.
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
  // Saves the same id again without an account. The new name must replace the old one while the
  // account stays: a missing account in SaveDevice does not end an enrolment, whereas SetEnrolment
  // with nullopt does.
  ASSERT_TRUE(
      storage->SaveDevice({"0123456789abcdef", {1}, "Renamed", std::nullopt, true, 2}).ok());
  auto device = storage->FindDevice("0123456789abcdef");
  EXPECT_EQ(device->account, account);
  EXPECT_EQ(device->name, "Renamed");
  ASSERT_TRUE(storage->SetEnrolment("0123456789abcdef", std::nullopt).ok());
  EXPECT_FALSE(storage->FindDevice("0123456789abcdef")->account);
}

// A database written before devices had an address column opens with it added.
TEST(StorageUpgradeTest, OlderDatabaseGainsTheAddressColumn) {
  testing::TempDir dir;
  std::string path = dir.File("old.db");
  sqlite3* db = nullptr;
  // Plain SQLite calls build the older table, since going through Storage would create the present
  // columns.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE devices (id TEXT PRIMARY KEY, pub BLOB NOT NULL, name TEXT "
                         "NOT NULL DEFAULT '', account INTEGER, host INTEGER NOT NULL DEFAULT 0, "
                         "last_seen INTEGER NOT NULL DEFAULT 0);"
                         "INSERT INTO devices (id, pub, name) VALUES ('0123456789abcdef', x'01', "
                         "'Old PC');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // The first pass adds the column and the second opens the file already upgraded, so the upgrade
  // must not fail or lose the row when there is nothing left to add.
  for (int open = 0; open < 2; ++open) {
    auto storage = Storage::Open(path);
    ASSERT_TRUE(storage.ok()) << storage.error().text;
    auto devices = (*storage)->Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Old PC");
    EXPECT_EQ(devices[0].address, "");
  }
}

TEST_F(StorageTest, ListingsAndRemovalForTheOperator) {
  auto ann = *storage->CreateAccount("ann@example.com", "Ann", "hash");
  ASSERT_TRUE(storage->CreateAccount("abe@example.com", "Abe", "hash").ok());
  auto key = *storage->CreateAccessKey("wfk_secret", ann);
  ASSERT_TRUE(storage->CreateAccessKey("wfk_other", std::nullopt).ok());
  ASSERT_TRUE(storage->RevokeAccessKey(key).ok());
  ASSERT_TRUE(
      storage->SaveDevice({"bbbbbbbbbbbbbbbb", {1}, "B", ann, true, 7, "2001:db8::1"}).ok());
  ASSERT_TRUE(storage->SaveDevice({"aaaaaaaaaaaaaaaa", {2}, "A", {}, false, 9, "192.0.2.1"}).ok());

  auto accounts = storage->Accounts();
  ASSERT_EQ(accounts.size(), 2u);
  // Ann was created first, so finding Abe in front shows that the listing does not follow the
  // order of creation.
  EXPECT_EQ(accounts[0].email, "abe@example.com");
  auto keys = storage->AccessKeyRecords();
  // AccessKeyRecords keeps revoked keys and marks them, while AccessKeys leaves them out: two
  // records here, one usable key below.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].revoked);
  EXPECT_EQ(keys[0].account, ann);
  EXPECT_FALSE(keys[1].revoked);
  EXPECT_EQ(storage->AccessKeys().size(), 1u);
  auto devices = storage->Devices();
  ASSERT_EQ(devices.size(), 2u);
  // This device was saved second but is listed first, as its id sorts before the other.
  EXPECT_EQ(devices[0].id, "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(devices[1].address, "2001:db8::1");
  EXPECT_EQ(devices[1].lastSeen, 7);

  ASSERT_TRUE(storage->RemoveDevice("aaaaaaaaaaaaaaaa").ok());
  EXPECT_FALSE(storage->FindDevice("aaaaaaaaaaaaaaaa"));
  EXPECT_FALSE(storage->RemoveDevice("aaaaaaaaaaaaaaaa").ok());
  // Pasted between quotes in a DELETE, this id would make the condition true for every row. The
  // count of one below shows that the other device is still there.
  EXPECT_FALSE(storage->RemoveDevice("x' OR '1'='1").ok());
  EXPECT_EQ(storage->Devices().size(), 1u);
}

TEST_F(StorageTest, DeviceWriterMergesChangesAndKeepsTheNewest) {
  auto account = *storage->CreateAccount("ann@example.com", "Ann", "hash");
  ASSERT_TRUE(storage->SaveDevice({"0123456789abcdef", {1}, "PC", std::nullopt, false, 1}).ok());
  // The account is set directly in the storage. The writer's Save below carries none, and the
  // enrolment must outlast it.
  ASSERT_TRUE(storage->SetEnrolment("0123456789abcdef", account).ok());
  {
    DeviceWriter writer(*storage, util::Logf());
    writer.Save({"0123456789abcdef", {1}, "Renamed", std::nullopt, false, 5, "192.0.2.1"});
    // The last round has i = 999, which is odd, so the host flag must end as false however many of
    // the changes were merged.
    for (int i = 0; i < 1000; ++i) writer.SetHost("0123456789abcdef", i % 2 == 0);
    writer.SetLastSeen("0123456789abcdef", 9);
    writer.SetHost("fedcba9876543210", true);  // no such device: nothing happens
    // The reads below follow at once, so Flush must not return before the waiting changes are in
    // the storage.
    writer.Flush();
    auto device = storage->FindDevice("0123456789abcdef");
    EXPECT_EQ(device->name, "Renamed");
    EXPECT_FALSE(device->host);
    EXPECT_EQ(device->lastSeen, 9);
    EXPECT_EQ(device->account, account);
    // Deliberately not flushed: the closing brace ends the writer, and its destructor has to store
    // this change.
    writer.SetHost("0123456789abcdef", true);
  }
  // Whatever was still waiting is written when the writer ends.
  EXPECT_TRUE(storage->FindDevice("0123456789abcdef")->host);
}

TEST(TextTest, PlausibleEmailAddresses) {
  for (std::string good : {"ann@example.com", "ann.lee+work@mail.example.co.uk", "a@b.c"}) {
    EXPECT_TRUE(IsPlausibleEmail(good)) << good;
  }
  // Among the faults are a missing side, a domain without a dot, empty labels, white space, a
  // second @ and a quoted local part.
  for (std::string bad : {"", "ann", "@example.com", "ann@", "ann@example", "ann@.com",
                          "ann@example.com.", "a b@example.com", "ann@@example.com",
                          "ann@example..com", "ann@exa\tmple.com", "\"ann\"@example.com"}) {
    EXPECT_FALSE(IsPlausibleEmail(bad)) << bad;
  }
  // The local part is 65 characters, one over the 64 that SMTP allows. The next address has 4 +
  // 250 + 4 = 258 characters, and its long label exceeds the 63 that DNS allows.
  EXPECT_FALSE(IsPlausibleEmail(std::string(65, 'a') + "@example.com"));
  EXPECT_FALSE(IsPlausibleEmail("ann@" + std::string(250, 'a') + ".com"));
}

TEST(CredentialsTest, PasswordHashesAreSaltedAndChecked) {
  auto first = HashPassword("correct horse", 1000);
  auto second = HashPassword("correct horse", 1000);
  ASSERT_TRUE(first.ok() && second.ok());
  // The same password and count must give different texts, because each hash has its own salt.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->starts_with("pbkdf2-sha256$1000$"));
  EXPECT_TRUE(CheckPassword("correct horse", *first));
  EXPECT_FALSE(CheckPassword("correct horse!", *first));
  // Damaged records must simply fail the check: missing fields, another scheme, a count of zero,
  // one too large for 32 bits, a field that is not Base64, and a count with a trailing letter.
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
  // The prefix takes 4 characters, which leaves 43 for the random part.
  EXPECT_EQ(key->size(), 47u);
  EXPECT_NE(*key, *other);
}

TEST(TextTest, EmailsNamesAndIds) {
  EXPECT_EQ(NormalEmail("  Ann@Example.COM\t"), "ann@example.com");
  EXPECT_EQ(NormalEmail("   "), "");
  EXPECT_EQ(ClientGroup("192.0.2.1"), "192.0.2.1");
  // An IPv6 address is reduced to its first four groups, so the two addresses ending differently
  // fall into one /64. A change in the fourth group, as from 2 to 3 below, gives another group.
  EXPECT_EQ(ClientGroup("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(ClientGroup("2001:db8:1:2:bbbb:1:2:3"), "2001:db8:1:2::/64");
  EXPECT_NE(ClientGroup("2001:db8:1:3::1"), ClientGroup("2001:db8:1:2::1"));
  // Text that does not parse as an address comes back unchanged.
  EXPECT_EQ(ClientGroup("not an address"), "not an address");
  // The limit counts bytes, and é takes two in UTF-8. A cut at 2 would split it, so the whole
  // character goes; at 3 it fits.
  EXPECT_EQ(TruncateUtf8("aé", 2), "a");
  EXPECT_EQ(TruncateUtf8("aé", 3), "aé");
  EXPECT_EQ(CharacterCount("ééé"), 3u);
  EXPECT_TRUE(IsDeviceId("0123456789abcdef"));
  EXPECT_FALSE(IsDeviceId("0123456789ABCDEF"));
  EXPECT_FALSE(IsDeviceId("0123456789abcde"));
}

}  // namespace
}  // namespace wayfern::server
