// The certificate service against a fake engine and deployer: validation, update rules, the issuing flow and
// its log rows, renewal, recovery and the exclusion of overlapping installations.
#include "service/service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <variant>

#include "acme/challenge_ledger.h"
#include "base/files.h"
#include "base/text.h"
#include "fixtures/nginx/test_cert.h"
#include "net/certificate.h"
#include "service/test/log_rows.h"

namespace {

using base::Status;

// A credentials member as the body decoder hands it on.
service::CredentialsInput credentials(std::string_view json) {
  const base::OrderedJson member = base::ParseJSON(json).value();
  return service::DecodeCredentials(&member);
}

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct FakeEngine : acme::Engine {
  std::vector<acme::ObtainParams> calls;
  std::optional<base::Error> fail;
  std::optional<base::Error> preclean_fail;
  std::vector<acme::PreCleaned> precleaned;
  int64_t expires = 1900000000;
  std::vector<std::string> revoked;  // the chains revoked, in order
  base::Status Revoke(const acme::RevokeParams& p) override {
    revoked.push_back(p.Fullchain);
    return {};
  }
  base::Result<acme::ObtainResult> Obtain(const acme::ObtainParams& p) override {
    calls.push_back(p);
    if (fail) return base::Fail(*fail);
    return acme::ObtainResult{"CHAIN-" + std::to_string(calls.size()), "KEY-" + std::to_string(calls.size()), expires};
  }
  Status ValidateCredentials(const std::string& provider, const acme::DecodedCredentials& creds) override {
    last_validated = provider;
    last_credentials = creds.value_or(acme::DnsCredentials{});
    return {};
  }
  acme::PreCleanReport PreClean(const std::string&, const acme::DecodedCredentials&,
                                const std::vector<std::string>&) override {
    ++precleans;
    acme::PreCleanReport out{.Cleaned = precleaned};
    if (preclean_fail) out.Status = base::Fail(*preclean_fail);
    return out;
  }
  base::Result<std::string> CheckCredentials(const std::string& provider, const acme::DecodedCredentials& creds,
                                             const std::string& domain, std::chrono::steady_clock::time_point) override {
    last_validated = provider;
    last_credentials = creds.value_or(acme::DnsCredentials{});
    last_checked_domain = domain;
    if (check_fail) return base::Fail(*check_fail);
    return std::string("example.com");
  }
  std::string last_validated;
  acme::DnsCredentials last_credentials;
  std::string last_checked_domain;
  std::optional<base::Error> check_fail;
  int precleans = 0;
};

struct FakeDeployer : deployer::Deployer {
  std::vector<std::string> calls;
  std::optional<base::Error> deploy_fail, runtime_fail, http01_fail;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::chrono::milliseconds hold{0};
  Status enter(const std::string& what, const std::optional<base::Error>& fail) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(hold);
    calls.push_back(what);
    inside.fetch_sub(1);
    if (fail) return base::Fail(*fail);
    return {};
  }
  Status Deploy(const std::string& d, const std::string& chain, const std::string&) override {
    return enter("deploy " + d + " " + chain, deploy_fail);
  }
  Status DeployRuntime(const std::string& d, const std::string& chain, const std::string&) override {
    return enter("runtime " + d + " " + chain, runtime_fail);
  }
  Status EnsureHTTP01(const std::string&) override { return enter("http01", http01_fail); }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/service-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    cfg_.DataDir = root_ + "/data";
    auto eng = std::make_unique<FakeEngine>();
    auto dep = std::make_unique<FakeDeployer>();
    eng_ = eng.get();
    dep_ = dep.get();
    auto svc = service::Service::NewWith(cfg_, std::move(eng), std::move(dep));
    ASSERT_TRUE(svc) << svc.error().text();
    svc_ = std::move(*svc);
  }
  void TearDown() override {
    svc_.reset();
    std::filesystem::remove_all(root_);
  }

  static service::CertInput input(const std::string& domain, const std::string& challenge = "dns01") {
    service::CertInput in;
    in.Domain = domain;
    in.Email = "me@example.com";
    in.CA = "letsencrypt";
    in.ChallengeType = challenge;
    in.DNSProvider = challenge == "dns01" ? "cloudflare" : "";
    in.DNSCredentials = credentials(R"({"api_token": "tok", "auth_email": "", "auth_key": ""})");
    return in;
  }
  std::vector<std::string> logRows() { return service::testing::LogRows(*svc_); }
  // Direct access to the stored record, as another start of the program would see it.
  store::Certificate stored() {
    auto st = store::Store::New(cfg_);
    return (*st)->ListCertificates()->front();
  }
  void storeRecord(const std::function<void(store::Certificate&)>& change) {
    auto st = store::Store::New(cfg_);
    auto rec = (*st)->ListCertificates()->front();
    change(rec);
    ASSERT_TRUE((*st)->UpdateCertificate(rec));
  }

  void archivePair(const std::string& domain, const std::string& chain, const std::string& key) {
    const std::string dir = root_ + "/data/certs/" + domain;
    ASSERT_TRUE(base::MakeDirs(dir, 0700));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/fullchain.pem", chain, 0644));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/key.pem", key, 0600));
  }

  // Every later change of the record fails (as a full or failing disk would refuse it); the log still takes rows.
  void refuseRecordWrites(bool refuse) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(cfg_.DatabasePath().c_str(), &db), SQLITE_OK);
    const char* sql = refuse ? "CREATE TRIGGER refuse BEFORE UPDATE ON acme_certificate "
                               "BEGIN SELECT RAISE(ABORT, 'record refused'); END"
                             : "DROP TRIGGER refuse";
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  std::string root_;
  cfg::Config cfg_;
  FakeEngine* eng_ = nullptr;
  FakeDeployer* dep_ = nullptr;
  std::unique_ptr<service::Service> svc_;
};

TEST_F(ServiceTest, ValidationMessagesInOrderAndNothingStored) {
  struct Case {
    std::string domain, email, ca, challenge, provider, want;
  } cases[] = {
      {"  ", "e", "letsencrypt", "dns01", "x", "域名、邮箱为必填项"},
      {"a.com", " ", "letsencrypt", "dns01", "x", "域名、邮箱为必填项"},
      {"a.com", "e", "letsencrypt", "http-01", "x", "不支持的验证方式: http-01"},
      {"a.com", "e", "LetsEncrypt", "dns01", "x", "不支持的证书颁发机构: LetsEncrypt"},
      {"a.com", "e", "zerossl", "", " ", "DNS验证方式必须选择DNS提供商"},
      {"*.a.com", "e", "letsencrypt", "HTTP01", "", "泛域名证书不支持HTTP验证，请改用DNS验证"},
      {"1.2.3.4", "e", "letsencrypt", "dns01", "alidns", "IP证书不支持DNS验证，请使用HTTP验证"},
      {"1.2.3.4", "e", "letsencrypt", "", "", "DNS验证方式必须选择DNS提供商"},
      {"../../etc", "e", "letsencrypt", "http01", "", "域名包含非法字符: ../../etc"},
      {"a/b.com", "e", "letsencrypt", "http01", "", "域名包含非法字符: a/b.com"},
  };
  for (const auto& c : cases) {
    service::CertInput in;
    in.Domain = c.domain;
    in.Email = c.email;
    in.CA = c.ca;
    in.ChallengeType = c.challenge;
    in.DNSProvider = c.provider;
    auto r = svc_->Add(in);
    ASSERT_FALSE(r) << c.domain;
    EXPECT_EQ(r.error().text(), c.want) << c.domain;
  }
  EXPECT_TRUE(svc_->List()->empty());
  EXPECT_TRUE(eng_->calls.empty());
}

TEST_F(ServiceTest, CreationIssuesAtOnceAndArchives) {
  auto in = input("  WWW.Example.COM ", " DNS01 ");
  in.DNSProvider = "cloudflare";
  in.EABKid = "kid";
  in.EABHmac = "hmac-key";
  auto r = svc_->Add(in);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Domain, "www.example.com");
  EXPECT_EQ(r->Status, store::CertStatus::Issued);
  EXPECT_EQ(r->ExpiresAt, 1900000000);
  EXPECT_GT(r->RemainingDays, 0);
  EXPECT_EQ(r->RenewBeforeDays, 30);
  EXPECT_EQ(r->AutoRenew, 1);
  EXPECT_EQ(r->CADirURL, "https://acme-v02.api.letsencrypt.org/directory");

  ASSERT_EQ(eng_->calls.size(), 1u);
  const auto& p = eng_->calls[0];
  EXPECT_EQ(p.Domains, std::vector<std::string>{"www.example.com"});
  EXPECT_EQ(p.ChallengeType, base::Challenge::DNS01);
  ASSERT_TRUE(p.Credentials);
  EXPECT_EQ(*p.Credentials, (acme::DnsCredentials{{"api_token", "tok"}, {"auth_email", ""}, {"auth_key", ""}}));
  EXPECT_EQ(p.EABKid, "kid");
  EXPECT_EQ(p.EABHmac, "hmac-key");
  EXPECT_EQ(p.Profile, "");
  EXPECT_EQ(p.Webroot, "/usr/tarvo/www");
  EXPECT_EQ(eng_->precleans, 1);

  // Secrets are sealed at rest.
  auto rec = stored();
  EXPECT_EQ(rec.DNSCredentials.find("tok"), std::string::npos);
  EXPECT_NE(rec.EABHmac, "hmac-key");
  EXPECT_EQ(*base::ReadFile(root_ + "/data/certs/www.example.com/fullchain.pem"), "CHAIN-1");
  EXPECT_EQ(*base::ReadFile(root_ + "/data/certs/www.example.com/key.pem"), "KEY-1");
  EXPECT_EQ(logRows(), (std::vector<std::string>{"issue/started", "issue/success 到期 2030-03-17 17:46:40"}));

  auto second = svc_->Add(input("other.com"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "当前设备已配置证书，请先删除后再创建");
}

TEST_F(ServiceTest, WildcardAndIPAddressOrders) {
  ASSERT_TRUE(svc_->Add(input("*.Example.com")));
  EXPECT_EQ(eng_->calls[0].Domains, (std::vector<std::string>{"*.example.com", "example.com"}));
  ASSERT_TRUE(svc_->Delete(svc_->List()->front().ID));

  auto ip = input("2001:db8::1", "http01");
  ip.RenewBeforeDays = 30;
  auto r = svc_->Add(ip);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RenewBeforeDays, 2);
  EXPECT_EQ(eng_->calls[1].Profile, "shortlived");
  ASSERT_TRUE(eng_->calls[1].Credentials);
  EXPECT_TRUE(eng_->calls[1].Credentials->empty());  // http01 stores no credentials
  EXPECT_EQ(stored().DNSCredentials, "");
  EXPECT_EQ(dep_->calls[1], "http01");  // after the wildcard's deployment, before the IP's
}

TEST_F(ServiceTest, FailedCreationIsStoredAsErrorAndLogged) {
  eng_->fail = base::Error("创建ACME客户端失败: boom");
  auto r = svc_->Add(input("fail.com"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "申请失败: 创建ACME客户端失败: boom");
  auto list = svc_->List();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Status, store::CertStatus::Error);
  EXPECT_EQ((*list)[0].LastError, "创建ACME客户端失败: boom");
  EXPECT_EQ(logRows(), (std::vector<std::string>{"issue/started", "issue/failed 创建ACME客户端失败: boom"}));
  EXPECT_EQ(svc_->Add(input("other.com")).error().text(), "当前设备已配置证书，请先删除后再创建");
}

TEST_F(ServiceTest, StepFailuresStopTheFlowWhereTheyShould) {
  // http01: a failing route injection means the CA is never contacted.
  dep_->http01_fail = base::Error("nginx -t failed");
  EXPECT_EQ(svc_->Add(input("h.com", "http01")).error().text(), "申请失败: nginx -t failed");
  EXPECT_TRUE(eng_->calls.empty());
  int64_t id = svc_->List()->front().ID;

  // Deploy failure of an explicit issuance: nothing archived, expiry kept, the new certificate kept for the
  // next pass, which installs it without another order although the configuration is in error.
  dep_->http01_fail.reset();
  dep_->deploy_fail = base::Error("证书验证失败");
  EXPECT_EQ(svc_->Issue(id).error().text(), "申请失败: 证书验证失败");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/data/certs/h.com"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/data/undeployed-cert.json"));
  EXPECT_EQ(stored().ExpiresAt, 0);
  EXPECT_EQ(stored().Status, store::CertStatus::Error);
  dep_->deploy_fail.reset();
  const size_t orders = eng_->calls.size();
  EXPECT_EQ(svc_->RenewDue(), 1);
  EXPECT_EQ(eng_->calls.size(), orders);
  EXPECT_EQ(stored().Status, store::CertStatus::Issued);
  EXPECT_TRUE(logRows().end()[-2].starts_with("cert_kept_reuse/started")) << logRows().end()[-2];

  // A failing pre-clean is only logged; the issuance goes on.
  ASSERT_TRUE(svc_->Delete(id));
  eng_->preclean_fail = base::Error("清理 _acme-challenge.d.com 残留记录失败: cloudflare: HTTP 403: denied");
  ASSERT_TRUE(svc_->Add(input("d.com")));
  auto rows = logRows();
  EXPECT_EQ(std::vector<std::string>(rows.end() - 3, rows.end()),
            (std::vector<std::string>{"issue/started",
                                      "preclean/failed 清理 _acme-challenge.d.com 残留记录失败: cloudflare: HTTP 403: denied",
                                      "issue/success 到期 2030-03-17 17:46:40"}));

  // Each challenge name that lost records has its row, also when a later name failed; no value is shown.
  ASSERT_TRUE(svc_->Delete(svc_->List()->front().ID));
  eng_->precleaned = {{"_acme-challenge.c.com", 2}, {"_acme-challenge.www.c.com", 1}};
  ASSERT_TRUE(svc_->Add(input("c.com")));
  rows = logRows();
  EXPECT_EQ(std::vector<std::string>(rows.end() - 5, rows.end()),
            (std::vector<std::string>{"issue/started",
                                      "preclean/success 已删除残留TXT记录 _acme-challenge.c.com：2条",
                                      "preclean/success 已删除残留TXT记录 _acme-challenge.www.c.com：1条",
                                      "preclean/failed 清理 _acme-challenge.d.com 残留记录失败: cloudflare: HTTP 403: denied",
                                      "issue/success 到期 2030-03-17 17:46:40"}));
}

TEST_F(ServiceTest, IssueOfUnknownIdWritesNoLog) {
  EXPECT_EQ(svc_->Issue(42).error().text(), "证书配置不存在");
  EXPECT_TRUE(logRows().empty());
}

TEST_F(ServiceTest, UpdateRules) {
  auto first = input("u.com");
  first.AutoRenew = 2;
  first.RenewBeforeDays = 10;
  first.EABKid = "kid1";
  ASSERT_TRUE(svc_->Add(first));
  int64_t id = svc_->List()->front().ID;

  auto change_provider = input("u.com");
  change_provider.DNSProvider = "alidns";
  change_provider.DNSCredentials = credentials(R"({"access_key_id":"  ","access_key_secret":""})");
  EXPECT_EQ(svc_->UpdateCertificate(id, change_provider).error().text(), "更换DNS提供商时必须填写新的DNS凭证");

  auto same_provider_blank = input("New.com");
  same_provider_blank.DNSCredentials = credentials(R"({"api_token":" "})");
  auto r = svc_->UpdateCertificate(id, same_provider_blank);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Domain, "new.com");
  EXPECT_EQ(r->Status, store::CertStatus::Idle);
  EXPECT_EQ(r->ExpiresAt, 1900000000);  // kept after an update
  EXPECT_EQ(r->AutoRenew, 2);            // not given: stored values stay
  EXPECT_EQ(r->RenewBeforeDays, 10);
  EXPECT_EQ(r->CredentialsSet, std::vector<std::string>{"api_token"});  // blank keeps the stored token
  EXPECT_EQ(stored().EABKid, "kid1");

  auto partial = input("new.com");
  partial.DNSCredentials = credentials(R"({"api_token":"fresh","auth_email":""})");
  ASSERT_TRUE(svc_->UpdateCertificate(id, partial));
  ASSERT_TRUE(svc_->Issue(id));
  ASSERT_TRUE(eng_->calls.back().Credentials);
  EXPECT_EQ(*eng_->calls.back().Credentials, (acme::DnsCredentials{{"api_token", "fresh"}}));

  auto to_ip = input("10.0.0.1", "http01");
  to_ip.RenewBeforeDays = 9;
  EXPECT_EQ(svc_->UpdateCertificate(id, to_ip)->RenewBeforeDays, 2);
  EXPECT_EQ(svc_->UpdateCertificate(999, to_ip).error().text(), "证书配置不存在");
  EXPECT_EQ(logRows().back(), "update/success 配置已更新，等待重新申请");
}

// The key type: a word on creation (none: RSA 2048), kept by an update that sends none, passed to the order,
// shown last in the reply; a word the program does not know is refused before anything is stored.
TEST_F(ServiceTest, KeyTypeChosenKeptAndOrdered) {
  struct Case {
    std::string sent;
    std::string want;  // the stored word, or the error
    bool ok;
  } creations[] = {
      {"", "rsa2048", true},
      {"ec256", "ec256", true},
      {" EC384 ", "ec384", true},
      {"ec521", "不支持的密钥类型: ec521", false},
      {"rsa4096", "不支持的密钥类型: rsa4096", false},
  };
  for (const auto& c : creations) {
    SCOPED_TRACE(c.sent);
    auto in = input("k.com");
    in.KeyType = c.sent;
    const size_t orders = eng_->calls.size();
    auto r = svc_->Add(in);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_TRUE(svc_->List()->empty());
      EXPECT_EQ(eng_->calls.size(), orders);
      continue;
    }
    EXPECT_EQ(r->KeyType.text(), c.want);
    EXPECT_EQ(base::Word<base::KeyType>(eng_->calls.back().KeyType).text(), c.want);
    auto json = service::ToJSON(*r);
    EXPECT_EQ(json.back(), c.want);  // appended after every key the reply had before
    EXPECT_EQ(std::prev(json.end()).key(), "key_type");
    ASSERT_TRUE(svc_->Delete(r->ID));
  }

  auto in = input("k.com");
  in.KeyType = "ec256";
  ASSERT_TRUE(svc_->Add(in));
  const int64_t id = svc_->List()->front().ID;
  auto keep = input("k.com");  // today's console and older scripts send no key type
  EXPECT_EQ(svc_->UpdateCertificate(id, keep)->KeyType, base::KeyType::EC256);
  auto bad = input("k.com");
  bad.KeyType = "dsa";
  EXPECT_EQ(svc_->UpdateCertificate(id, bad).error().text(), "不支持的密钥类型: dsa");
  EXPECT_EQ(stored().KeyType, base::KeyType::EC256);
  auto change = input("k.com");
  change.KeyType = "rsa2048";
  EXPECT_EQ(svc_->UpdateCertificate(id, change)->KeyType, base::KeyType::RSA2048);
  ASSERT_TRUE(svc_->Issue(id));
  EXPECT_EQ(eng_->calls.back().KeyType, base::KeyType::RSA2048);

  // A word another program stored is not guessed at: the order is refused, not made with some key.
  storeRecord([](store::Certificate& rec) { rec.KeyType = base::Word<base::KeyType>::Read("ed25519"); });
  const size_t orders = eng_->calls.size();
  EXPECT_EQ(svc_->Issue(id).error().text(), "申请失败: 不支持的密钥类型: ed25519");
  EXPECT_EQ(eng_->calls.size(), orders);
  EXPECT_EQ(stored().KeyType.text(), "ed25519");  // kept as it was read
}

// Who a renewal pass takes up: with automatic renewal, any status inside its window (the bound inclusive), and
// an idle configuration whose domain has nothing archived (a name changed by an update) even outside it.
TEST_F(ServiceTest, RenewalDueRule) {
  const int64_t t = now();
  svc_->SetClockForTest([t] { return t; });
  ASSERT_TRUE(svc_->Add(input("r.com")));
  const std::string archive = root_ + "/data/certs/r.com";
  enum Window { Inside, Outside, Expired, Unknown };
  struct Case {
    const char* status;
    int64_t auto_renew;
    Window window;
    bool archived;
    bool due;
  } cases[] = {
      {"issued", 1, Inside, true, true},   {"issued", 1, Outside, true, false}, {"issued", 1, Inside, false, true},
      {"issued", 1, Outside, false, false}, {"issued", 0, Inside, true, false}, {"issued", 2, Expired, true, false},
      {"issued", 1, Expired, true, true},  {"issued", 1, Unknown, false, false},
      {"idle", 1, Inside, true, true},     {"idle", 1, Outside, true, false},   {"idle", 1, Outside, false, true},
      {"idle", 1, Unknown, false, true},   {"idle", 0, Inside, false, false},  {"idle", 0, Outside, false, false},
      {"error", 1, Inside, true, true},    {"error", 1, Outside, true, false},  {"error", 1, Outside, false, false},
      {"error", 1, Unknown, false, false}, {"error", 0, Inside, true, false},
  };
  for (const auto& c : cases) {
    const char* windows[] = {"inside", "outside", "expired", "no expiry"};
    const std::string what = std::string(c.status) + " auto_renew=" + std::to_string(c.auto_renew) + " window=" +
                             windows[c.window] + (c.archived ? " archived" : " nothing archived");
    storeRecord([&](store::Certificate& rec) {
      rec.Status = base::Word<store::CertStatus>::Read(c.status);
      rec.AutoRenew = c.auto_renew;
      rec.RenewBeforeDays = 30;
      const int64_t expires[] = {t + 30 * 86400, t + 30 * 86400 + 1, t - 10, 0};
      rec.ExpiresAt = expires[c.window];
    });
    std::filesystem::remove_all(archive);
    if (c.archived) archivePair("r.com", "CHAIN-0", "KEY-0");
    const size_t before = eng_->calls.size();
    EXPECT_EQ(svc_->RenewDue(), c.due ? 1 : 0) << what;
    EXPECT_EQ(eng_->calls.size(), before + (c.due ? 1 : 0)) << what;
    if (c.due) {
      EXPECT_EQ(stored().Status, store::CertStatus::Issued) << what;
    }
    std::printf("due rule: %-50s %s\n", what.c_str(), c.due ? "ordered" : "left alone");
  }
}

// A changed key type is a change of what the certificate is made of: the archive's certificate no longer fits,
// so the next pass orders once, as for a new name; an archive of the asked type waits for its window.
TEST_F(ServiceTest, ChangedKeyTypeIssuedAtTheNextPass) {
  const int64_t t = now();
  svc_->SetClockForTest([t] { return t; });
  ASSERT_TRUE(svc_->Add(input("k.com")));
  const auto rsa = fixtures::MakeCert({{"k.com"}, {}, "test", true, false, t + 60 * 86400});
  const auto ec = fixtures::MakeCert({{"k.com"}, {}, "test", false, false, t + 60 * 86400});
  struct Case {
    const fixtures::TestCert* archived;
    base::KeyType asked;
    bool due;
  } cases[] = {
      {&rsa, base::KeyType::EC256, true},   {&ec, base::KeyType::RSA2048, true}, {&ec, base::KeyType::EC384, true},
      {&rsa, base::KeyType::RSA2048, false}, {&ec, base::KeyType::EC256, false},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.archived == &rsa ? "rsa" : "ec256") + " archived, asked " +
                             std::string(base::Word<base::KeyType>(c.asked).text());
    std::filesystem::remove_all(root_ + "/data/certs/k.com");
    archivePair("k.com", c.archived->chain_pem, c.archived->key_pem);
    storeRecord([&](store::Certificate& rec) {
      rec.Status = store::CertStatus::Idle;
      rec.AutoRenew = 1;
      rec.RenewBeforeDays = 30;
      rec.ExpiresAt = t + 60 * 86400;
      rec.KeyType = c.asked;
    });
    const size_t before = eng_->calls.size();
    EXPECT_EQ(svc_->RenewDue(), c.due ? 1 : 0) << what;
    EXPECT_EQ(eng_->calls.size(), before + (c.due ? 1 : 0)) << what;
  }
}

// A restart puts back what is served: an issued configuration's archive as before, and an idle or failed one's
// when the archive of its domain holds the certificate its record describes and that is still valid.
TEST_F(ServiceTest, RestartRestoresWhatIsServed) {
  const int64_t t = now();
  svc_->SetClockForTest([t] { return t; });
  ASSERT_TRUE(svc_->Add(input("s.com")));
  auto valid = fixtures::MakeCert({{"s.com"}, {}, "test", false, false, t + 40 * 86400});
  auto expired = fixtures::MakeCert({{"s.com"}, {}, "test", false, false, t - 60});
  enum Archive { Describes, DescribesExpired, Other, Missing };
  struct Case {
    const char* status;
    Archive archive;
    bool restored;
  } cases[] = {
      {"issued", Describes, true}, {"issued", Other, true},       {"idle", Describes, true},
      {"idle", DescribesExpired, false}, {"idle", Other, false}, {"idle", Missing, false},
      {"error", Describes, true},  {"error", Missing, false},
  };
  for (const auto& c : cases) {
    const auto& cert = c.archive == DescribesExpired ? expired : valid;
    std::filesystem::remove_all(root_ + "/data/certs/s.com");
    if (c.archive != Missing) archivePair("s.com", cert.chain_pem, cert.key_pem);
    storeRecord([&](store::Certificate& rec) {
      rec.Status = base::Word<store::CertStatus>::Read(c.status);
      const int64_t described = c.archive == DescribesExpired ? t - 60 : t + 40 * 86400;
      rec.ExpiresAt = c.archive == Other ? described - 86400 : described;
    });
    dep_->calls.clear();
    EXPECT_TRUE(svc_->RecoverLatest()) << c.status << " " << c.archive;
    EXPECT_EQ(dep_->calls.size(), c.restored ? 1u : 0u) << c.status << " " << c.archive;
    std::printf("restart: %-6s archive=%-17s %s\n", c.status,
                (const char*[]){"describes", "describes expired", "other", "missing"}[c.archive],
                c.restored ? "restored" : "nothing installed");
  }
}

// A certificate this device revoked is never installed again, even when the archive and the record describe it.
TEST_F(ServiceTest, RevokedCertificateIsNeverRestored) {
  const int64_t t = now();
  svc_->SetClockForTest([t] { return t; });
  ASSERT_TRUE(svc_->Add(input("v.com")));
  const int64_t id = stored().ID;
  auto old = fixtures::MakeCert({{"v.com"}, {}, "test", false, false, t + 40 * 86400});
  const std::string serial = base::ToLowerASCII(net::ReadLeaf(old.chain_pem)->Serial);
  archivePair("v.com", old.chain_pem, old.key_pem);
  ASSERT_TRUE(svc_->RevokeAndReplace(id, "superseded"));
  EXPECT_EQ(eng_->revoked, std::vector<std::string>{old.chain_pem});
  EXPECT_EQ(logRows().back(), "revoke/success 原因 superseded，序列号 " + serial);

  archivePair("v.com", old.chain_pem, old.key_pem);
  storeRecord([&](store::Certificate& rec) {
    rec.Status = store::CertStatus::Issued;
    rec.ExpiresAt = t + 40 * 86400;
  });
  dep_->calls.clear();
  EXPECT_TRUE(svc_->RecoverLatest());
  EXPECT_TRUE(dep_->calls.empty());
  EXPECT_EQ(logRows().back(), "revoked_skip/success 归档的证书已被本设备吊销，不再安装（序列号 " + serial + "）");
  EXPECT_EQ(svc_->RevokeAndReplace(id, "superseded").error().text(), "没有可吊销的证书");
  EXPECT_EQ(eng_->revoked.size(), 1u);
}

// The two everyday actions that used to stop renewal: a failed explicit renewal during an outage, and a save.
TEST_F(ServiceTest, RenewalGoesOnAfterAFailedRenewalAndAnUnchangedSave) {
  ASSERT_TRUE(svc_->Add(input("g.com")));
  const int64_t id = stored().ID;
  storeRecord([](store::Certificate& rec) { rec.ExpiresAt = now() + 86400; });  // inside the window
  eng_->fail = base::Error("获取ACME目录失败: connection refused");
  EXPECT_FALSE(svc_->Issue(id));
  EXPECT_EQ(stored().Status, store::CertStatus::Error);
  EXPECT_EQ(svc_->RenewDue(), 0);  // the CA still down: the status stays, the error is recorded
  EXPECT_EQ(stored().Status, store::CertStatus::Error);
  EXPECT_EQ(logRows().back(), "renew/failed 获取ACME目录失败: connection refused");
  eng_->fail.reset();
  EXPECT_EQ(svc_->RenewDue(), 1);  // back: renewed by the pass
  EXPECT_EQ(stored().Status, store::CertStatus::Issued);
  EXPECT_EQ(stored().LastError, "");

  storeRecord([](store::Certificate& rec) { rec.ExpiresAt = now() + 86400; });
  auto r = svc_->UpdateCertificate(id, input("g.com"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, store::CertStatus::Idle);
  const size_t orders = eng_->calls.size();
  EXPECT_EQ(svc_->RenewDue(), 1);
  EXPECT_EQ(eng_->calls.size(), orders + 1);
  auto rows = logRows();
  EXPECT_EQ(std::vector<std::string>(rows.end() - 3, rows.end()),
            (std::vector<std::string>{"update/success 配置已更新，等待重新申请", "renew/started",
                                      "issue/success 到期 2030-03-17 17:46:40"}));
}

// A name changed by an update is issued once at the next pass; a CA that refuses it is not asked again every
// six hours, only once the served certificate enters its window (or when the owner asks).
TEST_F(ServiceTest, NewNameIssuedOnceAtTheNextPass) {
  int64_t t = now();
  svc_->SetClockForTest([&t] { return t; });
  ASSERT_TRUE(svc_->Add(input("old.com")));
  const int64_t id = stored().ID;
  auto renamed = input("new.com");
  ASSERT_TRUE(svc_->UpdateCertificate(id, renamed));
  EXPECT_EQ(svc_->RenewDue(), 1);
  EXPECT_EQ(eng_->calls.back().Domains, std::vector<std::string>{"new.com"});
  auto rows = logRows();
  EXPECT_EQ(rows.end()[-2], "renew/started 配置已更新，自动申请新证书");
  EXPECT_EQ(stored().Status, store::CertStatus::Issued);

  // A day of passes against a CA that refuses the next new name.
  ASSERT_TRUE(svc_->UpdateCertificate(id, input("refused.com")));
  eng_->fail = base::Error("申请证书失败: rejectedIdentifier");
  const size_t before = eng_->calls.size();
  for (int pass = 0; pass < 4; ++pass, t += 6 * 3600) svc_->RenewDue();
  const size_t orders = eng_->calls.size() - before;
  std::printf("orders for a refused new name over a day of passes (4 at 6 h): %zu\n", orders);
  EXPECT_EQ(orders, 1u);
  EXPECT_EQ(stored().Status, store::CertStatus::Error);
  EXPECT_EQ(stored().LastError, "申请证书失败: rejectedIdentifier");
  EXPECT_EQ(logRows().back(), "renew/failed 申请证书失败: rejectedIdentifier");
}

TEST_F(ServiceTest, FailedRenewalKeepsIssuedAndLogs) {
  ASSERT_TRUE(svc_->Add(input("f.com")));
  storeRecord([](store::Certificate& rec) { rec.ExpiresAt = now() + 86400; });
  eng_->fail = base::Error("申请证书失败: rateLimited");
  EXPECT_EQ(svc_->RenewDue(), 0);
  auto rec = stored();
  EXPECT_EQ(rec.Status, store::CertStatus::Issued);
  EXPECT_EQ(rec.LastError, "申请证书失败: rateLimited");
  auto rows = logRows();
  EXPECT_EQ(std::vector<std::string>(rows.end() - 2, rows.end()),
            (std::vector<std::string>{"renew/started", "renew/failed 申请证书失败: rateLimited"}));
  eng_->fail.reset();
  EXPECT_EQ(svc_->RenewDue(), 1);
  EXPECT_EQ(logRows().back(), "issue/success 到期 2030-03-17 17:46:40");
}

// A target nobody answers: every message that falls due leaves exactly one "notify"/"failed" row, so the rows
// count the messages, and the work itself goes on as if no target were set.
TEST_F(ServiceTest, NotificationsFollowRenewalsAndAFailingTargetFailsNothing) {
  ASSERT_TRUE(svc_->SetNotifyTarget({"dingtalk", "http://127.0.0.1:1/robot/send?access_token=tok-secret-1", "", "", ""}));
  ASSERT_TRUE(svc_->Add(input("n.com")));
  auto notifyRows = [&] {
    service::testing::FlushNotifications(*svc_);
    std::vector<std::string> out;
    for (const auto& row : logRows()) {
      if (row.starts_with("notify/")) out.push_back(row);
    }
    return out;
  };
  EXPECT_TRUE(notifyRows().empty());  // a first issuance that works is no news

  storeRecord([](store::Certificate& rec) { rec.ExpiresAt = now() + 86400; });
  eng_->fail = base::Error("申请证书失败: rateLimited");
  EXPECT_EQ(svc_->RenewDue(), 0);
  EXPECT_EQ(svc_->RenewDue(), 0);  // still failing the same day: no second message
  eng_->fail.reset();
  EXPECT_EQ(svc_->RenewDue(), 1);  // recovered
  auto rows = notifyRows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_TRUE(row.starts_with("notify/failed dingtalk 127.0.0.1:1: ")) << row;
    EXPECT_EQ(row.find("tok-secret"), std::string::npos) << row;
  }
  // The renewal rows read exactly as without a target.
  std::vector<std::string> work;
  for (const auto& row : logRows()) {
    if (!row.starts_with("notify/")) work.push_back(row);
  }
  EXPECT_EQ(std::vector<std::string>(work.end() - 6, work.end()),
            (std::vector<std::string>{"renew/started", "renew/failed 申请证书失败: rateLimited", "renew/started",
                                      "renew/failed 申请证书失败: rateLimited", "renew/started",
                                      "issue/success 到期 2030-03-17 17:46:40"}));

  // An installation that fails after issuance is a message of its own, even on an explicit issue.
  dep_->deploy_fail = base::Error("证书验证失败");
  EXPECT_FALSE(svc_->Issue(stored().ID));
  EXPECT_EQ(notifyRows().size(), 3u);

  // Automatic renewal off and little time left: the pass warns (once that day) instead of renewing.
  storeRecord([](store::Certificate& rec) {
    rec.Status = store::CertStatus::Issued;
    rec.AutoRenew = 0;
    rec.IssuedAt = now() - 80 * 86400;
    rec.ExpiresAt = now() + 86400;
  });
  EXPECT_EQ(svc_->RenewDue(), 0);
  EXPECT_EQ(svc_->RenewDue(), 0);
  EXPECT_EQ(notifyRows().size(), 4u);
}

TEST_F(ServiceTest, RecoveryReinstallsArchiveOfIssuedConfiguration) {
  EXPECT_TRUE(svc_->RecoverLatest());  // nothing configured
  ASSERT_TRUE(svc_->Add(input("rec.com")));
  dep_->calls.clear();
  ASSERT_TRUE(svc_->RecoverLatest());
  EXPECT_EQ(dep_->calls, std::vector<std::string>{"runtime rec.com CHAIN-1"});
  EXPECT_EQ(logRows().back(), "startup_restore/success");

  dep_->runtime_fail = base::Error("openresty -t 失败");
  EXPECT_EQ(svc_->RecoverLatest().error().text(), "openresty -t 失败");
  EXPECT_EQ(logRows().back(), "startup_restore/failed openresty -t 失败");

  std::filesystem::remove(root_ + "/data/certs/rec.com/fullchain.pem");
  size_t rows = logRows().size();
  EXPECT_EQ(svc_->RecoverLatest().error().text(),
            "读取归档证书失败: open " + root_ + "/data/certs/rec.com/fullchain.pem: no such file or directory");
  EXPECT_EQ(logRows().size(), rows);

  storeRecord([](store::Certificate& rec) { rec.Status = store::CertStatus::Error; });
  dep_->calls.clear();
  EXPECT_TRUE(svc_->RecoverLatest());
  EXPECT_TRUE(dep_->calls.empty());
}

TEST_F(ServiceTest, OverlappingIssuancesNeverInterleaveInstallation) {
  ASSERT_TRUE(svc_->Add(input("c.com")));
  int64_t id = svc_->List()->front().ID;
  dep_->hold = std::chrono::milliseconds(50);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(svc_->Issue(id)); });
  threads.emplace_back([&] { svc_->RenewDue(); });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(dep_->overlapped.load());
  EXPECT_EQ(svc_->List()->front().Status, store::CertStatus::Issued);
}

TEST_F(ServiceTest, CredentialCheckForwards) {
  ASSERT_TRUE(svc_->ValidateCredentials("cloudflare", credentials("{ \"api_token\" : \"t\" }")));
  EXPECT_EQ(eng_->last_validated, "cloudflare");
  EXPECT_EQ(eng_->last_credentials, (acme::DnsCredentials{{"api_token", "t"}}));
  EXPECT_EQ(svc_->ValidateCredentials("cloudflare", {}).error().text(), "凭证格式错误: unexpected end of JSON input");
}

// The check with the host takes its domain and its blank members from the stored configuration (same
// provider only), checks a wildcard by its base name, and scrubs the secrets out of a failure's text.
TEST_F(ServiceTest, CredentialCheckFillsFromStorage) {
  EXPECT_EQ(svc_->CheckCredentials("cloudflare", credentials(R"({"api_token":"t"})"), "").error().text(), "缺少域名");
  ASSERT_TRUE(svc_->Add(input("*.c.com")));  // cloudflare, token "tok"
  auto zone = svc_->CheckCredentials("cloudflare", credentials(R"({"api_token":" "})"), "");
  ASSERT_TRUE(zone) << zone.error().text();
  EXPECT_EQ(eng_->last_checked_domain, "c.com");
  EXPECT_EQ(eng_->last_credentials, (acme::DnsCredentials{{"api_token", "tok"}, {"auth_email", ""}, {"auth_key", ""}}));
  ASSERT_TRUE(svc_->CheckCredentials("godaddy", credentials(R"({"api_key":""})"), " WWW.D.com "));
  EXPECT_EQ(eng_->last_checked_domain, "www.d.com");
  EXPECT_EQ(eng_->last_credentials, (acme::DnsCredentials{{"api_key", ""}}));
  EXPECT_EQ(svc_->CheckCredentials("cloudflare", {}, "10.0.0.1").error().text(), "IP证书不支持DNS验证，请使用HTTP验证");

  eng_->check_fail = base::Error("cloudflare: HTTP 403: echoed tok and Bearer abc-123-xyz", &acme::kCheckRejected);
  auto failed = svc_->CheckCredentials("cloudflare", {}, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "凭证被拒绝: cloudflare: HTTP 403: echoed *** and Bearer ***");
  EXPECT_EQ(acme::CheckClassNamed(failed.error())->Reason, std::string("rejected"));
}

TEST(ServiceHelpers, CredentialsBlankAndDomainExpansion) {
  struct Case {
    std::string raw;
    bool blank;
  } cases[] = {{"null", true}, {"{}", true}, {R"({"a":" ","b":""})", true},
               {R"({"a":"x"})", false}, {"[]", false}, {R"({"a":4})", false}};
  for (const auto& c : cases) EXPECT_EQ(credentials(c.raw).Blank(), c.blank) << c.raw;
  EXPECT_TRUE(service::DecodeCredentials(nullptr).Blank());
  EXPECT_EQ(service::expandDomains(" *.A.com "), (std::vector<std::string>{"*.a.com", "a.com"}));
  EXPECT_EQ(service::expandDomains("*."), (std::vector<std::string>{"*."}));
  EXPECT_EQ(service::expandDomains("a.com"), (std::vector<std::string>{"a.com"}));
}

// Credentials of an update, member by member, over what is stored: keep, replace, remove, the two exceptions
// and a provider change that must bring every required member.
TEST(ServiceCredentials, MergedPerMember) {
  using M = acme::DnsCredentials;
  const service::StoredCredentials ali{base::Challenge::DNS01, "alidns", M{{"access_key_id", "ID1"}, {"access_key_secret", "S1"}}};
  const service::StoredCredentials cf_global{base::Challenge::DNS01, "cloudflare", M{{"auth_email", "e"}, {"auth_key", "k"}}};
  const service::StoredCredentials cf_token{base::Challenge::DNS01, "cloudflare", M{{"api_token", "T"}}};
  const service::StoredCredentials custom{
      base::Challenge::DNS01, "httpreq", M{{"endpoint", "https://a/dns"}, {"username", "u"}, {"password", "p"}}};
  struct Case {
    const char* what;
    service::StoredCredentials stored;
    std::string provider, sent;
    std::variant<M, std::string> want;  // the merged members, or the error
    base::Challenge type = base::Challenge::DNS01;
  } cases[] = {
      {"blank keeps, non-blank replaces", ali, "alidns", R"({"access_key_id":" ","access_key_secret":"S2"})",
       M{{"access_key_id", "ID1"}, {"access_key_secret", "S2"}}},
      {"nothing sent keeps all", ali, "alidns", "null", M{{"access_key_id", "ID1"}, {"access_key_secret", "S1"}}},
      {"null removes", ali, "alidns", R"({"access_key_id":null,"extra":""})", M{{"access_key_secret", "S1"}}},
      {"cloudflare token drops the global key", cf_global, "cloudflare",
       R"({"api_token":"T2","auth_email":"","auth_key":""})", M{{"api_token", "T2"}}},
      {"cloudflare global key drops the token", cf_token, "cloudflare", R"({"api_token":"","auth_email":"e2","auth_key":"k2"})",
       M{{"auth_email", "e2"}, {"auth_key", "k2"}}},
      {"new endpoint drops the old login", custom, "httpreq", R"({"endpoint":"https://b/dns","username":"","password":""})",
       M{{"endpoint", "https://b/dns"}}},
      {"same endpoint keeps the login", custom, "httpreq", R"({"endpoint":"https://a/dns","password":""})",
       M{{"endpoint", "https://a/dns"}, {"username", "u"}, {"password", "p"}}},
      {"provider change, all blank", cf_token, "alidns", R"({"access_key_id":"","access_key_secret":""})",
       std::string("更换DNS提供商时必须填写新的DNS凭证")},
      {"provider change, members missing", cf_token, "alidns", R"({"access_key_id":" ","note":"x"})",
       std::string("缺少DNS凭证: AccessKey ID、AccessKey Secret")},
      {"provider change, complete", cf_token, "alidns", R"({"access_key_id":"I","access_key_secret":"S"})",
       M{{"access_key_id", "I"}, {"access_key_secret", "S"}}},
      {"provider change to a half global key", ali, "cloudflare", R"({"auth_email":"e"})",
       std::string("缺少DNS凭证: Global API Key")},
      {"stored under http01 is not the same provider",
       {base::Challenge::HTTP01, "alidns", ali.Members}, "alidns", "{}",
       std::string("缺少DNS凭证: AccessKey ID、AccessKey Secret")},
      {"unreadable stored credentials count as none", {base::Challenge::DNS01, "alidns", std::nullopt}, "alidns",
       R"({"access_key_secret":"S"})", std::string("缺少DNS凭证: AccessKey ID")},
      {"http01 takes nothing and needs nothing", ali, "", "{}", M{}, base::Challenge::HTTP01},
      {"unreadable object", ali, "alidns", R"({"access_key_id":4})",
       std::string("凭证解析失败: cannot decode number into the string member \"access_key_id\"")},
  };
  for (const auto& c : cases) {
    auto got = service::MergeCredentials(c.type, c.provider, credentials(c.sent), c.stored);
    if (const auto* want = std::get_if<M>(&c.want)) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      EXPECT_EQ(*got, *want) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text(), std::get<std::string>(c.want)) << c.what;
    }
  }
}

// The fault as an owner met it: changing only the secret kept the key id, and the reply names what is stored.
TEST_F(ServiceTest, UpdateChangingOneSecretKeepsTheOtherMembers) {
  auto in = input("a.com");
  in.DNSProvider = "alidns";
  in.DNSCredentials = credentials(R"({"access_key_id":"ID1","access_key_secret":"S1"})");
  ASSERT_TRUE(svc_->Add(in));
  in.DNSCredentials = credentials(R"({"access_key_id":"","access_key_secret":"S2"})");
  auto r = svc_->UpdateCertificate(stored().ID, in);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->CredentialsSet, (std::vector<std::string>{"access_key_id", "access_key_secret"}));
  const auto json = base::EncodeJSON(service::ToJSON(*r));
  EXPECT_TRUE(json.ends_with(R"("updated_at":)" + std::to_string(r->UpdatedAt) +
                             R"(,"credentials_set":["access_key_id","access_key_secret"],"key_type":"rsa2048"})"))
      << json;
  ASSERT_TRUE(svc_->Issue(r->ID));
  EXPECT_EQ(*eng_->calls.back().Credentials, (acme::DnsCredentials{{"access_key_id", "ID1"}, {"access_key_secret", "S2"}}));

  in.DNSCredentials = credentials(R"({"access_key_id":null})");
  EXPECT_EQ(svc_->UpdateCertificate(r->ID, in)->CredentialsSet, std::vector<std::string>{"access_key_secret"});
  in.DNSCredentials = credentials(R"({"access_key_id":[]})");
  EXPECT_EQ(svc_->UpdateCertificate(r->ID, in).error().text(),
            "DNS凭证格式错误: 凭证解析失败: cannot decode array into the string member \"access_key_id\"");
}

TEST(ServiceDecode, CertInputBodyShapes) {
  auto in = service::DecodeCertInput(
      R"({"Domain":"a.com","email":"e","dns_credentials":{"k" : "v"},"auto_renew":null,"renew_before_days":5,"x":1} trailing)");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Domain, "a.com");
  EXPECT_EQ(in->DNSCredentials.Compact, R"({"k":"v"})");
  EXPECT_FALSE(in->AutoRenew.has_value());
  EXPECT_EQ(in->RenewBeforeDays, 5);
  for (const char* bad : {"", "[1]", R"({"domain":5})", R"({"auto_renew":"1"})", "{", R"({"dns_credentials":garbage})"}) {
    EXPECT_FALSE(service::DecodeCertInput(bad)) << bad;
  }
}

}  // namespace

// A certificate issued but not installed is installed by the next renewal pass instead of a new order, while
// it is valid beyond the renewal window and was ordered for the configuration as it is now.
TEST_F(ServiceTest, KeptCertificateReplacesANewOrderOnlyWhileItFits) {
  ASSERT_TRUE(svc_->Add(input("k.com")));
  auto makeDue = [&] { storeRecord([&](store::Certificate& rec) { rec.ExpiresAt = now() + 86400; }); };
  struct Case {
    const char* what;
    int64_t kept_expires_offset;  // the kept certificate's expiry, from now
    std::function<void()> change;  // applied to the configuration after the certificate was kept
    bool reused;
  } cases[] = {
      {"fits", 60 * 86400, [] {}, true},
      {"inside the window", 20 * 86400, [] {}, false},
      {"names changed", 60 * 86400, [&] { storeRecord([](store::Certificate& r) { r.Domain = "other.k.com"; }); }, false},
      {"CA changed", 60 * 86400, [&] { storeRecord([](store::Certificate& r) { r.CA = "zerossl"; }); }, false},
      {"key type changed", 60 * 86400,
       [&] { storeRecord([](store::Certificate& r) { r.KeyType = base::KeyType::EC256; }); }, false},
  };
  for (const auto& c : cases) {
    eng_->expires = now() + c.kept_expires_offset;
    makeDue();
    dep_->deploy_fail = base::Error("OpenResty reload失败");
    EXPECT_EQ(svc_->RenewDue(), 0) << c.what;  // ordered, not installed: kept
    EXPECT_EQ(std::filesystem::status(root_ + "/data/undeployed-cert.json").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms(0600))
        << c.what;
    c.change();
    dep_->deploy_fail.reset();
    const size_t orders = eng_->calls.size();
    EXPECT_EQ(svc_->RenewDue(), 1) << c.what;
    EXPECT_EQ(eng_->calls.size(), orders + (c.reused ? 0 : 1)) << c.what;
    EXPECT_EQ(dep_->calls.back(), "deploy " + stored().Domain + " CHAIN-" + std::to_string(orders + (c.reused ? 0 : 1)))
        << c.what;
    const std::string row = c.reused ? "cert_kept_reuse/started" : "cert_kept_drop/success";
    auto rows = logRows();
    EXPECT_TRUE(std::any_of(rows.end() - 4, rows.end(), [&](const std::string& r) { return r.starts_with(row); }))
        << c.what;
    EXPECT_FALSE(std::filesystem::exists(root_ + "/data/undeployed-cert.json")) << c.what;
  }
}

// After a successful installation a failed archive write is recorded and the issuance is not a success: the
// reply and the last error say the certificate is installed but not stored, and the record describes what is
// served, so automatic renewal goes on. A start that finds the archive newer than the record brings the
// record up to it instead of leaving it due.
TEST_F(ServiceTest, ArchiveFailureIsLoggedAndANewerArchiveRepairsTheRecord) {
  ASSERT_TRUE(base::MakeDirs(root_ + "/data/certs", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/data/certs/w.com", "in the way", 0600));
  const std::string not_stored =
      "证书已安装，但未能保存: 写入归档失败: mkdir " + root_ + "/data/certs/w.com: not a directory";
  auto r = svc_->Add(input("w.com"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), not_stored);
  EXPECT_EQ(stored().Status, store::CertStatus::Issued);
  EXPECT_EQ(stored().ExpiresAt, 1900000000);
  EXPECT_EQ(stored().LastError, not_stored);
  auto rows = logRows();
  EXPECT_EQ(rows.end()[-2], "archive_write/failed mkdir " + root_ + "/data/certs/w.com: not a directory");
  EXPECT_EQ(rows.back(), "issue/failed " + not_stored);

  // The automatic path alike: a failed renewal, the configuration still issued.
  storeRecord([](store::Certificate& rec) { rec.ExpiresAt = now() + 86400; });
  EXPECT_EQ(svc_->RenewDue(), 0);
  EXPECT_EQ(stored().Status, store::CertStatus::Issued);
  EXPECT_EQ(logRows().back(), "renew/failed " + not_stored);

  std::filesystem::remove(root_ + "/data/certs/w.com");
  auto cert = fixtures::MakeCert({"w.com"});
  ASSERT_TRUE(base::MakeDirs(root_ + "/data/certs/w.com", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/data/certs/w.com/fullchain.pem", cert.chain_pem, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/data/certs/w.com/key.pem", cert.key_pem, 0600));
  storeRecord([](store::Certificate& rec) { rec.ExpiresAt = 1000; });
  ASSERT_TRUE(svc_->RecoverLatest());
  EXPECT_GT(stored().ExpiresAt, now());
  rows = logRows();
  EXPECT_TRUE(rows.end()[-2].starts_with("record_repair/success")) << rows.end()[-2];
  EXPECT_EQ(rows.back(), "startup_restore/success");
}

// Renewals of one configuration are joined, not queued: a renewal arriving while one runs gets its outcome
// and places no order; a request that nobody waits for any more is not started.
TEST_F(ServiceTest, RenewalsArrivingDuringAnIssuanceJoinIt) {
  ASSERT_TRUE(svc_->Add(input("j.com")));
  const int64_t id = stored().ID;
  storeRecord([](store::Certificate& rec) { rec.ExpiresAt = now() + 86400; });  // due for the pass too
  dep_->hold = std::chrono::milliseconds(600);
  std::vector<base::Result<service::PublicCertificate>> outcomes(3, base::Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { outcomes[i] = svc_->Issue(id); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(svc_->RenewDue(), 0);  // the pass during the issuance leaves it to it
  for (auto& t : threads) t.join();
  EXPECT_EQ(eng_->calls.size(), 2u);  // the creation's order and one renewal
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->IssuedAt, outcomes[0]->IssuedAt);
  }

  dep_->hold = std::chrono::milliseconds(0);
  auto gone = svc_->Issue(id, [] { return false; });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "请求方已断开，未开始申请");
  EXPECT_EQ(eng_->calls.size(), 2u);
  EXPECT_EQ(logRows().back(), "issue_cancelled/success 请求方已断开，未开始申请");
  EXPECT_EQ(stored().Status, store::CertStatus::Issued);
}

// Failures beside the outcome are never dropped: each writes a row. The writes fail for real, on a directory
// standing where the file belongs.
TEST_F(ServiceTest, FailuresBesideTheOutcomeWriteRows) {
  ASSERT_TRUE(svc_->Add(input("f.com")));
  const std::string kept = root_ + "/data/undeployed-cert.json";
  struct Case {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> want;  // rows, each in the log after the act
  } cases[] = {
      {"kept certificate cannot be written or removed",
       [&] { EXPECT_TRUE(svc_->Issue(stored().ID)); },
       {"cert_kept_write/failed rename " + kept + ": is a directory",
        "cert_kept_drop/failed remove " + kept + ": is a directory"}},
      {"challenge ledger cannot be written",
       [&] {
         eng_->fail = base::Error("记录验证信息失败: rename x: is a directory", &acme::kLedgerUnwritable);
         EXPECT_FALSE(svc_->Issue(stored().ID));
         eng_->fail.reset();
       },
       {"challenge_ledger_write/failed 记录验证信息失败: rename x: is a directory"}},
      {"record cannot be written after a failed issuance or renewal",
       [&] {
         storeRecord([](store::Certificate& rec) {
           rec.Status = store::CertStatus::Issued;
           rec.ExpiresAt = now() + 86400;
         });
         refuseRecordWrites(true);
         eng_->fail = base::Error("申请证书失败: boom");
         EXPECT_FALSE(svc_->Issue(stored().ID));
         EXPECT_EQ(svc_->RenewDue(), 0);
         eng_->fail.reset();
         refuseRecordWrites(false);
         const auto rows = logRows();
         EXPECT_EQ(std::count(rows.begin(), rows.end(), "record_write/failed record refused"), 2);
       },
       {"issue/failed 申请证书失败: boom", "renew/failed 申请证书失败: boom"}},
      {"kept certificate of a deleted configuration cannot be removed",
       [&] { EXPECT_TRUE(svc_->Delete(stored().ID)); },
       {"cert_kept_drop/failed remove " + kept + ": is a directory"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::MakeDirs(kept + "/in-the-way", 0700));
    const size_t before = logRows().size();
    c.act();
    auto rows = logRows();
    std::vector<std::string> added(rows.begin() + static_cast<long>(before), rows.end());
    for (const auto& want : c.want) {
      EXPECT_NE(std::find(added.begin(), added.end(), want), added.end()) << c.what << ": " << want;
    }
    std::filesystem::remove_all(kept);
  }
}
