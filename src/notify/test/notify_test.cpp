// Notifications against a local recording endpoint that plays every kind of target and checks each vendor's
// message shape and signature with its own code; the event rules with a clock the test moves.
#include "notify/notify.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>

#include <sqlite3.h>

#include "fixtures/dns-sims/sim_fixture.h"
#include "base/json.h"
#include "net/test/test_http_server.h"

namespace {

constexpr char kSecret[] = "SECsigning-secret-42";
constexpr int64_t kDay = 86400;

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { open(""); }
  void TearDown() override {
    notifier_.reset();
    st_.reset();
    sim_.reset();
    std::filesystem::remove_all(root_);
  }
  // A fresh data directory and a recorder started with the given mode.
  void open(const std::string& mode) {
    notifier_.reset();
    st_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
    char tmpl[] = "/tmp/notify-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    cfg_.DataDir = root_ + "/data";
    // The recorder lives beside the DNS simulations and is started the same way.
    sim_ = std::make_unique<acme::testing::Sim>("../notify-sim/recorder", std::string(kSecret) + mode);
    st_ = std::move(*store::Store::New(cfg_));
    auto km = store::KeyManager::New(cfg_, root_ + "/no-release");
    ASSERT_TRUE(km);
    cfg::Outgoing outgoing;
    outgoing.TelegramAPIBase = sim_->base();
    notifier_ = std::make_unique<notify::Notifier>(*st_, *km, outgoing);
    notifier_->SetClockForTest([this] { return clock_; });
  }
  notify::Target target(const std::string& kind, bool signed_) const {
    notify::Target t{kind, "", signed_ ? kSecret : "", "", ""};
    const std::string base = sim_->base();
    if (kind == "webhook") t.URL = base + "/hook";
    if (kind == "wecom") t.URL = base + "/cgi-bin/webhook/send?key=wecom-key-123";
    if (kind == "dingtalk") t.URL = base + "/robot/send?access_token=ding-token-123";
    if (kind == "feishu") t.URL = base + "/open-apis/bot/v2/hook/feishu-token-123";
    if (kind == "telegram") t = {kind, "", "", "123456:tg-token-abc", "-1001"};
    return t;
  }
  std::vector<base::OrderedJson> recorded() const {
    std::vector<base::OrderedJson> out;
    for (const auto& line : sim_->Log()) {
      auto j = base::ParseJSON(line);
      out.push_back(j ? *j : base::OrderedJson(line));
    }
    return out;
  }
  std::vector<store::LogEntry> logRows() { return *st_->ListLogs(200); }
  store::Certificate cert(int64_t auto_renew = 1) const {
    store::Certificate c;
    c.ID = 1;
    c.Domain = "example.com";
    c.Status = store::CertStatus::Issued;
    c.AutoRenew = auto_renew;
    c.IssuedAt = clock_;
    c.ExpiresAt = clock_ + 6 * kDay;
    return c;
  }
  std::string textOf(const base::OrderedJson& rec) const {
    const auto& b = rec["body"];
    if (rec["kind"] == "feishu") return b["content"]["text"];
    if (rec["kind"] == "wecom" || rec["kind"] == "dingtalk") return b["text"]["content"];
    return b["text"];
  }

  std::string root_;
  cfg::Config cfg_;
  int64_t clock_ = 1900000000;
  std::unique_ptr<acme::testing::Sim> sim_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<notify::Notifier> notifier_;
};

TEST_F(NotifyTest, EveryKindSpeaksItsVendorsFormatAndSignature) {
  REQUIRE_SIM(*sim_);
  struct Case {
    std::string kind;
    bool signed_;
    std::string sig;  // what the recorder found
  } cases[] = {{"webhook", false, "none"},  {"webhook", true, "ok"},  {"wecom", false, "none"},
               {"dingtalk", false, "none"}, {"dingtalk", true, "ok"}, {"feishu", false, "none"},
               {"feishu", true, "ok"},      {"telegram", false, "none"}};
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + (c.signed_ ? " signed" : ""));
    ASSERT_TRUE(notifier_->Clear());
    auto stored = notifier_->Set(target(c.kind, c.signed_));
    ASSERT_TRUE(stored) << stored.error().text();
    auto answer = notifier_->Test("router.example.com");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(answer->Accepted) << answer->Status << " " << answer->Snippet;
    EXPECT_EQ(answer->Status, 200);
    auto log = recorded();
    ASSERT_EQ(log.size(), ++seen);
    const auto& rec = log.back();
    EXPECT_EQ(rec["kind"], c.kind);
    EXPECT_EQ(rec["sig"], c.sig);
    EXPECT_TRUE(rec["problems"].empty()) << rec["problems"].dump();
    EXPECT_NE(textOf(rec).find("测试消息"), std::string::npos);
    EXPECT_NE(textOf(rec).find("router.example.com"), std::string::npos) << "the test names the configured domain";
    if (c.kind == "webhook") {
      EXPECT_EQ(rec["body"]["event"], "test");
    }
    if (c.kind == "telegram") {
      EXPECT_EQ(rec["path"], "/bot123456:tg-token-abc/sendMessage");
      EXPECT_EQ(rec["body"]["chat_id"], "-1001");
    }
  }
}

TEST_F(NotifyTest, TargetIsSealedAndBlankSecretsKeepTheStoredOnes) {
  REQUIRE_SIM(*sim_);
  EXPECT_FALSE(notifier_->Get()->has_value());
  ASSERT_TRUE(notifier_->Set(target("dingtalk", true)));
  auto raw = st_->GetSetting(notify::kTargetKey);
  ASSERT_TRUE(raw && raw->has_value());
  EXPECT_EQ((*raw)->find("ding-token"), std::string::npos);
  EXPECT_EQ((*raw)->find(kSecret), std::string::npos);

  auto kept = notifier_->Set({"dingtalk", "", "", "", ""});  // the console sends blanks for untouched secrets
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Secret, kSecret);
  EXPECT_NE(kept->URL.find("ding-token-123"), std::string::npos);

  struct Bad {
    notify::Target t;
    std::string message;
  } bad[] = {
      {{"wecom", "", "", "", ""}, "请填写通知地址"},  // another kind keeps nothing of the old one
      {{"email", "x", "", "", ""}, "不支持的通知类型: email"},
      {{"webhook", "ftp://h/x", "", "", ""}, "通知地址必须以http://或https://开头"},
      {{"webhook", "http://h/x\x01y", "", "", ""}, "通知地址必须以http://或https://开头"},  // reaches the request line
      {{"telegram", "", "", "tok\x7f", "-1"}, "Telegram Bot Token格式错误"},
      {{"telegram", "", "", "tok", ""}, "Telegram通知需要填写Bot Token和Chat ID"},
  };
  for (const auto& b : bad) {
    auto r = notifier_->Set(b.t);
    ASSERT_FALSE(r) << b.t.Kind;
    EXPECT_EQ(r.error().text(), b.message);
  }
  EXPECT_EQ((*notifier_->Get())->Kind, "dingtalk");  // refused changes leave the target as it was
  ASSERT_TRUE(notifier_->Clear());
  EXPECT_FALSE(notifier_->Get()->has_value());
  auto none = notifier_->Test();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "未配置通知目标");
}

TEST_F(NotifyTest, EachEventOnceAndNotAgainWithinTheDay) {
  REQUIRE_SIM(*sim_);
  ASSERT_TRUE(notifier_->Set(target("webhook", true)));
  auto events = [&] {
    notifier_->Flush();
    std::vector<std::string> out;
    for (const auto& r : recorded()) out.push_back(r["body"]["event"]);
    return out;
  };
  const auto c = cert();
  notifier_->RenewFailed(c, "申请证书失败: rateLimited");
  notifier_->RenewFailed(c, "申请证书失败: rateLimited");
  notifier_->InstallFailed(c, "部署失败");  // the same failing spell: no second message today
  clock_ += kDay - 1;
  notifier_->RenewFailed(c, "still");
  EXPECT_EQ(events(), std::vector<std::string>{"renew_failed"});
  clock_ += 1;
  notifier_->RenewFailed(c, "still");  // a day later: one reminder
  notifier_->Succeeded(c);
  notifier_->Succeeded(c);  // only the first success after failures is news
  notifier_->InstallFailed(c, "部署失败");  // a new spell starts at once
  EXPECT_EQ(events(), (std::vector<std::string>{"renew_failed", "renew_failed", "recovered", "install_failed"}));

  auto rec = recorded()[0]["body"];
  EXPECT_EQ(rec["domain"], "example.com");
  EXPECT_EQ(rec["error"], "申请证书失败: rateLimited");
  EXPECT_EQ(rec["expires_at"], c.ExpiresAt);
  EXPECT_EQ(rec["time"], 1900000000);
  const std::string text = rec["text"];
  EXPECT_NE(text.find("域名: example.com"), std::string::npos);
  EXPECT_NE(text.find("到期: "), std::string::npos);
  EXPECT_NE(text.find("时间: "), std::string::npos);
}

TEST_F(NotifyTest, ExpiringUnrenewedUsesTheShorterWindowAndSaysWhy) {
  REQUIRE_SIM(*sim_);
  ASSERT_TRUE(notifier_->Set(target("webhook", false)));
  const auto ip = cert(0);  // six days of life: a third is two days
  auto count = [&] {
    notifier_->Flush();
    return recorded().size();
  };
  notifier_->CheckExpiring(cert(1));
  clock_ = ip.ExpiresAt - 2 * kDay - 1;
  notifier_->CheckExpiring(ip);
  EXPECT_EQ(count(), 0u);
  clock_ += 1;
  notifier_->CheckExpiring(ip);
  notifier_->CheckExpiring(ip);
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(recorded()[0]["body"]["event"], "expiring");
  clock_ += kDay;
  notifier_->CheckExpiring(ip);
  EXPECT_EQ(count(), 2u);
  clock_ = ip.ExpiresAt;  // expired: the console and the browsers say so now
  notifier_->CheckExpiring(ip);
  EXPECT_EQ(count(), 2u);

  auto year = cert(0);  // a long-lived certificate is flagged seven days ahead
  year.Domain = "long.example";
  year.IssuedAt = 1900000000;
  year.ExpiresAt = year.IssuedAt + 90 * kDay;
  clock_ = year.ExpiresAt - 7 * kDay - 1;
  notifier_->CheckExpiring(year);
  EXPECT_EQ(count(), 2u);
  clock_ += 1;
  notifier_->CheckExpiring(year);
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(recorded()[2]["body"]["title"], "证书即将到期，且未开启自动续期");

  // Automatic renewal on but failing, whatever the status: the message says so and carries the failure.
  auto failing = cert(1);
  failing.Domain = "failing.example";
  failing.Status = store::CertStatus::Error;
  failing.LastError = "申请证书失败: rateLimited";
  clock_ = failing.ExpiresAt - kDay;
  notifier_->CheckExpiring(failing);
  notifier_->CheckExpiring(failing);
  ASSERT_EQ(count(), 4u);
  EXPECT_EQ(recorded()[3]["body"]["title"], "证书即将到期，自动续期持续失败");
  EXPECT_EQ(recorded()[3]["body"]["error"], "申请证书失败: rateLimited");
}

TEST_F(NotifyTest, FailuresAreOneLogRowNamingOnlyKindAndHost) {
  open(",reject");
  REQUIRE_SIM(*sim_);
  ASSERT_TRUE(notifier_->Set(target("wecom", false)));
  std::string long_error(1000, 'e');
  notifier_->RenewFailed(cert(), long_error);
  notifier_->Flush();
  ASSERT_EQ(recorded().size(), 1u);
  const std::string sent = textOf(recorded()[0]);
  EXPECT_LT(sent.size(), 600u);  // the error inside a message is bounded
  EXPECT_NE(sent.find("…"), std::string::npos);

  auto rows = logRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Action, base::Action::Notify);
  EXPECT_EQ(rows[0].Status, base::RowStatus::Failed);
  EXPECT_EQ(rows[0].Domain, "example.com");
  const std::string host = sim_->base().substr(7);
  EXPECT_TRUE(rows[0].Detail.starts_with("wecom " + host + ": HTTP 200 ")) << rows[0].Detail;
  EXPECT_EQ(rows[0].Detail.find("wecom-key"), std::string::npos) << rows[0].Detail;

  auto answer = notifier_->Test();  // the test reports the refusal with the vendor's words, token removed
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->Accepted);
  EXPECT_NE(answer->Snippet.find("310000"), std::string::npos);
  EXPECT_EQ(answer->Snippet.find("wecom-key"), std::string::npos) << answer->Snippet;

  // Nobody listening: the transport error names kind and host only.
  ASSERT_TRUE(notifier_->Set({"feishu", "http://127.0.0.1:1/open-apis/bot/v2/hook/feishu-token-9", "", "", ""}));
  notifier_->InstallFailed(cert(), "x");
  clock_ += kDay;
  notifier_->RenewFailed(cert(), "x");
  notifier_->Flush();
  rows = logRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].Detail.starts_with("feishu 127.0.0.1:1: ")) << rows[0].Detail;
  EXPECT_EQ(rows[0].Detail.find("feishu-token"), std::string::npos) << rows[0].Detail;
  auto unreachable = notifier_->Test();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text().find("feishu-token"), std::string::npos);
}

// A webhook whose address carries its token in the path and the query, behind a proxy that answers an error
// quoting the request back, line breaks and an Authorization header included.
TEST_F(NotifyTest, ErrorsNameKindAndHostAndNeverQuoteTheAddressOrEchoedCredentials) {
  const std::string path = "/hooks/tok-8f3a91c2/send?key=key-5521ab";
  testhttp::TestServer proxy([&](const testhttp::SeenRequest& req, testhttp::ServerReply& res) {
    res.Status = 502;
    res.Body = "upstream failed\r\nPOST " + req.target + " HTTP/1.1\r\nAuthorization: Bearer sk_9f8e7d6c5b\r\n" +
               "X-Signature-256: " + req.header("X-Signature-256") + "\x1b[2J";
  });
  const std::string host = "127.0.0.1:" + std::to_string(proxy.port());
  ASSERT_TRUE(notifier_->Set({"webhook", "http://" + host + path, kSecret, "", ""}));
  auto answer = notifier_->Test();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_FALSE(answer->Accepted);
  EXPECT_EQ(answer->Status, 502);
  EXPECT_TRUE(answer->Snippet.starts_with("upstream failed  POST *** HTTP/1.1  Authorization: Bearer ***  "))
      << answer->Snippet;

  notifier_->RenewFailed(cert(), "x");
  notifier_->Flush();
  ASSERT_TRUE(notifier_->Set({"webhook", "http://127.0.0.1:1" + path, "", "", ""}));  // nobody listening
  auto unreachable = notifier_->Test();
  ASSERT_FALSE(unreachable);
  clock_ += kDay;
  notifier_->RenewFailed(cert(), "x");
  notifier_->Flush();
  auto rows = logRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[1].Detail.starts_with("webhook " + host + ": HTTP 502 upstream failed")) << rows[1].Detail;
  EXPECT_TRUE(rows[0].Detail.starts_with("webhook 127.0.0.1:1: ")) << rows[0].Detail;
  EXPECT_TRUE(unreachable.error().text().starts_with("webhook 127.0.0.1:1: ")) << unreachable.error().text();
  for (const std::string& text : {answer->Snippet, rows[0].Detail, rows[1].Detail, unreachable.error().text()}) {
    for (const char* leak : {"hooks", "tok-8f3a91c2", "key-5521ab", "sk_9f8e7d6c5b", "\r", "\n", "\x1b"}) {
      EXPECT_EQ(text.find(leak), std::string::npos) << leak << " in " << text;
    }
  }
}

// The settings table gone (renamed under the running store): the event state cannot be written and the
// target cannot be read; each leaves its row through the writer the service hands in.
TEST_F(NotifyTest, UnreadableTargetAndUnwritableStateLeaveRows) {
  std::vector<base::Row> rows;
  std::mutex mu;
  auto km = store::KeyManager::New(cfg_, root_ + "/no-release");
  ASSERT_TRUE(km);
  notifier_ = std::make_unique<notify::Notifier>(*st_, *km, cfg::Outgoing{}, [&](base::Row e) {
    std::lock_guard lock(mu);
    rows.push_back(std::move(e));
  });
  notifier_->SetClockForTest([this] { return clock_; });
  ASSERT_TRUE(notifier_->Set({"webhook", "http://127.0.0.1:1/hook", "", "", ""}));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(cfg_.DatabasePath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE acme_setting RENAME TO gone", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  auto expiring = [&] {
    auto c = cert(0);
    c.IssuedAt = clock_ - 30 * kDay;
    c.ExpiresAt = clock_ + kDay;
    return c;
  };
  struct Case {
    std::function<void()> event;
    std::string dropped;  // the event word the dropped-message row names
  } cases[] = {
      {[&] { notifier_->RenewFailed(cert(), "x"); }, "renew_failed: "},
      {[&] { notifier_->InstallFailed(cert(), "x"); }, "install_failed: "},
      {[&] { notifier_->CheckExpiring(expiring()); }, "expiring: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped);
    rows.clear();
    clock_ += kDay;
    c.event();
    notifier_->Flush();
    std::lock_guard lock(mu);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Action.text() + "/" + rows[0].Status.text(), "notify_dropped/failed");
    EXPECT_TRUE(rows[0].Detail.starts_with(c.dropped)) << rows[0].Detail;
    EXPECT_NE(rows[0].Detail.find("acme_setting"), std::string::npos) << rows[0].Detail;
    EXPECT_EQ(rows[1].Action.text() + "/" + rows[1].Status.text(), "notify_state/failed");
    EXPECT_EQ(rows[1].Domain, "example.com");
    EXPECT_FALSE(rows[1].Detail.empty());
  }
}

TEST(NotifyHelpers, HostAndClippedText) {
  EXPECT_EQ(notify::HostOf("https://oapi.dingtalk.com/robot/send?access_token=x"), "oapi.dingtalk.com");
  EXPECT_EQ(notify::HostOf("http://user:pw@h:8080?x"), "h:8080");
  EXPECT_EQ(base::Clip("证书", 4), "证…");  // never cuts inside a character
  EXPECT_EQ(base::Clip("abc", 3), "abc");
}

}  // namespace
