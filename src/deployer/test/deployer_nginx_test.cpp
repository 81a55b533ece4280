// The deployer against real nginx playing the router's web server (tests/fixtures/nginx), with small
// function-API scripts of the tests' own that record their arguments and print a reply.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "deployer/router_deployer.h"
#include "fixtures/nginx/nginx_fixture.h"
#include "fixtures/nginx/test_cert.h"
#include "net/tls_probe.h"

namespace deployer {
namespace {

using namespace std::chrono_literals;
using fixtures::MakeCert;
using fixtures::NginxFixture;
using fixtures::NginxOptions;
using fixtures::TestCert;

constexpr char kDomain[] = "router.example.com";

// One router: nginx, the settings pointing at it and a deployer with the fixture's fixed paths.
struct Router {
  std::unique_ptr<NginxFixture> nginx;
  cfg::Config cfg;
  std::unique_ptr<RouterDeployer> deployer;

  std::string crt() const { return nginx->ssl_dir() + "/server.crt"; }
  std::string key() const { return nginx->ssl_dir() + "/server.key"; }
  std::string func_api() const { return cfg.FuncAPI; }
  std::string args_file() const { return nginx->root() + "/func_api.args"; }

  // A function-API script that records one argument per line and replies with reply (and exit code).
  void WriteScript(const std::string& reply, int exit_code = 0, mode_t mode = 0755) const {
    std::string s = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file() + "'\n";
    s += "cat <<'EOF'\n" + reply + "\nEOF\nexit " + std::to_string(exit_code) + "\n";
    ASSERT_TRUE(base::WriteFileAtomic(func_api(), s, mode));
  }
};

// Starts nginx (a fixture that cannot start is a failure, never a skip) and builds the deployer on it.
std::unique_ptr<Router> StartRouter(const NginxOptions& options = {}) {
  auto started = NginxFixture::Start(options);
  EXPECT_TRUE(started) << (started ? "" : started.error().text());
  if (!started) return nullptr;
  auto r = std::make_unique<Router>();
  r->nginx = std::move(*started);
  r->cfg.Openresty = r->nginx->control_program();
  r->cfg.SSLConf = r->nginx->ssl_dir();
  r->cfg.FuncAPI = r->nginx->root() + "/func_api.sh";  // absent unless a test writes it
  RouterPaths paths{r->nginx->port_file(), r->nginx->site_conf(), r->nginx->site_backup(), r->nginx->www_dir()};
  r->deployer = std::make_unique<RouterDeployer>(r->cfg, paths);
  return r;
}

std::unique_ptr<Router> StartRouterServing(const TestCert& cert) {
  NginxOptions options;
  options.cert_pem = cert.chain_pem;
  options.key_pem = cert.key_pem;
  return StartRouter(options);
}

std::string Read(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : "<" + text.error().text() + ">";
}

mode_t Mode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string ServedSerial(const NginxFixture& nginx) {
  auto leaf = net::FetchLeafCertificate(std::to_string(nginx.https_port()), 2s);
  return leaf ? fixtures::SerialOf(*leaf) : "<" + leaf.error().text() + ">";
}

// A reload takes effect asynchronously in nginx: wait (bounded) until the serial is served.
std::string AwaitServedSerial(const NginxFixture& nginx, const std::string& serial) {
  std::string served;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    served = ServedSerial(nginx);
    if (served == serial) break;
    std::this_thread::sleep_for(50ms);
  }
  return served;
}

std::vector<std::string> Lines(std::initializer_list<std::string> lines) { return lines; }

TEST(DeployNginx, FirstInstallationAndReplacementsAreConfirmedByHandshake) {
  auto r = StartRouter();
  ASSERT_TRUE(r);
  // Before the first installation the HTTPS port refuses handshakes.
  EXPECT_EQ(ServedSerial(*r->nginx).front(), '<');

  auto first = MakeCert({kDomain});
  auto st = r->deployer->Deploy(kDomain, first.chain_pem, first.key_pem);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(AwaitServedSerial(*r->nginx, first.serial_hex), first.serial_hex);
  EXPECT_EQ(Read(r->crt()), first.chain_pem);
  EXPECT_EQ(Read(r->key()), first.key_pem);
  EXPECT_EQ(Mode(r->crt()), 0644u);
  EXPECT_EQ(Mode(r->key()), 0600u);
  EXPECT_FALSE(base::PathExists(r->crt() + ".bak"));  // nothing to back up the first time
  EXPECT_FALSE(base::PathExists(r->key() + ".bak"));
  EXPECT_EQ(r->nginx->Calls(), Lines({"-t", "-s reload"}));

  // Replacements: a plain name, a wildcard configuration with its wildcard entry, an IP configuration.
  fixtures::CertFields ip_fields;
  ip_fields.ips = {"192.0.2.7"};
  ip_fields.rsa = true;
  const std::pair<std::string, TestCert> next[] = {
      {kDomain, MakeCert({kDomain})},
      {"*.example.com", MakeCert({"*.example.com", "example.com"})},
      {"192.0.2.7", MakeCert(ip_fields)},
  };
  TestCert previous = first;
  for (const auto& [domain, cert] : next) {
    r->nginx->ClearCalls();
    st = r->deployer->Deploy(domain, cert.chain_pem, cert.key_pem);
    ASSERT_TRUE(st) << domain << ": " << st.error().text();
    EXPECT_EQ(AwaitServedSerial(*r->nginx, cert.serial_hex), cert.serial_hex) << domain;
    EXPECT_EQ(Read(r->crt() + ".bak"), previous.chain_pem);
    EXPECT_EQ(Read(r->key() + ".bak"), previous.key_pem);
    EXPECT_EQ(Mode(r->crt() + ".bak"), 0600u);
    EXPECT_EQ(Mode(r->key()), 0600u);
    EXPECT_EQ(r->nginx->Calls(), Lines({"-t", "-s reload"}));
    previous = cert;
  }
}

TEST(DeployNginx, FailedTestOrReloadRollsBackToThePreviousCertificate) {
  auto old = MakeCert({kDomain});
  auto r = StartRouterServing(old);
  ASSERT_TRUE(r);
  auto fresh = MakeCert({kDomain});

  // The web server's own test rejects a garbage certificate (the runtime installation has no pair check).
  auto st = r->deployer->DeployRuntime(kDomain, "not a certificate\n", fresh.key_pem);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("OpenResty配置检查失败: exit status 1, ")) << st.error().text();
  EXPECT_NE(st.error().text().find("cannot load certificate"), std::string::npos) << st.error().text();
  EXPECT_EQ(Read(r->crt()), old.chain_pem);
  EXPECT_EQ(Read(r->key()), old.key_pem);
  EXPECT_EQ(Mode(r->key()), 0600u);
  EXPECT_EQ(r->nginx->Calls(), Lines({"-t", "-s reload"}));  // no reload of the broken files, one to go back
  EXPECT_EQ(AwaitServedSerial(*r->nginx, old.serial_hex), old.serial_hex);

  // The runtime installation takes a mismatched pair as it is; nginx refuses it and the rollback follows.
  r->nginx->ClearCalls();
  st = r->deployer->DeployRuntime(kDomain, fresh.chain_pem, old.key_pem);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("OpenResty配置检查失败: exit status 1, ")) << st.error().text();
  EXPECT_EQ(Read(r->crt()), old.chain_pem);
  EXPECT_EQ(r->nginx->Calls(), Lines({"-t", "-s reload"}));

  // A test failure: the message carries the exit status and the program's trimmed output.
  r->nginx->ClearCalls();
  r->nginx->FailNext("-t", "  nginx: [emerg] unexpected end of file  \n");
  st = r->deployer->Deploy(kDomain, fresh.chain_pem, fresh.key_pem);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "OpenResty配置检查失败: exit status 1, nginx: [emerg] unexpected end of file");
  EXPECT_EQ(Read(r->crt()), old.chain_pem);

  // The reload reports failure after nginx did load the new files: the rollback's reload puts the old back.
  r->nginx->ClearCalls();
  r->nginx->FailNext("-s", "reload refused");
  st = r->deployer->Deploy(kDomain, fresh.chain_pem, fresh.key_pem);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "OpenResty reload失败: exit status 1, reload refused");
  EXPECT_EQ(r->nginx->Calls(), Lines({"-t", "-s reload", "-s reload"}));
  EXPECT_EQ(Read(r->crt()), old.chain_pem);
  EXPECT_EQ(Read(r->key()), old.key_pem);
  EXPECT_EQ(Read(r->crt() + ".bak"), old.chain_pem);
  EXPECT_EQ(AwaitServedSerial(*r->nginx, old.serial_hex), old.serial_hex);
}

// A control program that hangs: the time limit ends it with everything it started, and the message says the
// limit was reached; nginx, which left for its own session, keeps serving.
TEST(DeployNginx, HungControlProgramIsEndedWithItsChildren) {
  auto old = MakeCert({kDomain});
  auto r = StartRouterServing(old);
  ASSERT_TRUE(r);
  const std::string children = r->nginx->root() + "/children";
  const std::string wrapper = r->nginx->root() + "/hanging-openresty";
  ASSERT_TRUE(base::WriteFileAtomic(wrapper,
                                    "#!/bin/sh\nif [ \"$1\" = \"-s\" ]; then sleep 60 & echo $! >> " + children +
                                        "; echo reloading; sleep 60; fi\nexec " + r->nginx->control_program() +
                                        " \"$@\"\n",
                                    0755));
  cfg::Config cfg = r->cfg;
  cfg.Openresty = wrapper;
  RouterPaths paths{r->nginx->port_file(), r->nginx->site_conf(), r->nginx->site_backup(), r->nginx->www_dir()};
  RouterDeployer hanging(cfg, paths, TimeLimits{.Control = 400ms, .FuncAPI = 400ms});
  auto fresh = MakeCert({kDomain});
  auto st = hanging.Deploy(kDomain, fresh.chain_pem, fresh.key_pem);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "OpenResty reload失败: signal: killed (已达时间限制400ms), reloading");
  // The reload and the rollback's reload each started a child; neither outlived its limit.
  std::string pids = Read(children);
  int checked = 0;
  for (size_t at = 0; at < pids.size();) {
    size_t nl = pids.find('\n', at);
    const std::string pid = pids.substr(at, nl - at);
    at = nl == std::string::npos ? pids.size() : nl + 1;
    auto stat = base::ReadFile("/proc/" + pid + "/stat");
    for (int i = 0; i < 100 && stat && stat->find(") Z") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      stat = base::ReadFile("/proc/" + pid + "/stat");
    }
    EXPECT_TRUE(!stat || stat->find(") Z") != std::string::npos) << "child " << pid << " still runs";
    ++checked;
  }
  EXPECT_EQ(checked, 2);
  EXPECT_EQ(Read(r->crt()), old.chain_pem);
  EXPECT_EQ(AwaitServedSerial(*r->nginx, old.serial_hex), old.serial_hex);
}

// What became of a rollback is noted beside the installation's unchanged error: a rollback after a reload
// that hung gets a short limit of its own (the whole failed installation costs one limit and a little), and a
// restore whose write really fails (files made immutable, which binds root too) is a failure, not a success.
TEST(DeployNginx, RollbackFateIsNotedAndAHungReloadCostsOneLimit) {
  struct Case {
    const char* name;
    std::string on_reload;  // shell run by the control program on "-s"; on "-t" for fail_test
    bool fail_test;
    std::string want_error_prefix;
    std::vector<std::string> want_notes;
  };
  auto old = MakeCert({kDomain});
  auto r = StartRouterServing(old);
  ASSERT_TRUE(r);
  const std::string ssl = r->nginx->ssl_dir();
  const std::string immutable = "chattr +i " + ssl + "/server.crt " + ssl + "/server.key " + ssl;
  const std::string once = r->nginx->root() + "/hung-once";
  const Case cases[] = {
      {"hung reload", "[ -e " + once + " ] || { touch " + once + "; echo reloading; sleep 30; }", false, "OpenResty reload失败: signal: killed (已达时间限制2s), reloading",
       {"rollback/success 已恢复之前的证书并reload"}},
      {"hung reload, hung rollback", "sleep 30", false, "OpenResty reload失败: signal: killed (已达时间限制2s), ",
       {"rollback/failed 已恢复之前的证书，reload失败: signal: killed (已达时间限制300ms), "}},
      {"restore cannot be written", immutable + "; echo bad; exit 1", true, "OpenResty配置检查失败: exit status 1, bad",
       {"rollback/failed 恢复之前的证书失败: open " + ssl + "/server.crt: operation not permitted"}},
  };
  for (const auto& c : cases) {
    const std::string wrapper = r->nginx->root() + "/openresty-" + std::to_string(&c - cases);
    const std::string step = c.fail_test ? "-t" : "-s";
    ASSERT_TRUE(base::WriteFileAtomic(wrapper,
                                      "#!/bin/sh\nif [ \"$1\" = \"" + step + "\" ]; then " + c.on_reload +
                                          "; fi\nexec " + r->nginx->control_program() + " \"$@\"\n",
                                      0755));
    cfg::Config cfg = r->cfg;
    cfg.Openresty = wrapper;
    RouterPaths paths{r->nginx->port_file(), r->nginx->site_conf(), r->nginx->site_backup(), r->nginx->www_dir()};
    RouterDeployer deployer(cfg, paths, TimeLimits{.Control = 2s, .AfterHang = 300ms});
    std::vector<std::string> notes;
    deployer.SetNote([&](base::Row row) {
      EXPECT_EQ(row.Domain, kDomain);
      notes.push_back(row.Action.text() + "/" + row.Status.text() + " " + row.Detail);
    });
    auto fresh = MakeCert({kDomain});
    const auto started = std::chrono::steady_clock::now();
    auto st = deployer.Deploy(kDomain, fresh.chain_pem, fresh.key_pem);
    const auto took = std::chrono::steady_clock::now() - started;
    (void)base::RunCommand({"chattr", "-i", ssl, ssl + "/server.crt", ssl + "/server.key"}, 5s);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().text().starts_with(c.want_error_prefix)) << c.name << ": " << st.error().text();
    EXPECT_EQ(notes, c.want_notes) << c.name;
    // One limit for the hung step, at most 300 ms for the rollback's reload, and the rest of the work.
    EXPECT_LT(took, 2s + 300ms + 1500ms) << c.name;
    // Back to the old pair for the next case (the failed restore left the new one in place).
    ASSERT_TRUE(r->deployer->DeployRuntime(kDomain, old.chain_pem, old.key_pem)) << c.name;
  }
}

// A served pair whose key is not its certificate's (left by a crash of an older version) is never taken as the
// pair to go back to; replaced files keep their owner and group, and the key loses the bits for others.
TEST(DeployNginx, MismatchedServedPairIsNeverBackedUpAndOwnersStay) {
  auto old = MakeCert({kDomain});
  auto r = StartRouterServing(old);
  ASSERT_TRUE(r);
  auto fresh = MakeCert({kDomain});
  ASSERT_TRUE(r->deployer->Deploy(kDomain, fresh.chain_pem, fresh.key_pem));
  ASSERT_EQ(Read(r->crt() + ".bak"), old.chain_pem);

  auto stranger = MakeCert({kDomain});
  ASSERT_TRUE(base::WriteFileAtomic(r->crt(), stranger.chain_pem, 0644));  // beside fresh's key
  r->nginx->FailNext("-t", "nginx: [emerg] broken on purpose");
  auto third = MakeCert({kDomain});
  ASSERT_FALSE(r->deployer->Deploy(kDomain, third.chain_pem, third.key_pem));
  EXPECT_EQ(Read(r->crt() + ".bak"), old.chain_pem);  // the mismatched pair was not backed up
  EXPECT_EQ(Read(r->key() + ".bak"), old.key_pem);
  EXPECT_EQ(Read(r->crt()), third.chain_pem);  // nothing matching to go back to: the new pair stays
  EXPECT_EQ(Read(r->key()), third.key_pem);

  ASSERT_EQ(::chown(r->key().c_str(), 1234, 2345), 0);
  ASSERT_EQ(::chmod(r->key().c_str(), 0644), 0);
  ASSERT_TRUE(r->deployer->Deploy(kDomain, fresh.chain_pem, fresh.key_pem));
  struct stat st{};
  ASSERT_EQ(::stat(r->key().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((r->key() + ".bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  EXPECT_EQ(AwaitServedSerial(*r->nginx, fresh.serial_hex), fresh.serial_hex);
}

// The cases wait out most or all of the retry schedule (up to 7.5 s), so they run side by side.
TEST(DeployNginx, VerificationRetriesOnScheduleThenRollsBack) {
  auto old = MakeCert({kDomain});
  auto replaced = StartRouterServing(old);
  auto first = StartRouter();
  // The port file names a port that keeps serving another certificate, valid for the same name: a handshake
  // that does not show the certificate just written proves nothing (as when a reload did not take).
  auto stale = StartRouterServing(old);
  auto elsewhere = StartRouterServing(MakeCert({kDomain}));
  ASSERT_TRUE(replaced && first && stale && elsewhere);
  ASSERT_TRUE(base::WriteFileAtomic(stale->nginx->port_file(),
                                    "listen " + std::to_string(elsewhere->nginx->https_port()) + " ssl;\n", 0644));
  auto wrong = MakeCert({"other.example.com"});
  auto right = MakeCert({kDomain});

  // The port answers with a certificate for another name until the right one appears there after about four
  // seconds: the fifth attempt, after 0.5 + 1 + 1.5 + 2 s of waiting, succeeds.
  auto late = StartRouter();
  auto late_server = StartRouterServing(wrong);
  ASSERT_TRUE(late && late_server);
  ASSERT_TRUE(base::WriteFileAtomic(late->nginx->port_file(),
                                    "listen " + std::to_string(late_server->nginx->https_port()) + " ssl;\n", 0644));
  auto late_cert = MakeCert({kDomain});
  base::Status late_st, stale_st;
  std::chrono::steady_clock::duration late_took{};
  std::thread c([&] { stale_st = stale->deployer->Deploy(kDomain, right.chain_pem, right.key_pem); });
  std::thread d([&] {
    auto start = std::chrono::steady_clock::now();
    late_st = late->deployer->Deploy(kDomain, late_cert.chain_pem, late_cert.key_pem);
    late_took = std::chrono::steady_clock::now() - start;
  });
  std::thread e([&] {
    std::this_thread::sleep_for(4200ms);
    (void)base::WriteFileAtomic(late_server->crt(), late_cert.chain_pem, 0644);
    (void)base::WriteFileAtomic(late_server->key(), late_cert.key_pem, 0600);
    (void)base::RunCommand({late_server->nginx->control_program(), "-s", "reload"}, 10s);
  });

  base::Status replaced_st, first_st;
  std::chrono::steady_clock::duration replaced_took{}, first_took{};
  auto run = [&](Router& r, base::Status& st, std::chrono::steady_clock::duration& took) {
    auto start = std::chrono::steady_clock::now();
    st = r.deployer->Deploy(kDomain, wrong.chain_pem, wrong.key_pem);
    took = std::chrono::steady_clock::now() - start;
  };
  std::thread a([&] { run(*replaced, replaced_st, replaced_took); });
  std::thread b([&] { run(*first, first_st, first_took); });
  a.join();
  b.join();
  c.join();
  d.join();
  e.join();

  ASSERT_TRUE(late_st) << late_st.error().text();
  EXPECT_GE(late_took, 5000ms);
  EXPECT_LT(late_took, 7500ms);

  ASSERT_FALSE(stale_st);
  EXPECT_EQ(stale_st.error().text(), "证书验证失败: 收到的证书不是新写入的证书");
  EXPECT_EQ(Read(stale->crt()), old.chain_pem);
  EXPECT_EQ(stale->nginx->Calls(), Lines({"-t", "-s reload", "-s reload"}));

  const std::string mismatch = "证书验证失败: 证书与域名 router.example.com不匹配: x509: certificate is valid for "
                               "other.example.com, not router.example.com";
  ASSERT_FALSE(replaced_st);
  EXPECT_EQ(replaced_st.error().text(), mismatch);
  EXPECT_GE(replaced_took, 7500ms);
  EXPECT_LT(replaced_took, 15s);
  // Rolled back: the old files, reloaded, served again.
  EXPECT_EQ(Read(replaced->crt()), old.chain_pem);
  EXPECT_EQ(Read(replaced->key()), old.key_pem);
  EXPECT_EQ(replaced->nginx->Calls(), Lines({"-t", "-s reload", "-s reload"}));
  EXPECT_EQ(AwaitServedSerial(*replaced->nginx, old.serial_hex), old.serial_hex);

  // A first installation has nothing to go back to: the new files stay and there is no further reload.
  ASSERT_FALSE(first_st);
  EXPECT_EQ(first_st.error().text(), mismatch);
  EXPECT_GE(first_took, 7500ms);
  EXPECT_EQ(Read(first->crt()), wrong.chain_pem);
  EXPECT_FALSE(base::PathExists(first->crt() + ".bak"));
  EXPECT_EQ(first->nginx->Calls(), Lines({"-t", "-s reload"}));
  EXPECT_EQ(AwaitServedSerial(*first->nginx, wrong.serial_hex), wrong.serial_hex);
}

TEST(DeployNginx, PortFileWithoutAMatchSkipsVerification) {
  auto r = StartRouter();
  ASSERT_TRUE(r);
  ASSERT_TRUE(base::WriteFileAtomic(r->nginx->port_file(), "listen [::]:8443 ssl;\n", 0644));
  // Without a port the installation cannot be checked: even a certificate for another name is kept.
  auto wrong = MakeCert({"other.example.com"});
  auto st = r->deployer->Deploy(kDomain, wrong.chain_pem, wrong.key_pem);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(r->nginx->Calls(), Lines({"-t", "-s reload"}));
  ASSERT_TRUE(base::RemoveFile(r->nginx->port_file()));
  st = r->deployer->Deploy(kDomain, wrong.chain_pem, wrong.key_pem);
  ASSERT_TRUE(st) << st.error().text();
}

TEST(DeployNginx, BadInputChangesNothing) {
  auto old = MakeCert({kDomain});
  auto r = StartRouterServing(old);
  ASSERT_TRUE(r);
  r->WriteScript("{\"Result\":30000}");
  auto fresh = MakeCert({kDomain});
  auto stranger = MakeCert({kDomain});
  const struct {
    std::string what, chain, key, cause;
  } cases[] = {
      {"chain without a certificate", fresh.key_pem, fresh.key_pem,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
       "following types: [PRIVATE KEY]"},
      {"key of another certificate", fresh.chain_pem, stranger.key_pem, "tls: private key does not match public key"},
      {"PEM garbage", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n", "garbage",
       "tls: failed to find any PEM data in certificate input"},
  };
  for (const auto& c : cases) {
    auto st = r->deployer->Deploy(kDomain, c.chain, c.key);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().text(), "证书和私钥不匹配: " + c.cause) << c.what;
  }
  // Nothing written, backed up, stored or run.
  EXPECT_EQ(Read(r->crt()), old.chain_pem);
  EXPECT_EQ(Read(r->key()), old.key_pem);
  EXPECT_FALSE(base::PathExists(r->crt() + ".bak"));
  EXPECT_FALSE(base::PathExists(r->args_file()));
  EXPECT_TRUE(r->nginx->Calls().empty());
  EXPECT_EQ(AwaitServedSerial(*r->nginx, old.serial_hex), old.serial_hex);

  // A certificate without its key file: nothing further happens, and no backup is made of half a pair.
  ASSERT_TRUE(base::RemoveFile(r->key()));
  auto st = r->deployer->Deploy(kDomain, fresh.chain_pem, fresh.key_pem);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("备份私钥失败: ")) << st.error().text();
  EXPECT_FALSE(base::PathExists(r->crt() + ".bak"));
  EXPECT_EQ(Read(r->crt()), old.chain_pem);
  EXPECT_FALSE(base::PathExists(r->args_file()));
  EXPECT_TRUE(r->nginx->Calls().empty());
}

TEST(DeployNginx, StoreInstallationThroughTheFunctionAPIScript) {
  auto r = StartRouter();
  ASSERT_TRUE(r);
  auto cert = MakeCert({kDomain});
  // CR LF line ends: each carriage return stays, each line feed becomes "@".
  std::string crlf_key;
  for (char c : cert.key_pem) crlf_key += c == '\n' ? std::string("\r\n") : std::string(1, c);

  // A store reply the router counts as success; the runtime installation follows and decides.
  r->WriteScript("{\"Result\":30000,\"ErrMsg\":\"\"}");
  auto st = r->deployer->Deploy(kDomain, cert.chain_pem, crlf_key);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Read(r->args_file()), "key_manager\nsave\nenabled=yes\nca=" + encodeMultiline(cert.chain_pem) +
                                      "\nkey=" + encodeMultiline(crlf_key) + "\n");
  EXPECT_NE(encodeMultiline(crlf_key).find("\r@"), std::string::npos);
  EXPECT_EQ(AwaitServedSerial(*r->nginx, cert.serial_hex), cert.serial_hex);

  // A store failure is dropped when the runtime installation succeeds.
  auto next = MakeCert({kDomain});
  r->WriteScript("{\"Result\":40001,\"ErrMsg\":\"store full\"}");
  st = r->deployer->Deploy(kDomain, next.chain_pem, next.key_pem);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(AwaitServedSerial(*r->nginx, next.serial_hex), next.serial_hex);

  // Every store outcome beside a failing runtime installation (its configuration test fails on purpose).
  const std::string runtime = "OpenResty配置检查失败: exit status 1, emerg";
  const std::string both = "Tarvo证书入库失败(";
  const std::string tail = ")，运行时部署也失败: " + runtime;
  const struct {
    std::string what, reply;
    int exit_code;
    mode_t mode;
    std::string error;  // empty: compared by the prefix/suffix below
  } cases[] = {
      {"success leaves the runtime error unchanged", "{\"Result\":30000}", 0, 0755, runtime},
      {"letter case of the keys does not matter", "{\"result\":30000}", 0, 0755, runtime},
      {"failure code", "{\"RESULT\":40001,\"errmsg\":\"store full\"}", 0, 0755,
       both + "Tarvo返回40001: store full" + tail},
      {"null reply", "null", 0, 0755, both + "Tarvo返回0: " + tail},
      {"object without Result", "{\"ErrMsg\":\"why\"}", 0, 0755, both + "Tarvo返回0: why" + tail},
      {"failing script", "  boom\n", 3, 0755, both + "func_api执行失败: exit status 3: boom" + tail},
      {"script that cannot run", "{\"Result\":30000}", 0, 0644,
       both + "func_api执行失败: fork/exec " + r->func_api() + ": permission denied: " + tail},
  };
  for (const auto& c : cases) {
    r->WriteScript(c.reply, c.exit_code, c.mode);
    ::chmod(r->func_api().c_str(), c.mode);
    r->nginx->FailNext("-t", "emerg");
    st = r->deployer->Deploy(kDomain, next.chain_pem, next.key_pem);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().text(), c.error) << c.what;
  }

  // A log line before the JSON object is a malformed reply that quotes the whole output.
  r->WriteScript("saving certificate\n{\"Result\":30000}");
  r->nginx->FailNext("-t", "emerg");
  st = r->deployer->Deploy(kDomain, next.chain_pem, next.key_pem);
  ASSERT_FALSE(st);
  const std::string text = st.error().text();
  EXPECT_TRUE(text.starts_with(both + "func_api返回格式错误: ")) << text;
  EXPECT_TRUE(text.ends_with(": saving certificate\n{\"Result\":30000}" + tail)) << text;

  // The script is missing: no store installation, the runtime error alone.
  ASSERT_TRUE(base::RemoveFile(r->func_api()));
  ASSERT_TRUE(base::RemoveFile(r->args_file()));
  r->nginx->FailNext("-t", "emerg");
  st = r->deployer->Deploy(kDomain, next.chain_pem, next.key_pem);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), runtime);
  EXPECT_FALSE(base::PathExists(r->args_file()));
}

// -------- The HTTP-01 challenge route --------

TEST(EnsureHTTP01Nginx, InjectsOnceAndNginxServesTokensFromTheWebRoot) {
  const std::string site = "# router console\n    location / {\n        return 200 \"console\\n\";\n    }\n";
  NginxOptions options;
  options.site_conf = site;
  auto r = StartRouter(options);
  ASSERT_TRUE(r);
  ASSERT_TRUE(base::MakeDirs(r->nginx->www_dir() + "/.well-known/acme-challenge", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(r->nginx->www_dir() + "/.well-known/acme-challenge/tok-1", "tok-1.thumb", 0644));
  auto before = r->nginx->Get("/.well-known/acme-challenge/tok-1");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body, "console\n");

  auto st = r->deployer->EnsureHTTP01(kDomain);
  ASSERT_TRUE(st) << st.error().text();
  // The block goes where the anchor stood; the anchor's indentation stays in front of the first block line.
  EXPECT_EQ(Read(r->nginx->site_conf()),
            "# router console\n    location ^~ /.well-known/acme-challenge/ {\n    root " + r->nginx->www_dir() +
                ";\n    default_type text/plain;\n}\nlocation / {\n        return 200 \"console\\n\";\n    }\n");
  EXPECT_EQ(Mode(r->nginx->site_conf()), 0644u);
  EXPECT_EQ(Read(r->nginx->site_backup()), site);
  EXPECT_EQ(Mode(r->nginx->site_backup()), 0600u);
  EXPECT_EQ(r->nginx->Calls(), Lines({"-t", "-s reload"}));

  fixtures::HttpReply reply;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    auto got = r->nginx->Get("/.well-known/acme-challenge/tok-1");
    ASSERT_TRUE(got);
    reply = *got;
    if (reply.body != "console\n") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "tok-1.thumb");
  auto other = r->nginx->Get("/index");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "console\n");

  // The second time the route is present: nothing is written, tested or reloaded.
  const std::string injected = Read(r->nginx->site_conf());
  r->nginx->ClearCalls();
  st = r->deployer->EnsureHTTP01(kDomain);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Read(r->nginx->site_conf()), injected);
  EXPECT_TRUE(r->nginx->Calls().empty());
}

TEST(EnsureHTTP01Nginx, NothingToDoOrNothingPossible) {
  const struct {
    std::string what, site, error;
  } cases[] = {
      {"marker only in a comment counts as present",
       "# /.well-known/acme-challenge/ is served elsewhere\nlocation / {\n    return 200 \"console\\n\";\n}\n", ""},
      {"no space between slash and brace", "location /{\n    return 200 \"console\\n\";\n}\n",
       "webman.conf中未找到location / 锚点，无法注入"},
  };
  for (const auto& c : cases) {
    NginxOptions options;
    options.site_conf = c.site;
    auto r = StartRouter(options);
    ASSERT_TRUE(r) << c.what;
    auto st = r->deployer->EnsureHTTP01(kDomain);
    EXPECT_EQ(st ? "" : st.error().text(), c.error) << c.what;
    EXPECT_EQ(Read(r->nginx->site_conf()), c.site) << c.what;
    EXPECT_FALSE(base::PathExists(r->nginx->site_backup())) << c.what;
    EXPECT_TRUE(r->nginx->Calls().empty()) << c.what;
    if (c.what.starts_with("no space")) {
      ASSERT_TRUE(base::RemoveFile(r->nginx->site_conf()));
      st = r->deployer->EnsureHTTP01(kDomain);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().text().starts_with("读取webman.conf失败: ")) << st.error().text();
    }
  }
}

TEST(EnsureHTTP01Nginx, FailedTestOrReloadRestoresTheBackup) {
  auto r = StartRouter();
  ASSERT_TRUE(r);
  const std::string site = fixtures::kDefaultSite;

  // The test fails: the file is restored from the backup, no reload.
  r->nginx->FailNext("-t", "nginx: [emerg] bad\n");
  auto st = r->deployer->EnsureHTTP01(kDomain);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "注入后配置检查失败: exit status 1, nginx: [emerg] bad");
  EXPECT_EQ(Read(r->nginx->site_conf()), site);
  EXPECT_EQ(Read(r->nginx->site_backup()), site);
  EXPECT_EQ(r->nginx->Calls(), Lines({"-t"}));

  // The reload fails after nginx took the new file: restore, then reload once more.
  r->nginx->ClearCalls();
  r->nginx->FailNext("-s", "reload refused");
  st = r->deployer->EnsureHTTP01(kDomain);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "注入后reload失败: exit status 1, reload refused");
  EXPECT_EQ(Read(r->nginx->site_conf()), site);
  EXPECT_EQ(r->nginx->Calls(), Lines({"-t", "-s reload", "-s reload"}));

  // A backup left by an earlier injection is never overwritten, and a failing test restores it.
  const std::string older = "# older\nlocation / {\n    return 200 \"older\\n\";\n}\n";
  ASSERT_TRUE(base::WriteFileAtomic(r->nginx->site_backup(), older, 0600));
  r->nginx->FailNext("-t", "bad");
  st = r->deployer->EnsureHTTP01(kDomain);
  ASSERT_FALSE(st);
  EXPECT_EQ(Read(r->nginx->site_backup()), older);
  EXPECT_EQ(Read(r->nginx->site_conf()), older);
}

// A restore whose reload fails, or that cannot write the site configuration (made immutable, which binds root
// too), is noted as a rollback row; the error stays the one that caused the restore.
TEST(EnsureHTTP01Nginx, FailedRestoreIsNoted) {
  auto r = StartRouter();
  ASSERT_TRUE(r);
  const std::string site = r->nginx->site_conf();
  const std::string conf_dir = std::filesystem::path(site).parent_path();
  struct Case {
    const char* name;
    std::string step, shell;  // shell run by the control program on step
    std::string want_error, want_note;
  } cases[] = {
      // First: the failed write below leaves the route injected, which a later call would take as done.
      {"reload after the restore fails", "-s", "echo refused; exit 1", "注入后reload失败: exit status 1, refused",
       "rollback/failed 已恢复webman.conf，reload失败: exit status 1, refused"},
      {"restore cannot be written", "-t", "chattr +i " + site + " " + conf_dir + "; echo bad; exit 1",
       "注入后配置检查失败: exit status 1, bad", "rollback/failed 恢复webman.conf失败: open " + site + ": operation not permitted"},
  };
  for (const auto& c : cases) {
    const std::string wrapper = r->nginx->root() + "/openresty-" + std::to_string(&c - cases);
    ASSERT_TRUE(base::WriteFileAtomic(wrapper,
                                      "#!/bin/sh\nif [ \"$1\" = \"" + c.step + "\" ]; then " + c.shell +
                                          "; fi\nexec " + r->nginx->control_program() + " \"$@\"\n",
                                      0755));
    cfg::Config cfg = r->cfg;
    cfg.Openresty = wrapper;
    RouterPaths paths{r->nginx->port_file(), site, r->nginx->site_backup(), r->nginx->www_dir()};
    RouterDeployer deployer(cfg, paths);
    std::vector<std::string> notes;
    deployer.SetNote([&](base::Row row) {
      EXPECT_EQ(row.Domain, kDomain);
      notes.push_back(row.Action.text() + "/" + row.Status.text() + " " + row.Detail);
    });
    auto st = deployer.EnsureHTTP01(kDomain);
    (void)base::RunCommand({"chattr", "-i", site, conf_dir}, 5s);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.want_error) << c.name;
    EXPECT_EQ(notes, std::vector<std::string>{c.want_note}) << c.name;
  }
}

TEST(EnsureHTTP01Nginx, WithoutABackupTheTextAsReadIsPutBack) {
  auto r = StartRouter();
  ASSERT_TRUE(r);
  // The backup cannot be made (a directory stands in its place); a failed test must still not leave the
  // injected file behind.
  ASSERT_TRUE(base::MakeDirs(r->nginx->site_backup(), 0755));
  r->nginx->FailNext("-t", "bad");
  auto st = r->deployer->EnsureHTTP01(kDomain);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "注入后配置检查失败: exit status 1, bad");
  EXPECT_EQ(Read(r->nginx->site_conf()), fixtures::kDefaultSite);
}

}  // namespace
}  // namespace deployer
