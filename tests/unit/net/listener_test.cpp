// Listen addresses: the port of "host:port" as a number or a service name.
#include "net/listener.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace wsc::net {
namespace {

TEST(Listen, PortTexts) {
  const std::pair<std::string, unsigned short> cases[] = {
      {":http", 80}, {":0", 0}, {":", 0}, {":+8080", 8080}, {":00065535", 65535}, {"[::1]:443", 443},
  };
  for (const auto& [addr, port] : cases) {
    ListenAddress out;
    EXPECT_EQ(base::failureText(parseListenAddress(addr, out)), "") << addr;
    EXPECT_EQ(out.port, port) << addr;
  }
}

}  // namespace
}  // namespace wsc::net
