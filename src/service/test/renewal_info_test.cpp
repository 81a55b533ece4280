// Renewal when the CA asks for it: the service with the real ACME engine against a small recording CA that
// issues for real, serves renewal information (or not) and refuses the "replaces" hint when told to.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "acme/engine_deps.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "fixtures/nginx/test_cert.h"
#include "fixtures/pebble/pebble_fixture.h"
#include "service/service.h"
#include "service/test/log_rows.h"
#include "store/store.h"

namespace {

using base::Status;

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string rfc3339(int64_t t) {
  std::string s = base::FormatUTC(t);  // "2006-01-02 15:04:05"
  s[10] = 'T';
  return s + "Z";
}

const std::string kAKI = "\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c";

// A CA that answers every order at once (no challenge to solve) with a certificate naming kAKI as its
// issuer's key and serials 0x81, 0x82, ... (each needs DER's zero byte), valid for 90 days.
struct RecordingCA {
  enum class Window { kNone, kPast, kFuture, kMalformed, kServerError };
  std::mutex mu;
  bool offers_renewal_info = true;
  Window window = Window::kPast;
  std::string retry_after;
  bool refuse_replaces = false;
  std::vector<base::OrderedJson> orders;   // newOrder payloads
  std::vector<std::string> renewal_asks;   // certificate identifiers asked about
  int issued = 0;
  int nonce = 0;
  int directory_reads = 0;
  const int64_t t0 = now();  // windows are placed around this moment
  std::unique_ptr<fixtures::HttpServer> server;

  static std::string SerialByte(int n) { return std::string(1, static_cast<char>(0x80 + n)); }
  // The identifier of the n-th issued certificate, written out by hand.
  static std::string IDOf(int n) {
    return base::Base64URLEncode(kAKI) + "." + base::Base64URLEncode(std::string("\0", 1) + SerialByte(n));
  }

  RecordingCA() {
    server = std::make_unique<fixtures::HttpServer>([this](const fixtures::HttpServer::Request& req) {
      std::lock_guard<std::mutex> lock(mu);
      return Answer(req);
    });
  }

  fixtures::HttpServer::Response Answer(const fixtures::HttpServer::Request& req) {
    fixtures::HttpServer::Response resp;
    const std::string base = server->URL();
    resp.headers.emplace_back("Replay-Nonce", "n" + std::to_string(++nonce));
    auto problem = [&](int status, const std::string& type, const std::string& detail) {
      resp.status = status;
      resp.headers.emplace_back("Content-Type", "application/problem+json");
      resp.body = base::EncodeJSON(base::OrderedJson{{"type", "urn:ietf:params:acme:error:" + type}, {"detail", detail}});
      return resp;
    };
    base::OrderedJson order = {{"status", issued > 0 ? "valid" : "ready"},
                               {"authorizations", base::OrderedJson::array()},
                               {"finalize", base + "/finalize"}};
    if (req.path == "/dir") {
      ++directory_reads;
      base::OrderedJson dir = {{"newNonce", base + "/nonce"}, {"newAccount", base + "/account"},
                               {"newOrder", base + "/order"}};
      if (offers_renewal_info) dir["renewalInfo"] = base + "/renewal-info";
      resp.body = base::EncodeJSON(dir);
    } else if (req.path.starts_with("/renewal-info/")) {
      EXPECT_EQ(req.method, "GET") << "renewal information is asked for without signing";
      renewal_asks.push_back(req.path.substr(std::string("/renewal-info/").size()));
      if (!retry_after.empty()) resp.headers.emplace_back("Retry-After", retry_after);
      const int64_t t = t0;
      switch (window) {
        case Window::kPast:
          resp.body = R"({"suggestedWindow":{"start":")" + rfc3339(t - 2 * 86400) + R"(","end":")" +
                      rfc3339(t - 86400) + R"("},"explanationURL":"https://ca.test/incident"})";
          break;
        case Window::kFuture:
          resp.body = R"({"suggestedWindow":{"start":")" + rfc3339(t + 10 * 86400) + R"(","end":")" +
                      rfc3339(t + 11 * 86400) + R"("}})";
          break;
        case Window::kMalformed:
          resp.body = R"({"suggestedWindow":{"start":")" + rfc3339(t - 86400) + R"(","end":")" +
                      rfc3339(t - 2 * 86400) + R"("}})";
          break;
        case Window::kServerError:
          return problem(500, "serverInternal", "down");
        case Window::kNone:
          resp.status = 404;
          break;
      }
    } else if (req.path == "/account") {
      resp.headers.emplace_back("Location", base + "/acct/1");
      resp.body = R"({"status":"valid"})";
    } else if (req.path == "/order") {
      auto jws = base::ParseJSON(req.body);
      auto payload = base::ParseJSON(*base::Base64URLDecode((*jws)["payload"].get<std::string>()));
      orders.push_back(*payload);
      if (refuse_replaces && payload->contains("replaces")) {
        return problem(409, "alreadyReplaced", "the certificate has been replaced already");
      }
      issued = 0;
      order["status"] = "ready";
      resp.status = 201;
      resp.headers.emplace_back("Location", base + "/order/1");
      resp.body = base::EncodeJSON(order);
    } else if (req.path == "/order/1") {
      resp.body = base::EncodeJSON(order);
    } else if (req.path == "/finalize") {
      issued = static_cast<int>(orders.size());
      order["status"] = "valid";
      order["certificate"] = base + "/cert/" + std::to_string(issued);
      resp.body = base::EncodeJSON(order);
    } else if (req.path.starts_with("/cert/")) {
      fixtures::CertFields fields;
      fields.dns_names = {"ari.test"};
      fields.serial = SerialByte(std::stoi(req.path.substr(6)));
      fields.authority_key_id = kAKI;
      fields.not_after = now() + 90 * 86400;
      resp.body = fixtures::MakeCert(fields).chain_pem + fixtures::MakeCert(fixtures::CertFields{}).chain_pem;
    } else if (req.method != "HEAD") {
      resp.status = 404;
    }
    return resp;
  }
};

struct QuietDeployer : deployer::Deployer {
  Status Deploy(const std::string&, const std::string&, const std::string&) override { return {}; }
  Status DeployRuntime(const std::string&, const std::string&, const std::string&) override { return {}; }
  Status EnsureHTTP01() override { return {}; }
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

  RecordingCA ca_;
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

}  // namespace
