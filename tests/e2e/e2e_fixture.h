// The real binary end to end: the router's fixed paths (/usr/openresty/conf, /usr/tarvo/www) are replaced inside
// a private mount namespace: /usr is overlaid with a scratch layer, so nothing on the machine changes, and the
// nginx fixture's directories are bound over them. Pebble plays the CA.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <openssl/bn.h>
#include <openssl/x509.h>

#include "base/files.h"
#include "base/json.h"
#include "fixtures/nginx/nginx_fixture.h"
#include "fixtures/pebble/pebble_fixture.h"
#include "net/http_client.h"
#include "net/tls_probe.h"
#include "e2e/plugin_process.h"

namespace e2e {

inline std::string serialOf(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return "";
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  X509_free(x);
  return out;
}

// One request to the plug-in's API on port; the reply's JSON, or its body as a JSON string when it is not JSON.
// may_fail: the plug-in may end during the request (a crash on purpose); status 0 then.
struct Reply {
  long status;
  base::OrderedJson json;
};
inline Reply CallAPI(const std::string& port, const std::string& method, const std::string& path,
                     const std::string& body, std::chrono::seconds timeout, bool may_fail = false) {
  auto r = net::HttpClient(cfg::Outgoing{}).Do(
      {.Method = method, .URL = "http://127.0.0.1:" + port + path, .Body = body, .Timeout = timeout});
  if (!may_fail) {
    EXPECT_TRUE(r) << r.error().text();
  }
  if (!r) return {0, {}};
  auto j = base::ParseJSON(r->Body);
  return {r->Status, j ? *j : base::OrderedJson(r->Body)};
}

// The leaf certificate (DER) that nginx serves on its HTTPS port, empty when none could be read.
inline std::string ServedLeafOn(int https_port) {
  auto der = net::FetchLeafCertificate(std::to_string(https_port), 5s);
  return der ? *der : "";
}

class PluginFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/e2e-XXXXXX";
    root_ = mkdtemp(tmpl);
    // A private view of the file system before any thread exists: the router's fixed paths live in it.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    std::filesystem::create_directories(root_ + "/overlay/upper");
    std::filesystem::create_directories(root_ + "/overlay/work");
    std::string opts = "lowerdir=/usr,upperdir=" + root_ + "/overlay/upper,workdir=" + root_ + "/overlay/work";
    ASSERT_EQ(mount("overlay", "/usr", "overlay", 0, opts.c_str()), 0) << std::strerror(errno);
    std::filesystem::create_directories("/usr/openresty/conf");
    std::filesystem::create_directories("/usr/tarvo/www");

    auto nginx = fixtures::NginxFixture::Start({});
    ASSERT_TRUE(nginx) << nginx.error().text();
    nginx_ = std::move(*nginx);
    ASSERT_EQ(mount(nginx_->conf_dir().c_str(), "/usr/openresty/conf", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nginx_->www_dir().c_str(), "/usr/tarvo/www", nullptr, MS_BIND, nullptr), 0);

    fixtures::PebbleOptions po;
    po.http_port = nginx_->http_port();  // the CA validates HTTP-01 against the router's web server
    auto pebble = fixtures::Pebble::Start(po);
    ASSERT_TRUE(pebble) << pebble.error().text();
    pebble_ = std::move(*pebble);
    api_port_ = std::to_string(fixtures::FreePort());
  }
  void TearDown() override {
    plugin_.reset();
    pebble_.reset();
    nginx_.reset();
    umount2("/usr/tarvo/www", MNT_DETACH);
    umount2("/usr/openresty/conf", MNT_DETACH);
    umount2("/usr", MNT_DETACH);
    std::filesystem::remove_all(root_);
  }

  // extra settings come first and so win over the defaults ("NAME=value").
  void StartPlugin(const std::vector<std::string>& extra = {}) {
    plugin_.reset();
    std::vector<std::string> env = extra;
    env.insert(env.end(), {
            "APP_DATA_DIR=" + root_ + "/data", "APP_PORT_WEB=" + api_port_, "SSL_CONF_DIR=" + nginx_->ssl_dir(),
            "OPENRESTY_BIN=" + nginx_->control_program(), "TARVO_FUNC_API=" + root_ + "/func_api.sh",
            "ACME_CA_DIR_OVERRIDE=" + pebble_->DirectoryURL(), "SSL_CERT_FILE=" + pebble_->CABundle(),
            "ACME_DNS_RESOLVERS=" + pebble_->DNSServer()});
    plugin_ = std::make_unique<Plugin>(env, root_ + "/plugin-" + std::to_string(++starts_) + ".log");
    ASSERT_TRUE(plugin_->WaitListening()) << plugin_->Output();
  }

  using Reply = e2e::Reply;
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             bool may_fail = false) {
    return CallAPI(api_port_, method, path, body, 180s, may_fail);
  }
  std::string ServedLeaf() { return ServedLeafOn(nginx_->https_port()); }
  // Right after a reload nginx's old workers may still answer for a moment: wait (bounded) for a serial
  // other than the one given.
  std::string ServedSerialOtherThan(const std::string& old) {
    std::string serial;
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      serial = serialOf(ServedLeaf());
      if (serial != old) break;
      std::this_thread::sleep_for(50ms);
    }
    return serial;
  }

  std::string root_;
  std::string api_port_;
  std::unique_ptr<fixtures::NginxFixture> nginx_;
  std::unique_ptr<fixtures::Pebble> pebble_;
  std::unique_ptr<Plugin> plugin_;
  int starts_ = 0;
};


}  // namespace e2e
