// An unattended device: the plug-in killed at each rename of an installation and restarted (with and without
// a web-server restart first), a web server that fails for a day of renewal passes, a master key that was
// replaced, leftovers of a killed order, and a data directory whose file system is full.
#include "e2e/e2e_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <ctime>

#include "deployer/router_deployer.h"
#include "fixtures/nginx/test_cert.h"

namespace {

using namespace std::chrono_literals;
using e2e::serialOf;

const std::string kDomain = "router.example.test";
const std::string kCreate = R"({"domain":"router.example.test","email":"owner@example.com","ca":"letsencrypt",)"
                            R"("challenge_type":"http01"})";

class Unattended : public e2e::PluginFixture {
 protected:
  std::string ssl(const std::string& name) const { return nginx_->ssl_dir() + "/" + name; }
  std::string archive(const std::string& name) const { return root_ + "/data/certs/" + kDomain + "/" + name; }

  // The certificate and key at the two paths belong together.
  static bool Matching(const std::string& cert_path, const std::string& key_path) {
    auto cert = base::ReadFile(cert_path);
    auto key = base::ReadFile(key_path);
    return cert && key && deployer::checkKeyPair(*cert, *key).has_value();
  }
  static std::string SerialOfFile(const std::string& path) {
    auto pem = base::ReadFile(path);
    return pem ? serialOf(net::FirstCertificateDER(*pem)) : "";
  }
  // Files of interrupted writes left in dir.
  static std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string name = e.path().filename();
      if (name.find(".tmp-") != std::string::npos || name.ends_with(".pair-intent")) out.push_back(name);
    }
    return out;
  }
  std::vector<base::OrderedJson> Logs() {
    auto r = Call("GET", "/api/v1/acme/logs?limit=200");
    std::vector<base::OrderedJson> out;
    for (const auto& row : r.json["logs"]) out.push_back(row);
    std::reverse(out.begin(), out.end());  // oldest first
    return out;
  }
  int CountRows(const std::string& action, const std::string& status) {
    int n = 0;
    for (const auto& row : Logs()) n += row["action"] == action && row["status"] == status;
    return n;
  }
  // Sets the stored expiry (the plug-in stopped), so the scheduler finds the configuration due.
  void SetStoredExpiry(int64_t expires_at) { SetStored("expires_at = " + std::to_string(expires_at)); }
  // Changes the stored configuration (the plug-in stopped): assignment as in SQL's SET.
  void SetStored(const std::string& assignment) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((root_ + "/data/ssl-plugin.db").c_str(), &db), SQLITE_OK);
    std::string sql = "UPDATE acme_certificate SET " + assignment;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // A control program that fails its configuration test while root_/broken exists.
  std::string FlakyControlProgram() {
    std::string path = root_ + "/flaky-openresty";
    std::string script = "#!/bin/sh\nif [ \"$1\" = \"-t\" ] && [ -e " + root_ +
                         "/broken ]; then echo 'nginx: [emerg] broken for the day'; exit 1; fi\nexec " +
                         nginx_->control_program() + " \"$@\"\n";
    EXPECT_TRUE(base::WriteFileAtomic(path, script, 0755));
    return path;
  }
};

struct CrashStep {
  // The named step at which the plug-in is killed, and the how-many-th time: the start-up restore passes the
  // served pair's steps once before the renewal does.
  const char* point;
  const char* what;
};

void PrintTo(const CrashStep& step, std::ostream* os) { *os << step.point; }

class KilledAt : public Unattended, public ::testing::WithParamInterface<CrashStep> {};

// Killed at the step, restarted with or without a web-server restart first: the served pair, its backup and
// the archive each hold a certificate and its own key, the web server serves the installed one, and nothing
// of the interrupted writes is left.
TEST_P(KilledAt, RestartLeavesMatchingPairs) {
  const CrashStep step = GetParam();
  StartPlugin();
  auto created = Call("POST", "/api/v1/acme/certificate", kCreate);
  ASSERT_EQ(created.status, 200) << created.json.dump();
  const std::string id = std::to_string(created.json["certificate"]["id"].get<int64_t>());

  int tried = 0, matching = 0;
  for (bool restart_web_server : {false, true}) {
    StartPlugin({std::string("SSL_FAULT_AT=") + step.point});
    Call("POST", "/api/v1/acme/certificate/renew?id=" + id, "", true);
    ASSERT_TRUE(plugin_->WaitKilled(60s)) << step.point << " was never reached\n" << plugin_->Output();
    ++tried;
    if (restart_web_server) {
      // A reboot: the web server may refuse what the crash left; the plug-in's start must mend it.
      (void)nginx_->Restart();
    }
    StartPlugin();
    const bool served_ok = Matching(ssl("server.crt"), ssl("server.key"));
    const bool backup_ok = !base::PathExists(ssl("server.crt.bak")) || Matching(ssl("server.crt.bak"), ssl("server.key.bak"));
    const bool archive_ok = Matching(archive("fullchain.pem"), archive("key.pem"));
    EXPECT_TRUE(served_ok) << step.point;
    EXPECT_TRUE(backup_ok) << step.point;
    EXPECT_TRUE(archive_ok) << step.point;
    EXPECT_EQ(Leftovers(nginx_->ssl_dir()), std::vector<std::string>{}) << step.point;
    EXPECT_EQ(Leftovers(root_ + "/data/certs/" + kDomain), std::vector<std::string>{}) << step.point;
    // The web server (started again if the reboot found it unable to) serves the installed certificate.
    if (restart_web_server) {
      ASSERT_TRUE(nginx_->Restart()) << step.point << nginx_->ErrorLog();
    }
    std::string served;
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      served = serialOf(ServedLeaf());
      if (served == SerialOfFile(ssl("server.crt"))) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(served, SerialOfFile(ssl("server.crt"))) << step.point;
    // The record never lags behind the archive: no new order is needed for what the device already has.
    auto list = Call("GET", "/api/v1/acme/certificate");
    auto pem = base::ReadFile(archive("fullchain.pem"));
    ASSERT_TRUE(pem);
    EXPECT_EQ(list.json["certificates"][0]["status"], "issued");
    X509* leaf = nullptr;
    {
      std::string der = net::FirstCertificateDER(*pem);
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      leaf = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    }
    ASSERT_NE(leaf, nullptr);
    const ASN1_TIME* not_after = X509_get0_notAfter(leaf);
    struct tm tm{};
    ASN1_TIME_to_tm(not_after, &tm);
    X509_free(leaf);
    EXPECT_GE(list.json["certificates"][0]["expires_at"].get<int64_t>(), static_cast<int64_t>(timegm(&tm)))
        << step.point;
    matching += served_ok && backup_ok && archive_ok;
  }
  std::printf("[measure] killed at %s (%s): %d kills, %d left matching served pair, backup and archive\n",
              step.point, step.what, tried, matching);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KilledAt,
    ::testing::Values(CrashStep{"pair-intent:server.crt.bak@2", "backup staged, no rename yet"},
                      CrashStep{"renamed:server.crt.bak@2", "backup certificate renamed"},
                      CrashStep{"renamed:server.key.bak@2", "backup key renamed"},
                      CrashStep{"pair-intent:server.crt@2", "served pair staged, no rename yet"},
                      CrashStep{"renamed:server.crt@2", "served certificate renamed"},
                      CrashStep{"renamed:server.key@2", "served key renamed"},
                      CrashStep{"pair-intent:fullchain.pem", "archive staged, no rename yet"},
                      CrashStep{"renamed:fullchain.pem", "archive certificate renamed"},
                      CrashStep{"renamed:key.pem", "archive key renamed"}),
    [](const ::testing::TestParamInfo<CrashStep>& info) {
      std::string name = info.param.point;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// A web server that fails every installation for a simulated day (four renewal passes): one order, its
// certificate kept and installed once the web server works again.
TEST_F(Unattended, FailingWebServerForADayCostsOneOrder) {
  StartPlugin();
  ASSERT_EQ(Call("POST", "/api/v1/acme/certificate", kCreate).status, 200);
  const std::string first_serial = SerialOfFile(ssl("server.crt"));
  plugin_.reset();
  // A day before expiry, inside the 30-day window: the record and the archive hold a certificate that ends
  // tomorrow (the record follows the archive at start, so both must say so).
  fixtures::CertFields ending;
  ending.dns_names = {kDomain};
  ending.not_after = static_cast<int64_t>(std::time(nullptr)) + 86400;
  const auto old = fixtures::MakeCert(ending);
  ASSERT_TRUE(base::WriteFileAtomic(archive("fullchain.pem"), old.chain_pem, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(archive("key.pem"), old.key_pem, 0600));
  SetStoredExpiry(ending.not_after);
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/broken", "", 0600));
  const std::string flaky = FlakyControlProgram();
  StartPlugin({"SSL_TEST_RENEW_INTERVAL_MS=2500", "OPENRESTY_BIN=" + flaky});

  for (auto end = std::chrono::steady_clock::now() + 120s;
       CountRows("renew", "started") < 4 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(500ms);
  }
  // The fourth pass has started; let it end before counting.
  for (auto end = std::chrono::steady_clock::now() + 60s;
       CountRows("renew", "failed") < 4 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(200ms);
  }
  const int passes = CountRows("renew", "failed");
  const int orders = CountRows("cert_kept", "success");
  const int reused = CountRows("cert_kept_reuse", "started");
  std::printf("[measure] web server failing for a simulated day: %d renewal passes, %d order(s), %d reuses\n",
              passes, orders, reused);
  EXPECT_GE(passes, 4);
  EXPECT_EQ(orders, 1);
  EXPECT_EQ(reused, passes - 1);
  auto kept = base::ReadFile(root_ + "/data/undeployed-cert.json");
  ASSERT_TRUE(kept);
  struct stat st{};
  ASSERT_EQ(stat((root_ + "/data/undeployed-cert.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(SerialOfFile(ssl("server.crt")), first_serial);  // every failed installation was rolled back

  // The web server mended: the next pass installs the kept certificate, still without ordering.
  std::filesystem::remove(root_ + "/broken");
  for (auto end = std::chrono::steady_clock::now() + 60s;
       CountRows("issue", "success") < 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(CountRows("issue", "success"), 2);
  EXPECT_EQ(CountRows("cert_kept", "success"), 1);
  EXPECT_NE(SerialOfFile(ssl("server.crt")), first_serial);
  EXPECT_FALSE(base::PathExists(root_ + "/data/undeployed-cert.json"));
}

// A new master key (the old one lost): the account key sealed under the old one is set aside, never deleted,
// and the next order registers a new one.
TEST_F(Unattended, AccountKeyOfALostMasterKeyIsSetAsideAndReplaced) {
  StartPlugin();
  auto created = Call("POST", "/api/v1/acme/certificate", kCreate);
  ASSERT_EQ(created.status, 200);
  const std::string id = std::to_string(created.json["certificate"]["id"].get<int64_t>());
  plugin_.reset();
  const std::string old_key = *base::ReadFile(root_ + "/data/acme-account.key");
  std::filesystem::remove(root_ + "/data/master.key");
  StartPlugin();
  auto renewed = Call("POST", "/api/v1/acme/certificate/renew?id=" + id);
  EXPECT_EQ(renewed.status, 200) << renewed.json.dump();
  EXPECT_EQ(CountRows("account_key_reset", "success"), 1);
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/data")) {
    if (e.path().filename().string().starts_with("acme-account.key.unreadable-")) {
      ++aside;
      EXPECT_EQ(*base::ReadFile(e.path()), old_key);
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_NE(*base::ReadFile(root_ + "/data/acme-account.key"), old_key);
}

// A kill after the token was published: the next start removes that token file and its own temporary files,
// and nothing else of the web root or the SSL directory.
TEST_F(Unattended, LeftoversOfAKilledOrderAreRemovedAtStart) {
  StartPlugin();
  const std::string challenge_dir = "/usr/tarvo/www/.well-known/acme-challenge";
  std::filesystem::create_directories(challenge_dir);
  ASSERT_TRUE(base::WriteFileAtomic(challenge_dir + "/someone-elses-file", "x", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(nginx_->ssl_dir() + "/server.key.tmp-1", "stale", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(nginx_->ssl_dir() + "/notes.tmp-1", "not ours", 0600));
  plugin_.reset();
  StartPlugin({"SSL_FAULT_AT=challenge-presented"});
  Call("POST", "/api/v1/acme/certificate", kCreate, true);
  ASSERT_TRUE(plugin_->WaitKilled(60s)) << plugin_->Output();
  auto tokens = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(challenge_dir)) n += e.path().filename() != "someone-elses-file";
    return n;
  };
  ASSERT_EQ(tokens(), 1);  // the token of the killed order
  const std::string ledger = base::ReadFile(root_ + "/data/challenges-pending").value_or("(none)");
  StartPlugin();
  EXPECT_EQ(tokens(), 0) << ledger;
  EXPECT_TRUE(base::PathExists(challenge_dir + "/someone-elses-file"));
  EXPECT_FALSE(base::PathExists(nginx_->ssl_dir() + "/server.key.tmp-1"));
  EXPECT_TRUE(base::PathExists(nginx_->ssl_dir() + "/notes.tmp-1"));
  struct stat st{};
  ASSERT_EQ(stat((root_ + "/data/ssl-plugin.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GE(CountRows("startup_cleanup", "success"), 2);
}

}  // namespace

namespace {

// The data directory on a small file system of its own (a tmpfs inside the test's private mount namespace),
// which a test fills.
class FullDataDir : public Unattended {
 protected:
  void SetUp() override {
    Unattended::SetUp();
    if (HasFatalFailure()) return;
    data_ = root_ + "/data";
    std::filesystem::create_directories(data_);
    ASSERT_EQ(mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << std::strerror(errno);
  }
  void TearDown() override {
    plugin_.reset();
    umount2(data_.c_str(), MNT_DETACH);
    Unattended::TearDown();
  }
  uint64_t FreeKiB() { return *base::FreeBytes(data_) / 1024; }
  // Leaves about leave_kib free, with a filler file.
  void Fill(uint64_t leave_kib) {
    const uint64_t free_kib = FreeKiB();
    ASSERT_GT(free_kib, leave_kib);
    const std::string filler((free_kib - leave_kib) * 1024, '\0');
    ASSERT_TRUE(base::WriteFileAtomic(data_ + "/filler", filler, 0600));
  }
  // A control program that fills the data file system at its first reload while root_/fill-at-reload exists:
  // the order and the installation succeed, what is stored afterwards cannot be written.
  std::string FillingControlProgram() {
    std::string path = root_ + "/filling-openresty";
    std::string script = "#!/bin/sh\nif [ \"$1\" = \"-s\" ] && [ -e " + root_ + "/fill-at-reload ]; then rm " + root_ +
                         "/fill-at-reload; dd if=/dev/zero of=" + data_ + "/filler bs=4k 2>/dev/null; fi\nexec " +
                         nginx_->control_program() + " \"$@\"\n";
    EXPECT_TRUE(base::WriteFileAtomic(path, script, 0755));
    return path;
  }
  std::string Created() {
    auto created = Call("POST", "/api/v1/acme/certificate", kCreate);
    EXPECT_EQ(created.status, 200) << created.json.dump();
    return std::to_string(created.json["certificate"]["id"].get<int64_t>());
  }
  base::OrderedJson Configuration() { return Call("GET", "/api/v1/acme/certificate").json["certificates"][0]; }

  std::string data_;
};

// Below the room the issuing step needs, neither an explicit renewal nor an automatic pass places an order:
// the clear error names the directory and its free space, the status stays issued (so automatic renewal goes
// on), the served certificate stays, and the owner's log has the refusal.
TEST_F(FullDataDir, RenewalsWithoutRoomPlaceNoOrder) {
  StartPlugin();
  const std::string id = Created();
  const std::string served = serialOf(ServedLeaf());
  ASSERT_FALSE(served.empty());
  plugin_.reset();
  SetStored("renew_before_days = 100000");  // due for the automatic pass
  Fill(64);
  const std::string refused = "数据目录 " + data_ + " 空间不足: 剩余 ";

  struct Case {
    const char* what;
    std::vector<std::string> settings;
    bool explicit_renewal;
  } cases[] = {{"explicit", {}, true}, {"automatic", {"SSL_TEST_RENEW_INTERVAL_MS=1000"}, false}};
  for (const auto& c : cases) {
    StartPlugin(c.settings);
    if (c.explicit_renewal) {
      auto renewed = Call("POST", "/api/v1/acme/certificate/renew?id=" + id);
      EXPECT_EQ(renewed.status, 400) << c.what;
      const std::string error = renewed.json["error"].get<std::string>();
      EXPECT_TRUE(error.starts_with("申请失败: " + refused)) << c.what << ": " << error;
      EXPECT_NE(error.find("KiB，申请证书至少需要 "), std::string::npos) << error;
    } else {
      for (auto end = std::chrono::steady_clock::now() + 30s;
           CountRows("disk_space", "failed") < 2 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(200ms);
      }
    }
    EXPECT_GE(CountRows("disk_space", "failed"), c.explicit_renewal ? 1 : 2) << c.what;
    EXPECT_EQ(CountRows("issue", "started"), 1) << c.what;  // the creation's
    EXPECT_EQ(CountRows("renew", "started"), 0) << c.what;
    EXPECT_EQ(Configuration()["status"], "issued") << c.what;
    EXPECT_EQ(serialOf(ServedLeaf()), served) << c.what;
  }
}

// The room check passed, the order and the installation succeeded, then the disk filled: not reported as
// issued, the failure reaches standard error where the log cannot take it, and the next start keeps the new
// certificate (newer than the archive) and stores it instead of putting the old one back.
TEST_F(FullDataDir, InstalledButNotStoredIsNoSuccessAndSurvivesARestart) {
  StartPlugin();
  const std::string id = Created();
  const std::string first = serialOf(ServedLeaf());
  const std::string program = FillingControlProgram();
  plugin_.reset();
  StartPlugin({"OPENRESTY_BIN=" + program});
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/fill-at-reload", "", 0600));
  auto renewed = Call("POST", "/api/v1/acme/certificate/renew?id=" + id);
  EXPECT_EQ(renewed.status, 400);
  EXPECT_TRUE(renewed.json["error"].get<std::string>().starts_with("证书已安装，但未能保存: 写入归档失败: "))
      << renewed.json.dump();
  const std::string fresh = ServedSerialOtherThan(first);
  EXPECT_NE(fresh, first);
  EXPECT_NE(plugin_->Output().find("warning: 写入活动日志失败: archive_write/failed: "), std::string::npos)
      << plugin_->Output();
  plugin_.reset();

  std::filesystem::remove(data_ + "/filler");
  StartPlugin();
  EXPECT_EQ(serialOf(ServedLeaf()), fresh);
  EXPECT_EQ(SerialOfFile(archive("fullchain.pem")), fresh);
  EXPECT_TRUE(Matching(archive("fullchain.pem"), archive("key.pem")));
  EXPECT_EQ(Configuration()["status"], "issued");
  EXPECT_EQ(CountRows("startup_keep_served", "success"), 1);
  EXPECT_EQ(CountRows("record_repair", "success"), 1);  // the record follows the certificate kept
  EXPECT_EQ(CountRows("startup_restore", "success"), 2);  // the new pair installed again, not the archive
  EXPECT_FALSE(base::PathExists(data_ + "/undeployed-cert.json"));
}

}  // namespace
