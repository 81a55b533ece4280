// Orders against a real Pebble CA (with pebble-challtestsrv as its DNS), and against a small fake CA where
// Pebble cannot show what we send.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include "acme/account_key.h"
#include "acme/client.h"
#include "acme/dns_provider.h"
#include "acme/engine.h"
#include "acme/engine_deps.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "fixtures/nginx/test_cert.h"
#include "net/certificate.h"
#include "fixtures/pebble/pebble_fixture.h"

namespace acme {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/acme-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::shared_ptr<const store::KeyManager> TestKeyManager() {
  store::Key256 key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  return std::make_shared<const store::KeyManager>(key);
}

std::unique_ptr<fixtures::Pebble> StartPebble(const fixtures::PebbleOptions& options = {}) {
  auto pebble = fixtures::Pebble::Start(options);
  // A CA that cannot start is a failure, never a skip.
  EXPECT_TRUE(pebble.has_value()) << (pebble ? "" : pebble.error().text());
  return pebble ? std::move(*pebble) : nullptr;
}

// The leaf of a PEM chain, and the number of certificates in it.
struct Chain {
  std::unique_ptr<X509, decltype(&X509_free)> leaf{nullptr, X509_free};
  int count = 0;
};
Chain ReadChain(const std::string& pem) {
  Chain chain;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (chain.count++ == 0) {
      chain.leaf.reset(cert);
    } else {
      X509_free(cert);
    }
  }
  BIO_free(bio);
  return chain;
}

std::vector<std::string> SANs(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                       ASN1_STRING_length(gn->d.dNSName));
    } else if (gn->type == GEN_IPADD && ASN1_STRING_length(gn->d.iPAddress) == 4) {
      const unsigned char* ip = ASN1_STRING_get0_data(gn->d.iPAddress);
      out.push_back(std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
                    std::to_string(ip[3]));
    }
  }
  GENERAL_NAMES_free(names);
  std::sort(out.begin(), out.end());
  return out;
}

// Checks the result is a usable certificate for names with its own key.
void ExpectIssued(const ObtainResult& r, std::vector<std::string> names) {
  Chain chain = ReadChain(r.Fullchain);
  ASSERT_TRUE(chain.leaf);
  EXPECT_GE(chain.count, 2) << "bundle: the chain follows the leaf";
  std::sort(names.begin(), names.end());
  EXPECT_EQ(SANs(chain.leaf.get()), names);
  EXPECT_TRUE(r.PrivateKey.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  BIO* bio = BIO_new_mem_buf(r.PrivateKey.data(), static_cast<int>(r.PrivateKey.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EXPECT_EQ(X509_check_private_key(chain.leaf.get(), key), 1);
  EVP_PKEY_free(key);
  EXPECT_GT(r.ExpiresAt, static_cast<int64_t>(std::time(nullptr)));
}

std::string CommonName(X509* cert) {
  char buf[256] = {};
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A DNS-01 provider that publishes into challtestsrv and remembers what it did.
class ChalltestProvider : public DnsProvider {
 public:
  explicit ChalltestProvider(fixtures::Pebble& pebble) : pebble_(pebble) {}
  base::Status Present(const std::string& domain, const std::string&, const std::string& key_auth) override {
    std::lock_guard<std::mutex> lock(*mu_);
    log_->push_back("present " + domain);
    return pebble_.SetTXT(ChallengeFQDN(domain), DNS01Value(key_auth));
  }
  base::Status CleanUp(const std::string& domain, const std::string&, const std::string&) override {
    std::lock_guard<std::mutex> lock(*mu_);
    log_->push_back("cleanup " + domain);
    return pebble_.ClearTXT(ChallengeFQDN(domain));
  }
  std::chrono::seconds PropagationTimeout() const override { return std::chrono::seconds(10); }
  std::chrono::seconds PollingInterval() const override { return std::chrono::seconds(1); }
  std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();

 private:
  fixtures::Pebble& pebble_;
};

struct OrderSetup {
  TempDir data, web;
  cfg::Config cfg;
  cfg::Outgoing outgoing;
  std::shared_ptr<const store::KeyManager> km = TestKeyManager();
  ClientStats stats;
  explicit OrderSetup(const fixtures::Pebble& pebble) {
    cfg.DataDir = data.path;
    outgoing.CADirOverride = pebble.DirectoryURL();
    outgoing.CABundle = pebble.CABundle();
    outgoing.DNSResolvers = {pebble.DNSServer()};
  }
  std::unique_ptr<acme::Engine> MakeEngine(EngineDeps deps = {}) {
    deps.DefaultWebroot = web.path;
    deps.OnStats = [this](const ClientStats& s) { stats = s; };
    return NewEngineWith(cfg, outgoing, km, std::move(deps));
  }
};

ObtainParams HTTP01(std::vector<std::string> domains) {
  ObtainParams p;
  p.Domains = std::move(domains);
  p.CAKey = "letsencrypt";
  p.ChallengeType = base::Challenge::HTTP01;
  return p;
}

TEST(PebbleOrder, HTTP01ThenSecondOrderFindsTheAccount) {
  auto pebble = StartPebble();
  ASSERT_TRUE(pebble);
  OrderSetup s(*pebble);
  fixtures::HttpServer web(fixtures::HttpServer::ServeDir(s.web.path), pebble->HTTPPort());
  ASSERT_TRUE(web.Ok());
  auto engine = s.MakeEngine();

  auto first = engine->Obtain(HTTP01({"www.pebble.test"}));
  ASSERT_TRUE(first) << first.error().text();
  ExpectIssued(*first, {"www.pebble.test"});
  EXPECT_EQ(CommonName(ReadChain(first->Fullchain).leaf.get()), "www.pebble.test");
  // The token file is gone, its directory stays.
  std::string challenge_dir = s.web.path + "/.well-known/acme-challenge";
  ASSERT_TRUE(fs::is_directory(challenge_dir));
  EXPECT_TRUE(fs::is_empty(challenge_dir));
  EXPECT_EQ(fs::status(challenge_dir).permissions() & fs::perms::all, fs::perms(0755));
  // The key file is sealed, not PEM, and private.
  auto sealed = base::ReadFile(s.cfg.AccountKeyPath());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("BEGIN"), std::string::npos);
  EXPECT_EQ(fs::status(s.cfg.AccountKeyPath()).permissions() & fs::perms::all, fs::perms(0600));

  // A second order uses the account found by key: an EAB key that cannot even be decoded is never touched.
  auto params = HTTP01({"second.pebble.test"});
  params.EABKid = "kid-unused";
  params.EABHmac = "!!not base64url!!";
  auto second = engine->Obtain(params);
  ASSERT_TRUE(second) << second.error().text();
  ExpectIssued(*second, {"second.pebble.test"});
  EXPECT_EQ(*base::ReadFile(s.cfg.AccountKeyPath()), *sealed) << "the same key is used again";
}

// Revocation, each reason with the account key: Pebble records the reason code; a second request is refused.
TEST(PebbleRevoke, AccountSignedForEveryReasonThenRefusedOnceRevoked) {
  auto pebble = StartPebble();
  ASSERT_TRUE(pebble);
  OrderSetup s(*pebble);
  fixtures::HttpServer web(fixtures::HttpServer::ServeDir(s.web.path), pebble->HTTPPort());
  ASSERT_TRUE(web.Ok());
  auto engine = s.MakeEngine();
  for (RevocationReason reason : {RevocationReason::Unspecified, RevocationReason::KeyCompromise,
                                  RevocationReason::Superseded, RevocationReason::CessationOfOperation}) {
    const int code = static_cast<int>(reason);
    SCOPED_TRACE(code);
    auto issued = engine->Obtain(HTTP01({"revoke" + std::to_string(code) + ".pebble.test"}));
    ASSERT_TRUE(issued) << issued.error().text();
    auto leaf = net::ReadLeaf(issued->Fullchain);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(pebble->CertStatusBySerial(leaf->Serial)->Status, "Valid");
    RevokeParams params{"letsencrypt", issued->Fullchain, issued->PrivateKey, reason, {}};
    auto revoked = engine->Revoke(params);
    ASSERT_TRUE(revoked) << revoked.error().text();
    auto status = pebble->CertStatusBySerial(leaf->Serial);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->Status, "Revoked");
    EXPECT_EQ(status->Reason, code);
    auto again = engine->Revoke(params);
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), kRefused)) << again.error().text();
  }
}

// Without the issuing account (its key replaced), only a key compromise is signed with the certificate's own
// key (RS256, ES256 or ES384 by its type); every other reason fails and the certificate stays valid.
TEST(PebbleRevoke, CertificateKeySignsOnlyAKeyCompromise) {
  auto pebble = StartPebble();
  ASSERT_TRUE(pebble);
  for (base::KeyType type : {base::KeyType::RSA2048, base::KeyType::EC256, base::KeyType::EC384}) {
    SCOPED_TRACE(static_cast<int>(type));
    OrderSetup s(*pebble);
    fixtures::HttpServer web(fixtures::HttpServer::ServeDir(s.web.path), pebble->HTTPPort());
    ASSERT_TRUE(web.Ok());
    auto params = HTTP01({"lost-account.pebble.test"});
    params.KeyType = type;
    auto issued = s.MakeEngine()->Obtain(params);
    ASSERT_TRUE(issued) << issued.error().text();
    auto leaf = net::ReadLeaf(issued->Fullchain);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->KeyType, type == base::KeyType::RSA2048 ? "RSA" : "EC");
    ASSERT_TRUE(fs::remove(s.cfg.AccountKeyPath()));  // a new key, an account the CA does not know
    auto engine = s.MakeEngine();
    for (RevocationReason reason : {RevocationReason::Unspecified, RevocationReason::Superseded,
                                    RevocationReason::CessationOfOperation}) {
      auto refused = engine->Revoke({"letsencrypt", issued->Fullchain, issued->PrivateKey, reason, {}});
      ASSERT_FALSE(refused);
      EXPECT_TRUE(base::Is(refused.error(), kAccountDoesNotExist)) << refused.error().text();
      EXPECT_EQ(pebble->CertStatusBySerial(leaf->Serial)->Status, "Valid");
    }
    // Another certificate's key cannot sign for this one.
    auto other_params = HTTP01({"other.pebble.test"});
    other_params.KeyType = type;
    auto other = s.MakeEngine()->Obtain(other_params);
    ASSERT_TRUE(other) << other.error().text();
    auto wrong_key =
        engine->Revoke({"letsencrypt", issued->Fullchain, other->PrivateKey, RevocationReason::KeyCompromise, {}});
    ASSERT_FALSE(wrong_key);
    EXPECT_NE(wrong_key.error().text().find("private key does not match"), std::string::npos)
        << wrong_key.error().text();

    auto revoked =
        engine->Revoke({"letsencrypt", issued->Fullchain, issued->PrivateKey, RevocationReason::KeyCompromise, {}});
    ASSERT_TRUE(revoked) << revoked.error().text();
    auto status = pebble->CertStatusBySerial(leaf->Serial);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Status, "Revoked");
    EXPECT_EQ(status->Reason, 1);
  }
}

TEST(PebbleOrder, DNS01WildcardWithBaseName) {
  auto pebble = StartPebble();
  ASSERT_TRUE(pebble);
  OrderSetup s(*pebble);
  ChalltestProvider provider(*pebble);
  auto log = provider.log_;
  EngineDeps deps;
  deps.DNSBuilder = [&](const std::string& name, const DnsCredentials&) -> base::Result<std::unique_ptr<DnsProvider>> {
    EXPECT_EQ(name, "testdns");
    return std::make_unique<ChalltestProvider>(provider);
  };
  auto engine = s.MakeEngine(deps);
  ObtainParams p;
  p.Domains = {"*.wild.pebble.test", "wild.pebble.test"};
  p.CAKey = "letsencrypt";
  p.ChallengeType = base::Challenge::DNS01;
  p.Provider = "testdns";
  p.Email = "ops@pebble.test";
  auto r = engine->Obtain(p);
  ASSERT_TRUE(r) << r.error().text();
  ExpectIssued(*r, {"*.wild.pebble.test", "wild.pebble.test"});
  // Both authorizations present the base name, and every Present is cleaned up.
  std::vector<std::string> expect = {"present wild.pebble.test", "present wild.pebble.test",
                                     "cleanup wild.pebble.test", "cleanup wild.pebble.test"};
  EXPECT_EQ(*log, expect);
}

TEST(PebbleOrder, DNS01RecordThatNeverAppearsFailsAndCleansUp) {
  auto pebble = StartPebble();
  ASSERT_TRUE(pebble);
  OrderSetup s(*pebble);
  class Silent : public DnsProvider {
   public:
    int presents = 0, cleanups = 0;
    base::Status Present(const std::string&, const std::string&, const std::string&) override {
      ++presents;
      return {};
    }
    base::Status CleanUp(const std::string&, const std::string&, const std::string&) override {
      ++cleanups;
      return {};
    }
    std::chrono::seconds PropagationTimeout() const override { return std::chrono::seconds(1); }
    std::chrono::seconds PollingInterval() const override { return std::chrono::seconds(1); }
  };
  auto silent = std::make_shared<Silent>();
  struct Forward : DnsProvider {
    std::shared_ptr<Silent> p;
    base::Status Present(const std::string& a, const std::string& b, const std::string& c) override {
      return p->Present(a, b, c);
    }
    base::Status CleanUp(const std::string& a, const std::string& b, const std::string& c) override {
      return p->CleanUp(a, b, c);
    }
    std::chrono::seconds PropagationTimeout() const override { return p->PropagationTimeout(); }
    std::chrono::seconds PollingInterval() const override { return p->PollingInterval(); }
  };
  EngineDeps deps;
  deps.DNSBuilder = [&](const std::string&, const DnsCredentials&) -> base::Result<std::unique_ptr<DnsProvider>> {
    auto f = std::make_unique<Forward>();
    f->p = silent;
    return f;
  };
  auto engine = s.MakeEngine(deps);
  ObtainParams p;
  p.Domains = {"silent.pebble.test"};
  p.CAKey = "letsencrypt";
  p.ChallengeType = base::Challenge::DNS01;
  auto r = engine->Obtain(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("申请证书失败: propagation: time limit exceeded")) << r.error().text();
  EXPECT_NE(r.error().text().find("did not return the expected TXT record"), std::string::npos);
  EXPECT_EQ(silent->presents, 1);
  EXPECT_EQ(silent->cleanups, 1);
}

TEST(PebbleOrder, ValidAuthorizationIsNotSolvedAgain) {
  auto pebble = StartPebble({.authz_reuse_percent = 100});
  ASSERT_TRUE(pebble);
  OrderSetup s(*pebble);
  ChalltestProvider provider(*pebble);
  auto log = provider.log_;
  EngineDeps deps;
  deps.DNSBuilder = [&](const std::string&, const DnsCredentials&) -> base::Result<std::unique_ptr<DnsProvider>> {
    return std::make_unique<ChalltestProvider>(provider);
  };
  auto engine = s.MakeEngine(deps);
  ObtainParams p;
  p.Domains = {"reuse.pebble.test"};
  p.CAKey = "letsencrypt";
  ASSERT_TRUE(engine->Obtain(p));
  EXPECT_EQ(log->size(), 2u);
  auto again = engine->Obtain(p);
  ASSERT_TRUE(again) << again.error().text();
  ExpectIssued(*again, {"reuse.pebble.test"});
  EXPECT_EQ(log->size(), 2u) << "the reused valid authorization needs no challenge";
}

TEST(PebbleOrder, FailedValidationSurfacesTheCAProblemAndCleansUp) {
  auto pebble = StartPebble();
  ASSERT_TRUE(pebble);
  OrderSetup s(*pebble);  // nothing serves the web root
  auto r = s.MakeEngine()->Obtain(HTTP01({"unserved.pebble.test"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("申请证书失败: acme: authorization for unserved.pebble.test failed: "
                                           "acme: error: 400 :: urn:ietf:params:acme:error:connection :: "))
      << r.error().text();
  EXPECT_TRUE(fs::is_empty(s.web.path + "/.well-known/acme-challenge"));
}

TEST(PebbleOrder, IPAddressIdentifier) {
  auto pebble = StartPebble();
  ASSERT_TRUE(pebble);
  OrderSetup s(*pebble);
  fixtures::HttpServer web(fixtures::HttpServer::ServeDir(s.web.path), pebble->HTTPPort());
  ASSERT_TRUE(web.Ok());
  auto r = s.MakeEngine()->Obtain(HTTP01({"127.0.0.1"}));
  ASSERT_TRUE(r) << r.error().text();
  ExpectIssued(*r, {"127.0.0.1"});
}

TEST(PebbleOrder, ExternalAccountBinding) {
  // Pebble's sample binding key.
  const std::string kid = "kid-1";
  const std::string hmac = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";
  auto pebble = StartPebble({.eab_keys = {{kid, hmac}}});
  ASSERT_TRUE(pebble);
  OrderSetup s(*pebble);
  fixtures::HttpServer web(fixtures::HttpServer::ServeDir(s.web.path), pebble->HTTPPort());
  ASSERT_TRUE(web.Ok());
  auto engine = s.MakeEngine();

  // The kid alone is not a binding: plain registration, which this CA refuses with its problem document.
  auto params = HTTP01({"eab.pebble.test"});
  params.EABKid = kid;
  auto plain = engine->Obtain(params);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().text().starts_with("注册ACME account失败: acme: error: 403 :: "
                                               "urn:ietf:params:acme:error:externalAccountRequired :: "))
      << plain.error().text();

  params.EABHmac = base::Base64URLEncode("a wrong key of enough length....");
  auto wrong = engine->Obtain(params);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text().starts_with("EAB注册失败: acme: error: ")) << wrong.error().text();

  params.EABHmac = hmac;
  auto bound = engine->Obtain(params);
  ASSERT_TRUE(bound) << bound.error().text();
  ExpectIssued(*bound, {"eab.pebble.test"});
}

TEST(PebbleOrder, HalfTheNoncesRejectedStillSucceeds) {
  auto pebble = StartPebble({.nonce_reject_percent = 50});
  ASSERT_TRUE(pebble);
  OrderSetup s(*pebble);
  fixtures::HttpServer web(fixtures::HttpServer::ServeDir(s.web.path), pebble->HTTPPort());
  ASSERT_TRUE(web.Ok());
  auto r = s.MakeEngine()->Obtain(HTTP01({"nonce.pebble.test"}));
  ASSERT_TRUE(r) << r.error().text();
  ExpectIssued(*r, {"nonce.pebble.test"});
  EXPECT_GT(s.stats.BadNonceRetries, 0);
}

TEST(PebbleOrder, UnreachableDirectory) {
  TempDir data;
  cfg::Config cfg;
  cfg.DataDir = data.path;
  cfg::Outgoing out;
  out.CADirOverride = "http://127.0.0.1:" + std::to_string(fixtures::FreePort()) + "/dir";
  auto r = NewEngine(cfg, out, TestKeyManager())->Obtain(HTTP01({"a.test"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("创建ACME客户端失败: ")) << r.error().text();
}

// ---- a fake CA that records what the client sends ----

struct FakeCA {
  std::mutex mu;
  std::vector<fixtures::HttpServer::Request> requests;
  std::vector<base::OrderedJson> protected_headers;
  base::OrderedJson order_payload;
  int nonce = 0;
  int busy_orders = 0;  // answer this many newOrder requests with 503 and Retry-After: 1
  std::vector<std::string> order_nonces;
  std::unique_ptr<fixtures::HttpServer> server;

  FakeCA() {
    server = std::make_unique<fixtures::HttpServer>([this](const fixtures::HttpServer::Request& req) {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(req);
      fixtures::HttpServer::Response resp;
      std::string base = server->URL();
      if (req.path != "/dir") resp.headers.emplace_back("Replay-Nonce", "nonce-" + std::to_string(++nonce));
      if (req.path == "/dir") {
        base::OrderedJson dir = {{"newNonce", base + "/nonce"}, {"newAccount", base + "/account"},
                                 {"newOrder", base + "/order"}};
        resp.body = base::EncodeJSON(dir);
        return resp;
      }
      if (req.path == "/nonce") return resp;
      auto jws = base::ParseJSON(req.body);
      if (jws) {
        protected_headers.push_back(*base::ParseJSON(*base::Base64URLDecode((*jws)["protected"].get<std::string>())));
      }
      if (req.path == "/account" && protected_headers.size() == 1) {
        resp.status = 400;
        resp.body = R"({"type":"urn:ietf:params:acme:error:accountDoesNotExist","detail":"no account"})";
        return resp;
      }
      if (req.path == "/account") {
        resp.status = 201;
        resp.headers.emplace_back("Location", base + "/acct/1");
        resp.body = R"({"status":"valid"})";
        return resp;
      }
      if (req.path == "/order") {
        order_nonces.push_back(protected_headers.back()["nonce"].get<std::string>());
      }
      if (req.path == "/order" && busy_orders > 0) {
        --busy_orders;
        resp.status = 503;
        resp.headers.emplace_back("Retry-After", "1");
        resp.body = R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"busy"})";
        return resp;
      }
      if (req.path == "/order") {
        order_payload = *base::ParseJSON(*base::Base64URLDecode((*jws)["payload"].get<std::string>()));
        resp.status = 403;
        resp.headers.emplace_back("Content-Type", "application/problem+json");
        resp.body = R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"not on this CA"})";
        return resp;
      }
      resp.status = 404;
      return resp;
    });
  }
};

TEST(FakeCAOrder, ProfileReachesTheNewOrderAndProblemsSurface) {
  for (std::string profile : {"shortlived", ""}) {
    SCOPED_TRACE(profile);
    FakeCA ca;
    ASSERT_TRUE(ca.server->Ok());
    TempDir data;
    cfg::Config cfg;
    cfg.DataDir = data.path;
    cfg::Outgoing out;
    out.CADirOverride = ca.server->URL() + "/dir";
    auto params = HTTP01({"192.0.2.7", "name.test"});
    params.Profile = profile;
    auto r = NewEngine(cfg, out, TestKeyManager())->Obtain(params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "申请证书失败: acme: error: 403 :: urn:ietf:params:acme:error:rejectedIdentifier :: not on this CA");

    std::lock_guard<std::mutex> lock(ca.mu);
    base::OrderedJson ids = base::OrderedJson::parse(R"([{"type":"ip","value":"192.0.2.7"},{"type":"dns","value":"name.test"}])");
    EXPECT_EQ(ca.order_payload["identifiers"], ids);
    if (profile.empty()) {
      EXPECT_FALSE(ca.order_payload.contains("profile"));
    } else {
      EXPECT_EQ(ca.order_payload["profile"], profile);
    }
    // One HEAD for the first nonce, then every nonce comes from the previous answer.
    int heads = 0;
    for (const auto& req : ca.requests) {
      if (req.method == "HEAD") ++heads;
      if (req.method == "POST") {
        EXPECT_EQ(req.headers.at("content-type"), "application/jose+json");
      }
      EXPECT_TRUE(req.headers.count("user-agent"));
    }
    EXPECT_EQ(heads, 1);
    // lookup (jwk, refused: no such account), registration (jwk), order (kid)
    ASSERT_EQ(ca.protected_headers.size(), 3u);
    EXPECT_TRUE(ca.protected_headers[0].contains("jwk"));
    EXPECT_TRUE(ca.protected_headers[1].contains("jwk"));
    EXPECT_EQ(ca.protected_headers[2]["kid"], ca.server->URL() + "/acct/1");
    EXPECT_EQ(ca.protected_headers[2]["alg"], "ES256");
  }
}

TEST(FakeCAOrder, DNS01NeedsAKnownDNSProvider) {
  FakeCA ca;
  ASSERT_TRUE(ca.server->Ok());
  TempDir data;
  cfg::Config cfg;
  cfg.DataDir = data.path;
  cfg::Outgoing out;
  out.CADirOverride = ca.server->URL() + "/dir";
  auto params = HTTP01({"a.test"});
  params.ChallengeType = base::Challenge::DNS01;
  params.Provider = "Cloudflare";
  auto r = NewEngine(cfg, out, TestKeyManager())->Obtain(params);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "不支持的DNS提供商: Cloudflare") << "the provider's error, not wrapped";
}

TEST(FakeCAOrder, BusyAnswerWaitsForRetryAfterAndSignsAgain) {
  FakeCA ca;
  ASSERT_TRUE(ca.server->Ok());
  ca.busy_orders = 1;
  TempDir data;
  cfg::Config cfg;
  cfg.DataDir = data.path;
  cfg::Outgoing out;
  out.CADirOverride = ca.server->URL() + "/dir";
  auto start = std::chrono::steady_clock::now();
  auto r = NewEngine(cfg, out, TestKeyManager())->Obtain(HTTP01({"busy.test"}));
  auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("rejectedIdentifier"), std::string::npos) << r.error().text();
  EXPECT_GE(spent, std::chrono::milliseconds(990));
  std::lock_guard<std::mutex> lock(ca.mu);
  ASSERT_EQ(ca.order_nonces.size(), 2u);
  EXPECT_NE(ca.order_nonces[0], ca.order_nonces[1]);
}

// A self-signed certificate for name, PEM.
std::string SelfSigned(const std::string& name) {
  fixtures::CertFields want;
  want.common_name = name;
  return fixtures::MakeCert(want).chain_pem;
}

TEST(FakeCAOrder, PollingHonoursRetryAfterAndCleansUp) {
  // An order whose authorization and finalisation each answer "not yet, retry after 1 s" once.
  std::mutex mu;
  int authz_polls = 0, nonce = 0;
  bool answered = false, finalized = false;
  std::string leaf = SelfSigned("slow.test") + SelfSigned("issuer.test");
  std::unique_ptr<fixtures::HttpServer> server;
  server = std::make_unique<fixtures::HttpServer>([&](const fixtures::HttpServer::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    fixtures::HttpServer::Response resp;
    std::string base = server->URL();
    resp.headers.emplace_back("Replay-Nonce", "n" + std::to_string(++nonce));
    base::OrderedJson order = {{"status", finalized ? "valid" : answered ? "ready" : "pending"},
                               {"authorizations", {base + "/authz/1"}},
                               {"finalize", base + "/finalize"}};
    if (finalized) order["certificate"] = base + "/cert";
    if (req.path == "/dir") {
      resp.body = base::EncodeJSON(base::OrderedJson{
          {"newNonce", base + "/nonce"}, {"newAccount", base + "/account"}, {"newOrder", base + "/order"}});
    } else if (req.path == "/account") {
      resp.headers.emplace_back("Location", base + "/acct/1");
      resp.body = "{}";
    } else if (req.path == "/order") {
      resp.status = 201;
      resp.headers.emplace_back("Location", base + "/order/1");
      resp.body = base::EncodeJSON(order);
    } else if (req.path == "/authz/1") {
      std::string status = "pending";
      if (answered && authz_polls++ > 0) status = "valid";
      if (answered && status == "pending") resp.headers.emplace_back("Retry-After", "1");
      resp.body = base::EncodeJSON(base::OrderedJson{
          {"status", status},
          {"identifier", {{"type", "dns"}, {"value", "slow.test"}}},
          {"challenges", {{{"type", "http-01"}, {"url", base + "/chall/1"}, {"token", "tok-1_A"}}}}});
    } else if (req.path == "/chall/1") {
      answered = true;
      resp.body = R"({"type":"http-01","status":"processing"})";
    } else if (req.path == "/finalize") {
      order["status"] = "processing";
      resp.headers.emplace_back("Retry-After", "1");
      resp.body = base::EncodeJSON(order);
    } else if (req.path == "/order/1") {
      resp.body = base::EncodeJSON(order);
    } else if (req.path == "/cert") {
      resp.body = leaf;
    } else if (req.method != "HEAD") {
      resp.status = 404;
    }
    if (req.path == "/finalize") finalized = true;
    return resp;
  });
  ASSERT_TRUE(server->Ok());
  TempDir data, web;
  cfg::Config cfg;
  cfg.DataDir = data.path;
  cfg::Outgoing out;
  out.CADirOverride = server->URL() + "/dir";
  ClientStats stats;
  EngineDeps deps;
  deps.DefaultWebroot = web.path;
  deps.HTTP01Delay = std::chrono::milliseconds(0);
  deps.OnStats = [&](const ClientStats& st) { stats = st; };
  auto r = NewEngineWith(cfg, out, TestKeyManager(), deps)->Obtain(HTTP01({"slow.test"}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Fullchain, leaf);
  EXPECT_GE(stats.CAWait, std::chrono::milliseconds(1980)) << "the authorization's and the finalisation's Retry-After";
  EXPECT_TRUE(fs::is_empty(web.path + "/.well-known/acme-challenge")) << "the token file was cleaned up";
}

TEST(EngineFailures, MessagesInOrder) {
  TempDir data;
  cfg::Config cfg;
  cfg.DataDir = data.path;
  auto engine = NewEngine(cfg, {}, TestKeyManager());
  ObtainParams p;
  p.CAKey = "nosuchca";
  EXPECT_EQ(engine->Obtain(p).error().text(), "不支持的证书颁发机构: nosuchca");
  p.CAKey = "letsencrypt";
  EXPECT_EQ(engine->Obtain(p).error().text(), "证书域名不能为空");

  // A damaged key file fails the order and stays as it was.
  ASSERT_TRUE(base::WriteFileAtomic(cfg.AccountKeyPath(), "random text", 0600));
  p.Domains = {"a.test"};
  auto r = engine->Obtain(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("加载account私钥失败: ")) << r.error().text();
  EXPECT_EQ(*base::ReadFile(cfg.AccountKeyPath()), "random text");
}

}  // namespace
}  // namespace acme
