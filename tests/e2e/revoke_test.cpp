// Revocation with the real binary: each reason revokes the old certificate at Pebble only once its replacement
// is served; a failed replacement revokes only for a key compromise; a CA that refuses; delete with and without
// revoke; and a restart after a key compromise whose replacement failed.
#include "e2e/e2e_fixture.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "acme/client.h"
#include "acme/jws.h"
#include "net/certificate.h"

namespace {

using namespace std::chrono_literals;
using e2e::serialOf;
using Revoke = e2e::PluginFixture;

constexpr char kDomain[] = "revoke.example.test";

std::string createBody() {
  return std::string(R"({"domain":")") + kDomain +
         R"(","email":"owner@example.com","ca":"letsencrypt","challenge_type":"http01"})";
}
std::string reasonBody(const std::string& reason) { return R"({"reason":")" + reason + R"("})"; }

class RevokeFixture : public Revoke {
 protected:
  // served: the serial served before (empty: none).
  int64_t Create(const std::string& served = "") {
    auto created = Call("POST", "/api/v1/acme/certificate", createBody());
    EXPECT_EQ(created.status, 200) << created.json.dump();
    ServedSerialOtherThan(served);
    return created.json["certificate"]["id"].get<int64_t>();
  }
  std::string PebbleStatus(const std::string& serial, int* reason = nullptr) {
    auto status = pebble_->CertStatusBySerial(serial);
    EXPECT_TRUE(status) << status.error().text();
    if (!status) return "";
    if (reason) *reason = status->Reason;
    return status->Status;
  }
  std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // The newest row of action, as "status detail".
  std::string LastRow(const std::string& action) {
    auto logs = Call("GET", "/api/v1/acme/logs?limit=200");
    for (const auto& row : logs.json["logs"]) {
      if (row["action"] == action) return row["status"].get<std::string>() + " " + row["detail"].get<std::string>();
    }
    return "";
  }
  // Someone else revokes the archived certificate at the CA (signed with its own key), so that the plug-in's
  // own request is refused.
  void RevokeOutOfBand() {
    auto chain = base::ReadFile(root_ + "/data/certs/" + kDomain + "/fullchain.pem");
    auto key_pem = base::ReadFile(root_ + "/data/certs/" + kDomain + "/key.pem");
    ASSERT_TRUE(chain && key_pem);
    acme::ClientOptions options;
    options.DirectoryURL = pebble_->DirectoryURL();
    options.Outgoing.CABundle = pebble_->CABundle();
    auto account = acme::GenerateP256();
    ASSERT_TRUE(account);
    auto client = acme::Client::New(options, account->get());
    ASSERT_TRUE(client) << client.error().text();
    base::Owned<BIO, BIO_free> bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
    acme::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    auto st = (*client)->Revoke(net::ReadLeaf(*chain)->DER, 0, key.get());
    ASSERT_TRUE(st) << st.error().text();
  }
};

// Each reason: the new certificate is served, then the old one is revoked at the CA with the reason's code.
TEST_F(RevokeFixture, EachReasonReplacesThenRevokes) {
  StartPlugin();
  const int64_t id = Create();
  const std::string path = "/api/v1/acme/certificate/revoke?id=" + std::to_string(id);
  for (const char* word : {"", "keycompromise", "cessationOfOperation"}) {
    auto refused = Call("POST", path, reasonBody(word));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json["error"], std::string("不支持的吊销原因: ") + word);
  }
  EXPECT_EQ(Call("POST", path, "{}").json["error"], "不支持的吊销原因: ");
  struct Case {
    const char* reason;
    int code;
  };
  for (const Case& c : {Case{"unspecified", 0}, Case{"superseded", 4}, Case{"keyCompromise", 1}}) {
    SCOPED_TRACE(c.reason);
    const std::string old_serial = serialOf(ServedLeaf());
    auto revoked = Call("POST", path, reasonBody(c.reason));
    ASSERT_EQ(revoked.status, 200) << revoked.json.dump();
    EXPECT_EQ(revoked.json["certificate"]["status"], "issued");
    const std::string new_serial = ServedSerialOtherThan(old_serial);
    EXPECT_NE(new_serial, old_serial);
    int reason = -1;
    EXPECT_EQ(PebbleStatus(old_serial, &reason), "Revoked");
    EXPECT_EQ(reason, c.code);
    EXPECT_EQ(PebbleStatus(new_serial), "Valid");
    EXPECT_EQ(LastRow("revoke"), std::string("success 原因 ") + c.reason + "，序列号 " + Lower(old_serial));
  }
}

// A replacement that cannot be installed: nothing is revoked for unspecified or superseded; a key compromise is
// revoked anyway, the record is due now in error, and a restart does not put the revoked certificate back.
TEST_F(RevokeFixture, FailedReplacementRevokesOnlyAKeyCompromise) {
  StartPlugin();
  const int64_t id = Create();
  const std::string path = "/api/v1/acme/certificate/revoke?id=" + std::to_string(id);
  const std::string served = serialOf(ServedLeaf());
  for (const char* reason : {"unspecified", "superseded"}) {
    SCOPED_TRACE(reason);
    nginx_->FailNext("-t", "nginx: [emerg] broken on purpose");
    auto failed = Call("POST", path, reasonBody(reason));
    EXPECT_EQ(failed.status, 400);
    EXPECT_TRUE(failed.json["error"].get<std::string>().starts_with("申请失败: ")) << failed.json.dump();
    EXPECT_EQ(PebbleStatus(served), "Valid");
    EXPECT_EQ(serialOf(ServedLeaf()), served);
    EXPECT_TRUE(LastRow("revoke").starts_with("failed ")) << LastRow("revoke");
  }
  nginx_->FailNext("-t", "nginx: [emerg] broken on purpose");
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  auto compromised = Call("POST", path, reasonBody("keyCompromise"));
  EXPECT_EQ(compromised.status, 400);
  const std::string error = compromised.json["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("证书已吊销，但新证书申请失败: ")) << error;
  int reason = -1;
  EXPECT_EQ(PebbleStatus(served, &reason), "Revoked");
  EXPECT_EQ(reason, 1);
  auto rec = Call("GET", "/api/v1/acme/certificate").json["certificates"][0];
  EXPECT_EQ(rec["status"], "error");
  EXPECT_EQ(rec["last_error"], error);
  EXPECT_GE(rec["expires_at"].get<int64_t>(), before);
  EXPECT_LE(rec["expires_at"].get<int64_t>(), static_cast<int64_t>(std::time(nullptr)));

  // Nothing revocable is left: the archive holds the revoked certificate.
  auto again = Call("POST", path, reasonBody("keyCompromise"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json["error"], "没有可吊销的证书");

  // A restart restores nothing: no startup_restore of the revoked certificate.
  StartPlugin({"SSL_TEST_RENEW_INTERVAL_MS=3600000"});
  EXPECT_EQ(LastRow("startup_restore"), "");
}

// A CA that refuses: the replacement stays installed; a deletion with revoke deletes nothing. Delete with and
// without revoke; with nothing archived, nothing is deleted.
TEST_F(RevokeFixture, RefusedRevocationAndDeletion) {
  StartPlugin();
  int64_t id = Create();
  const std::string first = serialOf(ServedLeaf());
  RevokeOutOfBand();
  auto refused = Call("POST", "/api/v1/acme/certificate/revoke?id=" + std::to_string(id), reasonBody("superseded"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.json["error"].get<std::string>().starts_with("吊销失败: ")) << refused.json.dump();
  const std::string second = ServedSerialOtherThan(first);
  EXPECT_NE(second, first);
  EXPECT_EQ(PebbleStatus(second), "Valid");

  RevokeOutOfBand();  // now the second one
  const std::string del = "/api/v1/acme/certificate?id=" + std::to_string(id);
  auto not_deleted = Call("DELETE", del + "&revoke=1");
  EXPECT_EQ(not_deleted.status, 400);
  EXPECT_TRUE(not_deleted.json["error"].get<std::string>().starts_with("吊销失败: ")) << not_deleted.json.dump();
  EXPECT_EQ(Call("GET", "/api/v1/acme/certificate").json["certificates"].size(), 1u);
  auto plain = Call("DELETE", del);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.json, base::OrderedJson::parse(R"({"ok":true})"));
  EXPECT_EQ(Call("GET", "/api/v1/acme/certificate").json["certificates"].size(), 0u);

  // A new configuration, deleted with revoke: cessation of operation at the CA, the router still serves it.
  id = Create(second);
  const std::string third = serialOf(ServedLeaf());
  auto deleted = Call("DELETE", "/api/v1/acme/certificate?id=" + std::to_string(id) + "&revoke=1");
  EXPECT_EQ(deleted.status, 200) << deleted.json.dump();
  EXPECT_EQ(deleted.json, base::OrderedJson::parse(R"({"ok":true})"));
  int reason = -1;
  EXPECT_EQ(PebbleStatus(third, &reason), "Revoked");
  EXPECT_EQ(reason, 5);
  EXPECT_EQ(Call("GET", "/api/v1/acme/certificate").json["certificates"].size(), 0u);
  EXPECT_EQ(serialOf(ServedLeaf()), third);

  // Nothing archived for a name never issued: nothing is deleted.
  nginx_->FailNext("-t", "nginx: [emerg] broken on purpose");
  auto other = Call("POST", "/api/v1/acme/certificate",
                    R"({"domain":"never.example.test","email":"owner@example.com","ca":"letsencrypt","challenge_type":"http01"})");
  ASSERT_EQ(other.status, 400);
  auto list = Call("GET", "/api/v1/acme/certificate").json["certificates"];
  ASSERT_EQ(list.size(), 1u);
  auto nothing = Call("DELETE", "/api/v1/acme/certificate?id=" + std::to_string(list[0]["id"].get<int64_t>()) + "&revoke=1");
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(nothing.json["error"], "没有可吊销的证书");
  EXPECT_EQ(Call("GET", "/api/v1/acme/certificate").json["certificates"].size(), 1u);
}

}  // namespace
