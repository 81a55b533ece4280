#include "cfg/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace {

const char* kVars[] = {"APP_PORT_WEB", "APP_LISTEN_ADDR", "APP_DATA_DIR", "HOST_IP",
                       "OPENRESTY_BIN", "SSL_CONF_DIR", "TARVO_FUNC_API", "APP_ALLOWED_HOSTS"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

std::string releaseFile(const std::string& content) {
  char path[] = "/tmp/release-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace

TEST_F(ConfigTest, EmptyEnvironmentGivesRouterDefaults) {
  cfg::Config c = cfg::Load();
  EXPECT_EQ(c.Port, "8766");
  EXPECT_EQ(c.ListenAddr, "127.0.0.1");
  EXPECT_EQ(c.DataDir, "/etc/log/apps/tarvo-ssl/app/data");
  EXPECT_EQ(c.HostIP, "");
  EXPECT_EQ(c.Openresty, "openresty");
  EXPECT_EQ(c.SSLConf, "/usr/openresty/ssl");
  EXPECT_EQ(c.FuncAPI, "/usr/tarvo/function/func_api.sh");
  EXPECT_TRUE(c.AllowedHosts.empty());
  EXPECT_EQ(c.KeyPath(), "/etc/log/apps/tarvo-ssl/app/data/master.key");
}

TEST_F(ConfigTest, EmptyValueCountsAsUnsetOthersAreTakenVerbatim) {
  setenv("APP_PORT_WEB", "", 1);
  setenv("APP_LISTEN_ADDR", "0.0.0.0", 1);
  setenv("APP_DATA_DIR", "/tmp//data/", 1);
  cfg::Config c = cfg::Load();
  EXPECT_EQ(c.Port, "8766");
  EXPECT_EQ(c.ListenAddr, "0.0.0.0");
  EXPECT_EQ(c.KeyPath(), "/tmp/data/master.key");
  setenv("APP_ALLOWED_HOSTS", " router.example.com, ,Box.Example:8443,", 1);
  EXPECT_EQ(cfg::Load().AllowedHosts, (std::vector<std::string>{"router.example.com", "Box.Example:8443"}));
  setenv("APP_PORT_WEB", "not-a-port", 1);
  EXPECT_EQ(cfg::Load().Port, "not-a-port");
}

TEST(DeviceID, ReadsFirstNonEmptyGwidLine) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"NAME=x\nGWID=   \nGWID=second\nGWID=third\n", "second"},
      {"  GWID=  padded value \r\n", "padded value"},
      {"gwid=lower\nGWID =space\n", "moqent-dorvay-xhun"},
      {"GWID=\"quoted\"=x\n", "\"quoted\"=x"},
      {"GWID=a\rOTHER=b\r", "a\rOTHER=b"},
      {"X=1\rGWID=b\r", "moqent-dorvay-xhun"},
      {"", "moqent-dorvay-xhun"},
  };
  for (const auto& c : cases) {
    std::string path = releaseFile(c.content);
    EXPECT_EQ(cfg::DeviceID(path), c.want) << c.content;
    unlink(path.c_str());
  }
  EXPECT_EQ(cfg::DeviceID("/nonexistent/release"), "moqent-dorvay-xhun");
}

TEST(Outgoing, ResolverListIsSplitOnCommas) {
  setenv("ACME_DNS_RESOLVERS", "127.0.0.1:8053, [::1]:53,", 1);
  EXPECT_EQ(cfg::LoadOutgoing().DNSResolvers, (std::vector<std::string>{"127.0.0.1:8053", "[::1]:53"}));
  unsetenv("ACME_DNS_RESOLVERS");
  EXPECT_TRUE(cfg::LoadOutgoing().DNSResolvers.empty());
}
