#include "net/resolve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixtures/pebble/fake_dns.h"

using namespace std::chrono_literals;

namespace net {
namespace {

struct HostsFile {
  explicit HostsFile(const std::string& content) {
    path = (std::filesystem::temp_directory_path() / ("hosts-" + std::to_string(::getpid()))).string();
    std::ofstream(path) << content;
  }
  ~HostsFile() { std::filesystem::remove(path); }
  std::string path;
};

TEST(HostsLookup, MatchesNamesAndAliasesCaseInsensitivelyInFileOrder) {
  const std::string hosts =
      "# comment api.example.test\n"
      "127.0.0.1\tlocalhost\n"
      "10.0.0.7 dns-api.lan API.Example.test # trailing comment\n"
      "not-an-address api.example.test\n"
      "  fd00::7   api.example.test.\n"
      "10.0.0.8 other.test\n";
  struct Case {
    const char* name;
    std::vector<std::string> want;
  } cases[] = {
      {"api.example.test", {"10.0.0.7", "fd00::7"}},
      {"API.EXAMPLE.TEST.", {"10.0.0.7", "fd00::7"}},
      {"dns-api.lan", {"10.0.0.7"}},
      {"example.test", {}},
      {"comment", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(HostsLookup(hosts, c.name), c.want) << c.name;
}

TEST(TCPPort, NumbersAndServiceNamesFromTheServicesFile) {
  HostsFile services(
      "# name port/protocol aliases\n"
      "http\t\t80/tcp\t\twww # WorldWideWeb\n"
      "domain\t\t53/udp\n"
      "console 8766/tcp ssl-plugin\n");
  struct Case {
    const char* port;
    std::optional<uint16_t> want;
  } cases[] = {
      {"8766", 8766}, {"0", 0}, {"65535", 65535}, {"65536", std::nullopt}, {"80x", std::nullopt},
      {"", std::nullopt}, {"http", 80}, {"www", 80}, {"ssl-plugin", 8766},
      {"domain", std::nullopt},  // a UDP-only service
      {"no-such-service", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TCPPort(c.port, services.path), c.want) << c.port;
}

TEST(Resolve, LiteralsThenHostsFileThenDns) {
  fixtures::FakeDNS dns;
  ASSERT_TRUE(dns.Ok());
  dns.Add("test. 60 IN SOA ns.test. admin.test. 1 60 60 60 60");
  dns.Add("both.test. 60 IN AAAA 2001:db8::5");
  dns.Add("both.test. 60 IN A 192.0.2.5");
  dns.Add("listed.test. 60 IN A 192.0.2.99");  // the hosts file wins over DNS
  HostsFile hosts("192.0.2.1 listed.test\n");
  ResolveOptions o{.HostsFile = hosts.path, .Servers = {dns.Address()}, .Timeout = 2000ms};

  struct Case {
    const char* host;
    std::vector<std::string> want;
  } cases[] = {
      {"192.0.2.10", {"192.0.2.10"}},
      {"[2001:db8::1]", {"2001:db8::1"}},
      {"listed.test", {"192.0.2.1"}},
      {"both.test", {"192.0.2.5", "2001:db8::5"}},  // IPv4 first whatever the answer order
      {"localhost", {"127.0.0.1", "::1"}},          // even when the hosts file lacks it
  };
  for (const auto& c : cases) {
    auto got = Resolve(c.host, o);
    ASSERT_TRUE(got) << c.host << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.host;
  }
  // Only the name asked about went to the DNS server: literals, hosts entries and localhost never do.
  for (const auto& q : dns.Questions()) EXPECT_EQ(q.name, "both.test.");
}

TEST(Resolve, UnknownNamesAndDeadServersAreClearErrors) {
  fixtures::FakeDNS dns;
  ASSERT_TRUE(dns.Ok());
  dns.Add("test. 60 IN SOA ns.test. admin.test. 1 60 60 60 60");
  ResolveOptions o{.HostsFile = "/nonexistent/hosts", .Servers = {dns.Address()}, .Timeout = 2000ms};
  auto missing = Resolve("missing.test", o);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kNoSuchHost));
  EXPECT_EQ(missing.error().text(), "lookup missing.test: no such host");

  o.Servers = {"127.0.0.1:1"};
  o.Timeout = 300ms;
  auto dead = Resolve("missing.test", o);
  ASSERT_FALSE(dead);
  EXPECT_FALSE(base::Is(dead.error(), kNoSuchHost)) << dead.error().text();

  EXPECT_FALSE(Resolve("", o));
}

}  // namespace
}  // namespace net
