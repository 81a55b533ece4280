// Renewal when the CA asks for it, and issuance from a slow CA: the service with the real ACME engine against
// the small recording CA that issues for real, serves renewal information (or not), refuses the "replaces"
// hint when told to and keeps finalised orders processing for a while.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <mutex>

#include "acme/engine_deps.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "fixtures/recording_ca/recording_ca.h"
#include "service/service.h"
#include "service/test/log_rows.h"
#include "store/store.h"

namespace {

using base::Status;

using fixtures::RecordingCA;

struct QuietDeployer : deployer::Deployer {
  Status Deploy(const std::string&, const std::string&, const std::string&) override { return {}; }
  Status DeployRuntime(const std::string&, const std::string&, const std::string&) override { return {}; }
  Status EnsureHTTP01(const std::string&) override { return {}; }
};

class CARenewal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.server->Ok());
    char tmpl[] = "/tmp/ari-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    cfg_.DataDir = root_ + "/data";
    cfg::Outgoing out;
    out.CADirOverride = ca_.server->URL() + "/dir";
    acme::EngineDeps deps;
    deps.DefaultWebroot = root_;
    deps.HTTP01Delay = std::chrono::milliseconds(0);
    deps.CertificateQuickPolls = quick_polls_;
    deps.CertificateWait = certificate_wait_;
    store::Key256 key{};
    auto km = std::make_shared<const store::KeyManager>(key);
    auto svc = service::Service::NewWith(cfg_, acme::NewEngineWith(cfg_, out, km, deps),
                                         std::make_unique<QuietDeployer>());
    ASSERT_TRUE(svc) << svc.error().text();
    svc_ = std::move(*svc);
    service::CertInput in;
    in.Domain = "ari.test";
    in.Email = "me@example.com";
    in.CA = "letsencrypt";
    in.ChallengeType = "http01";
    auto added = svc_->Add(in);
    ASSERT_TRUE(added) << added.error().text();
    ASSERT_EQ(added->Status, store::CertStatus::Issued);
    id_ = added->ID;
    std::lock_guard<std::mutex> lock(ca_.mu);
    ASSERT_EQ(ca_.orders.size(), 1u);
    EXPECT_FALSE(ca_.orders[0].contains("replaces")) << "a first order replaces nothing";
    ca_.orders.clear();
  }
  void TearDown() override {
    svc_.reset();
    std::filesystem::remove_all(root_);
  }
  std::vector<std::string> logRows() { return service::testing::LogRows(*svc_); }
  void setRenewBeforeDays(int64_t days) {
    auto st = store::Store::New(cfg_);
    auto rec = (*st)->ListCertificates()->front();
    rec.RenewBeforeDays = days;
    ASSERT_TRUE((*st)->UpdateCertificate(rec));
  }

  // The certificate wait, scaled down: quick polls for 1 s, then the CA's bounded Retry-After.
  std::chrono::seconds quick_polls_{1};
  std::chrono::seconds certificate_wait_{8};
  RecordingCA ca_;
  int64_t id_ = 0;
  std::string root_;
  cfg::Config cfg_;
  std::unique_ptr<service::Service> svc_;
};

TEST_F(CARenewal, PastWindowRenewsEarlyAndTheOrderNamesTheCertificateItReplaces) {
  ca_.window = RecordingCA::Window::kPast;
  EXPECT_EQ(svc_->RenewDue(), 1);
  auto rows = logRows();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[rows.size() - 2], "renew/started CA建议提前续期: 建议窗口 " + base::FormatUTC(ca_.t0 - 2 * 86400) +
                                       " 至 " + base::FormatUTC(ca_.t0 - 86400) + " 说明 https://ca.test/incident");
  EXPECT_TRUE(rows.back().starts_with("issue/success 到期 ")) << rows.back();
  std::lock_guard<std::mutex> lock(ca_.mu);
  ASSERT_EQ(ca_.renewal_asks, std::vector<std::string>{RecordingCA::IDOf(1)});
  ASSERT_EQ(ca_.orders.size(), 1u);
  EXPECT_EQ(ca_.orders[0]["replaces"], RecordingCA::IDOf(1));
}

TEST_F(CARenewal, FutureWindowWaitsAndItsRetryAfterSparesTheNextPassTheQuestion) {
  ca_.window = RecordingCA::Window::kFuture;
  ca_.retry_after = "3600";
  EXPECT_EQ(svc_->RenewDue(), 0);
  EXPECT_EQ(svc_->RenewDue(), 0);
  {
    std::lock_guard<std::mutex> lock(ca_.mu);
    EXPECT_EQ(ca_.renewal_asks.size(), 1u) << "asked again before the CA's Retry-After";
    EXPECT_TRUE(ca_.orders.empty());
  }
  EXPECT_FALSE(logRows().back().starts_with("renew/"));
  // The CA can bring a renewal forward, never hold one back: renew_before_days still renews.
  setRenewBeforeDays(90);
  EXPECT_EQ(svc_->RenewDue(), 1);
  auto rows = logRows();
  EXPECT_EQ(rows[rows.size() - 2], "renew/started");
  std::lock_guard<std::mutex> lock(ca_.mu);
  ASSERT_EQ(ca_.orders.size(), 1u);
  EXPECT_EQ(ca_.orders[0]["replaces"], RecordingCA::IDOf(1));
}

TEST_F(CARenewal, WithoutRenewalInformationTheDaysRuleAloneDecides) {
  struct Case {
    bool offered;
    RecordingCA::Window window;
    bool line;  // a line on standard output says the CA could not be asked
  } cases[] = {
      {true, RecordingCA::Window::kMalformed, true},
      {true, RecordingCA::Window::kServerError, true},
      {true, RecordingCA::Window::kNone, true},
      {false, RecordingCA::Window::kPast, false},
      {false, RecordingCA::Window::kPast, false},  // remembered: the CA is not asked again for a day
  };
  size_t rows_before = logRows().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.window));
    {
      std::lock_guard<std::mutex> lock(ca_.mu);
      ca_.offers_renewal_info = c.offered;
      ca_.window = c.window;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(svc_->RenewDue(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.starts_with("[ssl] renewal info unavailable, renew_before_days alone decides: "), c.line) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.line ? 1 : 0) << out;
    EXPECT_EQ(logRows().size(), rows_before) << "nothing renewed, nothing failed";
  }
  {
    std::lock_guard<std::mutex> lock(ca_.mu);
    EXPECT_EQ(ca_.renewal_asks.size(), 3u);
    EXPECT_EQ(ca_.directory_reads, 1 + 3 + 1) << "the first order's, then one per pass until the CA showed it has none";
  }
  setRenewBeforeDays(90);
  EXPECT_EQ(svc_->RenewDue(), 1);
  std::lock_guard<std::mutex> lock(ca_.mu);
  ASSERT_EQ(ca_.orders.size(), 1u);
  EXPECT_FALSE(ca_.orders[0].contains("replaces")) << "a CA without renewal information gets no hint";
}

TEST_F(CARenewal, RefusedReplacesIsOrderedAgainWithoutIt) {
  ca_.window = RecordingCA::Window::kPast;
  ca_.refuse_replaces = true;
  EXPECT_EQ(svc_->RenewDue(), 1);
  EXPECT_TRUE(logRows().back().starts_with("issue/success ")) << logRows().back();
  std::lock_guard<std::mutex> lock(ca_.mu);
  ASSERT_EQ(ca_.orders.size(), 2u);
  EXPECT_EQ(ca_.orders[0]["replaces"], RecordingCA::IDOf(1));
  EXPECT_FALSE(ca_.orders[1].contains("replaces"));
  EXPECT_EQ(ca_.orders[1]["identifiers"], ca_.orders[0]["identifiers"]);
}

// ---- a CA that keeps finalised orders processing ----

TEST_F(CARenewal, SlowIssuanceFinishedWithinTheWaitIsOneOrderPolledAtTheBoundedPace) {
  {
    std::lock_guard<std::mutex> lock(ca_.mu);
    ca_.processing_for = std::chrono::seconds(4);
    ca_.processing_retry_after = "1";  // held to the lower bound after the quick polls
  }
  auto start = std::chrono::steady_clock::now();
  auto issued = svc_->Issue(id_);
  ASSERT_TRUE(issued) << issued.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  std::lock_guard<std::mutex> lock(ca_.mu);
  EXPECT_EQ(ca_.orders.size(), 1u);
  EXPECT_LE(ca_.order_polls, 2) << "one poll after the CA's 1 s in the quick phase, one after the lower bound";
  EXPECT_FALSE(std::filesystem::exists(cfg_.PendingOrderPath()));
}

// The wait ends after 2 s, long before the CA finishes.
class SlowCA : public CARenewal {
 protected:
  SlowCA() { certificate_wait_ = std::chrono::seconds(2); }
  // A renewal that ends with the order kept.
  void keepOrder() {
    {
      std::lock_guard<std::mutex> lock(ca_.mu);
      ca_.processing_for = std::chrono::hours(1);
    }
    setRenewBeforeDays(90);
    EXPECT_EQ(svc_->RenewDue(), 0);
    auto rows = logRows();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[rows.size() - 2], "order_pending/success CA仍在处理订单，已保留，下次申请时继续获取其证书");
    EXPECT_EQ(rows.back(), "renew/failed 申请证书失败: CA仍在处理订单，已等待2秒；订单已保留，下次申请时继续获取其证书");
    ASSERT_TRUE(std::filesystem::exists(cfg_.PendingOrderPath()));
    EXPECT_EQ(std::filesystem::status(cfg_.PendingOrderPath()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(base::ReadFile(cfg_.PendingOrderPath())->find("PRIVATE KEY"), std::string::npos) << "the key is sealed";
  }
  size_t orderCount() {
    std::lock_guard<std::mutex> lock(ca_.mu);
    return ca_.orders.size();
  }
};

TEST_F(SlowCA, OrderStillProcessingIsKeptAndTheNextRenewalInstallsItsCertificateWithoutANewOrder) {
  keepOrder();
  EXPECT_EQ(svc_->RenewDue(), 0) << "still processing: kept again, no new order";
  EXPECT_EQ(orderCount(), 1u);
  EXPECT_TRUE(std::filesystem::exists(cfg_.PendingOrderPath()));
  {
    std::lock_guard<std::mutex> lock(ca_.mu);
    ca_.processing_for = std::chrono::seconds(0);  // the CA has issued meanwhile
  }
  EXPECT_EQ(svc_->RenewDue(), 1);
  auto rows = logRows();
  EXPECT_EQ(rows[rows.size() - 2], "order_resumed/success 已取得CA此前仍在处理的订单的证书");
  EXPECT_TRUE(rows.back().starts_with("issue/success ")) << rows.back();
  EXPECT_EQ(orderCount(), 1u);
  EXPECT_FALSE(std::filesystem::exists(cfg_.PendingOrderPath()));
}

TEST_F(SlowCA, KeptOrderIsDroppedWhenItCanNoLongerGiveThisConfigurationItsCertificate) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string row;  // the drop's row; empty: dropped without one
  } cases[] = {
      {"order turned invalid",
       [&] {
         std::lock_guard<std::mutex> lock(ca_.mu);
         ca_.invalidate_order = true;
       },
       "order_dropped/success CA此前仍在处理的订单已不可用，重新下单: acme: the order is invalid"},
      {"names changed",
       [&] {
         service::CertInput in;
         in.Domain = "other.test";
         in.Email = "me@example.com";
         in.CA = "letsencrypt";
         in.ChallengeType = "http01";
         ASSERT_TRUE(svc_->UpdateCertificate(id_, in));
       },
       "order_dropped/success 配置的域名、证书颁发机构或验证方式已变更，已放弃CA仍在处理的订单"},
      {"key type changed",
       [&] {
         // The kept order's key is RSA: its certificate must not be installed for an EC configuration.
         auto current = svc_->List()->front();
         service::CertInput in;
         in.Domain = current.Domain;
         in.Email = "me@example.com";
         in.CA = "letsencrypt";
         in.ChallengeType = "http01";
         in.KeyType = "ec256";
         ASSERT_TRUE(svc_->UpdateCertificate(id_, in));
       },
       "order_dropped/success 配置的密钥类型已变更，已放弃CA仍在处理的订单"},
      {"account key reset",
       [&] {
         // Sealed under a master key the device no longer has: set aside and replaced at the next order.
         store::Key256 lost{};
         lost.fill(9);
         auto sealed = store::KeyManager(lost).Encrypt("account key");
         ASSERT_TRUE(sealed && base::WriteFileAtomic(cfg_.AccountKeyPath(), *sealed, 0600));
       },
       "order_dropped/success 账户私钥已重置，已放弃CA仍在处理的订单"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keepOrder();
    const size_t before = orderCount();
    c.change();
    {
      std::lock_guard<std::mutex> lock(ca_.mu);
      ca_.processing_for = std::chrono::seconds(0);
    }
    ASSERT_TRUE(svc_->Issue(id_)) << logRows().back();
    EXPECT_EQ(orderCount(), before + 1) << "a new order in place of the dropped one";
    auto rows = logRows();
    EXPECT_NE(std::find(rows.begin(), rows.end(), c.row), rows.end()) << c.row;
    EXPECT_FALSE(std::filesystem::exists(cfg_.PendingOrderPath()));
  }
  keepOrder();
  ASSERT_TRUE(svc_->Delete(id_));
  EXPECT_FALSE(std::filesystem::exists(cfg_.PendingOrderPath())) << "dropped with its configuration";
}

}  // namespace
