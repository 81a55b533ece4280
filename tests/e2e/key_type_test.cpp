// The certificate key type end to end: a configuration per key type is ordered from Pebble, served by nginx
// (the handshake shows the key's type and curve), handed to the router's certificate store in the form it
// reads, and installed again after a restart.
#include "e2e/e2e_fixture.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {

using e2e::serialOf;
using KeyTypes = e2e::PluginFixture;

// The served leaf's key: "rsa2048", "ec:prime256v1", "ec:secp384r1"; empty when unreadable.
std::string servedKey(const std::string& leaf_der) {
  const auto* p = reinterpret_cast<const unsigned char*>(leaf_der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size()));
  if (cert == nullptr) return "";
  EVP_PKEY* key = X509_get0_pubkey(cert);
  std::string out;
  if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    out = "rsa" + std::to_string(EVP_PKEY_get_bits(key));
  } else if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    char curve[64] = {};
    size_t len = 0;
    EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &len);
    out = "ec:" + std::string(curve, len);
  }
  X509_free(cert);
  return out;
}

TEST_F(KeyTypes, EachTypeIsOrderedServedStoredAndRestored) {
  // The router's store: records the key it is given; in "reject EC" mode refuses EC keys as a firmware
  // that cannot take them would.
  const std::string store_log = root_ + "/store-keys";
  auto writeStore = [&](bool reject_ec) {
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$5\" >> '" + store_log + "'\n";
    if (reject_ec) {
      script += "case \"$5\" in *EC#PRIVATE#KEY*) echo '{\"Result\":40001,\"ErrMsg\":\"unsupported key\"}'; exit 0;; esac\n";
    }
    script += "echo '{\"Result\":30000}'\n";
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/func_api.sh", script, 0755));
  };
  struct Case {
    std::string sent;  // the key_type member of the creation; empty: none sent
    std::string want_word, want_served, want_store_begin;
    bool store_rejects;
  } cases[] = {
      {"", "rsa2048", "rsa2048", "key=-----BEGIN#RSA#PRIVATE#KEY-----@", false},
      {"ec256", "ec256", "ec:prime256v1", "key=-----BEGIN#EC#PRIVATE#KEY-----@", false},
      {"ec384", "ec384", "ec:secp384r1", "key=-----BEGIN#EC#PRIVATE#KEY-----@", true},
  };
  std::string previous_serial;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_word);
    writeStore(c.store_rejects);
    std::filesystem::remove(store_log);
    StartPlugin();
    std::string body = R"({"domain":"key.example.test","email":"owner@example.com","ca":"letsencrypt",)"
                       R"("challenge_type":"http01")";
    if (!c.sent.empty()) body += R"(,"key_type":")" + c.sent + "\"";
    auto created = Call("POST", "/api/v1/acme/certificate", body + "}");
    ASSERT_EQ(created.status, 200) << created.json.dump();
    EXPECT_EQ(created.json["certificate"]["key_type"], c.want_word);
    EXPECT_EQ(created.json["certificate"]["status"], "issued");
    const int64_t id = created.json["certificate"]["id"].get<int64_t>();

    const std::string serial = ServedSerialOtherThan(previous_serial);
    EXPECT_EQ(servedKey(ServedLeaf()), c.want_served);
    auto given = base::ReadFile(store_log);
    ASSERT_TRUE(given);
    EXPECT_TRUE(given->starts_with(c.want_store_begin)) << given->substr(0, 60);
    auto logs = Call("GET", "/api/v1/acme/logs?limit=3");
    bool store_row = false;
    for (const auto& row : logs.json["logs"]) {
      if (row["action"] == "store_install") {
        store_row = true;
        EXPECT_EQ(row["status"], "failed");
        EXPECT_EQ(row["detail"], "Tarvo返回40001: unsupported key");
      }
    }
    EXPECT_EQ(store_row, c.store_rejects);

    // A restart installs the archived pair of this key type again.
    StartPlugin();
    logs = Call("GET", "/api/v1/acme/logs?limit=1");
    EXPECT_EQ(logs.json["logs"][0]["action"], "startup_restore");
    EXPECT_EQ(logs.json["logs"][0]["status"], "success");
    EXPECT_EQ(serialOf(ServedLeaf()), serial);
    EXPECT_EQ(servedKey(ServedLeaf()), c.want_served);
    EXPECT_EQ(Call("GET", "/api/v1/acme/certificate").json["certificates"][0]["key_type"], c.want_word);

    ASSERT_EQ(Call("DELETE", "/api/v1/acme/certificate?id=" + std::to_string(id)).status, 200);
    previous_serial = serial;
  }
}

}  // namespace
