#include <chrono>

#include <gtest/gtest.h>

#include "net/dial.hpp"

namespace {

const net::HostsCache::Addresses kLoopback = {boost::asio::ip::make_address("127.0.0.1"),
                                              boost::asio::ip::make_address("::1")};

TEST(HostsCache, KeptAddressesServeUntilTheyAge) {
  net::HostsCache hosts;
  net::HostsCache::Addresses got;
  EXPECT_FALSE(hosts.Take("localhost", got)) << "nothing kept yet: the caller resolves";
  hosts.Put("localhost", kLoopback);
  ASSERT_TRUE(hosts.Take("localhost", got));
  EXPECT_EQ(got, kLoopback);
  EXPECT_FALSE(hosts.Take("other", got)) << "each name is kept on its own";
}

// Aged addresses: one caller is sent to resolve again while the others go on with what is kept; a
// failed lookup sends the next caller to try again.
TEST(HostsCache, OneCallerRefreshesAgedAddressesTheOthersGoOn) {
  net::HostsCache hosts(std::chrono::seconds(0));
  net::HostsCache::Addresses got;
  hosts.Put("localhost", kLoopback);
  EXPECT_FALSE(hosts.Take("localhost", got)) << "aged: this caller refreshes";
  ASSERT_TRUE(hosts.Take("localhost", got)) << "meanwhile the others use the aged addresses";
  EXPECT_EQ(got, kLoopback);
  hosts.Forget("localhost");
  EXPECT_FALSE(hosts.Take("localhost", got)) << "the refresh failed: the next caller tries again";
  hosts.Put("localhost", {kLoopback[0]});
  EXPECT_FALSE(hosts.Take("localhost", got)) << "a zero lifetime ages at once";
}

}  // namespace
