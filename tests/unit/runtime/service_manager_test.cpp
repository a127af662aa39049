#include "runtime/service_manager.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

// The manager's end: a datagram socket bound to a path or an abstract name.
struct Listener {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  explicit Listener(const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), offsetof(sockaddr_un, sun_path) + name.size()), 0);
  }
  ~Listener() { ::close(fd); }
  std::string Next() {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? std::string("<error>") : std::string(buf, static_cast<std::size_t>(n));
  }
};

TEST(ServiceManager, ReadinessReachesPathAndAbstractSockets) {
  const std::string path = ::testing::TempDir() + "notify-" + std::to_string(::getpid());
  ::unlink(path.c_str());
  const std::string abstract = "@vorlin-notify-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    Listener manager(name);
    const runtime::ServiceManager told(name);
    EXPECT_TRUE(told.Notify("READY=1"));
    EXPECT_TRUE(told.Status("serving on 8000"));
    EXPECT_TRUE(told.Notify("STOPPING=1"));
    EXPECT_EQ(manager.Next(), "READY=1") << name;
    EXPECT_EQ(manager.Next(), "STATUS=serving on 8000") << name;
    EXPECT_EQ(manager.Next(), "STOPPING=1") << name;
  }
  ::unlink(path.c_str());
}

TEST(ServiceManager, NoSocketIsNotAnErrorButAnUnusableOneIs) {
  EXPECT_TRUE(runtime::ServiceManager().Notify("READY=1"));
  for (const char* bad : {"relative/socket", "/nonexistent/dir/socket"})
    EXPECT_FALSE(runtime::ServiceManager(bad).Notify("READY=1")) << bad;
}

// The runtime owns the one the program's main named, and every caller reaches it there.
TEST(ServiceManager, TheRuntimeSpeaksThroughTheSocketItWasGiven) {
  const std::string abstract = "@vorlin-notify-rt-" + std::to_string(::getpid());
  Listener manager(abstract);
  runtime::Runtime rt({.threads = 1, .notify_socket = abstract});
  EXPECT_TRUE(rt.service_manager().Status("opening port 8000 in the firewall"));
  EXPECT_EQ(manager.Next(), "STATUS=opening port 8000 in the firewall");
  EXPECT_TRUE(runtime::Runtime({.threads = 1}).service_manager().Notify("READY=1"));
}

// A status text is one assignment: a line feed inside it must not become a second one (a READY=1 or
// MAINPID= smuggled in through an error text), and the manager keeps only a short line anyway.
TEST(ServiceManager, StatusIsOneShortLine) {
  const std::string long_text(300, 'x');
  const struct {
    std::string text, sent;
  } cases[] = {
      {"waiting 240 s before the second directory lookup", "STATUS=waiting 240 s before the second directory lookup"},
      {"lookup failed\nREADY=1", "STATUS=lookup failed READY=1"},
      {std::string("tab\there\r\x7f", 11), "STATUS=tab here   "},  // a NUL too
      {long_text, "STATUS=" + long_text.substr(0, 256)},
      {"", "STATUS="},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::StatusAssignment(c.text), c.sent) << c.text;
}

}  // namespace
