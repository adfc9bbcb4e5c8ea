// The connection caps: per address, in total, and which connection makes room.
#include "connection_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace wayfern::server {
namespace {

TEST(ConnectionTableTest, AddressShareThenOldestUnregisteredMakesRoom) {
  ConnectionTable table(3, 2);
  std::vector<std::string> evicted;
  auto admit = [&](const std::string& group, const std::string& name) {
    return table.Admit(group, [&evicted, name] { evicted.push_back(name); });
  };
  auto a1 = admit("192.0.2.1", "a1");
  auto a2 = admit("192.0.2.1", "a2");
  ASSERT_TRUE(a1.entry && a2.entry);
  auto a3 = admit("192.0.2.1", "a3");
  EXPECT_FALSE(a3.entry);
  EXPECT_EQ(a3.refusal, ConnectionTable::Refusal::AddressFull);

  auto b1 = admit("192.0.2.2", "b1");
  ASSERT_TRUE(b1.entry);
  table.Registered(*a1.entry);
  // Full: the oldest that has not registered (a2, not a1) gives way.
  auto c1 = admit("192.0.2.3", "c1");
  ASSERT_TRUE(c1.entry);
  EXPECT_EQ(evicted, std::vector<std::string>{"a2"});
  EXPECT_EQ(c1.evicted, "192.0.2.1");
  EXPECT_EQ(table.size(), 3u);
  // The evicted one's end does not free a second place; its address has room again.
  a2.entry.reset();
  EXPECT_EQ(table.size(), 3u);
  table.Registered(*b1.entry);
  table.Registered(*c1.entry);
  auto d1 = admit("192.0.2.4", "d1");
  EXPECT_FALSE(d1.entry);
  EXPECT_EQ(d1.refusal, ConnectionTable::Refusal::ServerFull);
  b1.entry.reset();
  EXPECT_TRUE(admit("192.0.2.1", "a4").entry);
}

}  // namespace
}  // namespace wayfern::server
