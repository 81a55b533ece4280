// Connection attempts against an address that drops them, in a network namespace of the test's own (root,
// as the end-to-end tests run) so that its addresses and the hosts file it mounts are nobody else's.
#include "net/dial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "fixtures/dns/real_dns.h"
#include "net/hosts.h"
#include "net/http_client.h"
#include "net/test/test_http_server.h"

using namespace std::chrono_literals;

namespace {

// A listener whose accept queue is full: the kernel drops every further connection attempt (SYN) to it, as a
// dead address does, so a connect hangs and retries instead of being refused.
struct DroppingListener {
  DroppingListener(const char* addr, int port) {
    sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
    inet_pton(AF_INET, addr, &sa.sin_addr);
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(listener, 0) == 0;
    filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = ok && connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~DroppingListener() {
    close(filler);
    close(listener);
  }
  int listener = -1, filler = -1;
  bool ok = false;
};

// A name whose first address drops connection attempts and whose second answers costs one attempt delay,
// not the request's whole deadline.
TEST(Dial, DeadFirstAddressCostsOneAttemptDelay) {
  auto entered = fixtures::EnterPrivateNetwork();
  ASSERT_TRUE(entered) << entered.error().text();
  char hosts[] = "/tmp/dial-test-hosts-XXXXXX";
  ::close(::mkstemp(hosts));
  std::ofstream(hosts) << "127.0.0.2 dead-first.test\n127.0.0.1 dead-first.test localhost\n";
  ASSERT_EQ(mount(hosts, net::kHostsFile, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  std::remove(hosts);

  testhttp::TestServer srv([](const testhttp::SeenRequest&, testhttp::ServerReply& res) { res.Body = "alive"; });
  DroppingListener dead("127.0.0.2", srv.port());
  ASSERT_TRUE(dead.ok) << std::strerror(errno);
  const std::string port = std::to_string(srv.port());
  net::HttpClient client(cfg::Outgoing{});
  auto probe = client.Do({.URL = "http://127.0.0.2:" + port + "/", .Timeout = 500ms});
  ASSERT_FALSE(probe);
  ASSERT_TRUE(base::Is(probe.error(), base::kTimedOut)) << "the address must drop, not refuse: " << probe.error().text();

  auto started = std::chrono::steady_clock::now();
  auto r = client.Do({.URL = "http://dead-first.test:" + port + "/", .Timeout = 10s});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Body, "alive");
  EXPECT_GE(took, net::kConnectionAttemptDelay);
  EXPECT_LT(took, net::kConnectionAttemptDelay + 750ms);
  std::printf("request to a name with a dead first address: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
