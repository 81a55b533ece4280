#include "acme/engine.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "acme/account_key.h"
#include "acme/catalogue.h"
#include "acme/challenge_ledger.h"
#include "acme/cert.h"
#include "acme/client.h"
#include "acme/engine_deps.h"
#include "acme/pending_order.h"
#include "acme/providers/preclean.h"
#include "acme/providers/registry.h"
#include "acme/solvers.h"
#include "base/text.h"
#include "base/time.h"
#include "net/certificate.h"
#include "net/pem.h"

namespace acme {
namespace {

class engine final : public Engine {
 public:
  engine(const cfg::Config& cfg, const cfg::Outgoing& outgoing, std::shared_ptr<const store::KeyManager> km,
         EngineDeps deps)
      : cfg_(cfg), outgoing_(outgoing), km_(std::move(km)), deps_(std::move(deps)) {}

  base::Result<ObtainResult> Obtain(const ObtainParams& params) override;
  base::Status ValidateCredentials(const std::string& provider, const DecodedCredentials& credentials) override {
    return acme::ValidateCredentials(provider, credentials, outgoing_);
  }
  base::Result<std::string> CheckCredentials(const std::string& provider, const DecodedCredentials& credentials,
                                             const std::string& domain,
                                             std::chrono::steady_clock::time_point deadline) override {
    return acme::CheckWithHost(provider, credentials, domain, outgoing_, deadline);
  }
  PreCleanReport PreClean(const std::string& provider, const DecodedCredentials& credentials,
                          const std::vector<std::string>& domains) override {
    return acme::PreClean(provider, credentials, domains, outgoing_);
  }
  base::Result<RenewalWindow> RenewalInfo(const std::string& ca_key, const std::string& fullchain) override;
  base::Status Revoke(const RevokeParams& params) override;
  int RemoveLeftovers() override {
    ChallengeLedger ledger(cfg_.ChallengeLedgerPath());
    return RemoveHTTP01Leftovers(ledger);
  }
  bool DropPendingOrder() override { return pendingOrders().Drop(); }

 private:
  // The order's challenge answerer, with the DNS provider it drives (none for HTTP-01) and the folder where
  // HTTP-01 tokens go (empty for DNS-01).
  struct ChallengeSolver {
    std::unique_ptr<DnsProvider> Provider;
    std::unique_ptr<Solver> Answerer;
    std::string ChallengeDir;
  };
  // The device's account key, made on first use; a key sealed under a lost master key is set aside and noted.
  base::Result<PkeyPtr> accountKey(const ObtainParams& params);
  // A client for the CA's directory (or the configured override), signing with key.
  base::Result<std::unique_ptr<Client>> newClient(const CAEntry& ca, EVP_PKEY* key);
  // The solver for the challenge; for DNS-01 it first removes leftovers of interrupted orders.
  base::Result<ChallengeSolver> solverFor(base::Challenge challenge, const ObtainParams& params,
                                          ChallengeLedger& ledger);
  // Looks the account up and registers it (with EAB when given) when the CA does not know it.
  base::Status ensureAccount(Client& client, const ObtainParams& params);
  PendingOrderFile pendingOrders() const { return PendingOrderFile(cfg_.PendingOrderPath(), *km_); }
  // The order kept for this configuration and these parameters; one kept for anything else is dropped.
  std::optional<PendingOrder> keptOrder(const ObtainParams& params, base::Challenge challenge,
                                        const std::string& directory);
  // Fetches the kept order's certificate. kOrderUnusable (the order dropped) lets a new order follow.
  base::Result<ObtainResult> resume(Client& client, const PendingOrder& kept, const ObtainParams& params);
  // Keeps an order the CA is still processing for the next attempt; the error the attempt ends with.
  base::Error keepOrder(const ObtainParams& params, base::Challenge challenge, const std::string& directory,
                        ProcessingOrder order);
  std::string directoryOf(const CAEntry& ca) const {
    return outgoing_.CADirOverride.empty() ? ca.DirURL : outgoing_.CADirOverride;
  }

  cfg::Config cfg_;
  cfg::Outgoing outgoing_;
  std::shared_ptr<const store::KeyManager> km_;
  EngineDeps deps_;
  // Two first orders at once would each make a key; one lock keeps it to one key per device.
  std::mutex key_mu_;
  // Renewal windows the CA asked us not to ask about again yet (its Retry-After), by directory and
  // certificate identifier. Memory only: a restart asks again, which costs two requests.
  struct Remembered {
    RenewalWindow window;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex ari_mu_;
  std::map<std::string, Remembered> ari_;
  // Directories found without renewal information, until when we believe it.
  std::map<std::string, std::chrono::steady_clock::time_point> without_ari_;
};

// Bounds on the CA's Retry-After for renewal information: a CA asking every few seconds would have us
// polling, one asking for weeks would keep us from seeing an early-renewal request in time.
constexpr std::chrono::seconds kMinRenewalInfoWait{60};
constexpr std::chrono::seconds kMaxRenewalInfoWait{86400};
constexpr size_t kMaxRemembered = 16;

base::Result<RenewalWindow> engine::RenewalInfo(const std::string& ca_key, const std::string& fullchain) {
  CALookup ca = ResolveCA(ca_key);
  if (!ca.Found) return base::Fail("不支持的证书颁发机构: " + ca_key);
  auto id = CertID(fullchain);
  if (!id) return base::Fail(id.error());
  const std::string dir = directoryOf(ca.Entry);
  const std::string key = dir + " " + *id;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(ari_mu_);
    auto it = ari_.find(key);
    if (it != ari_.end() && now < it->second.until) return it->second.window;
    auto without = without_ari_.find(dir);
    if (without != without_ari_.end() && now < without->second) return base::Fail(kNoRenewalInfo);
  }
  auto window = FetchRenewalInfo(dir, outgoing_, *id, std::chrono::seconds(30));
  if (!window) {
    if (base::Is(window.error(), kNoRenewalInfo)) {
      // A CA that offers none is asked again a day later, not at every pass.
      std::lock_guard<std::mutex> lock(ari_mu_);
      if (without_ari_.size() >= kMaxRemembered) without_ari_.clear();
      without_ari_[dir] = now + kMaxRenewalInfoWait;
    }
    return window;
  }
  if (window->RetryAfter >= std::chrono::seconds(0)) {
    auto wait = std::clamp(window->RetryAfter, kMinRenewalInfoWait, kMaxRenewalInfoWait);
    std::lock_guard<std::mutex> lock(ari_mu_);
    std::erase_if(ari_, [&](const auto& entry) { return entry.second.until <= now; });
    if (ari_.size() >= kMaxRemembered) ari_.clear();
    ari_[key] = Remembered{*window, now + wait};
  }
  return window;
}

base::Status engine::ensureAccount(Client& client, const ObtainParams& params) {
  // Any lookup failure, "no such account" or otherwise, falls through to registration.
  if (auto found = client.LookupAccount()) return {};
  if (!params.EABKid.empty() && !params.EABHmac.empty()) {
    auto reg = client.Register(params.Email, params.EABKid, params.EABHmac);
    if (!reg) return base::FailWrap("EAB注册失败", reg.error());
    return {};
  }
  auto reg = client.Register(params.Email);
  if (!reg) return base::FailWrap("注册ACME account失败", reg.error());
  return {};
}

base::Result<PkeyPtr> engine::accountKey(const ObtainParams& params) {
  std::string set_aside;
  base::Result<PkeyPtr> key = [&] {
    std::lock_guard<std::mutex> lock(key_mu_);
    return loadOrCreateAccountKey(cfg_, *km_, &set_aside);
  }();
  if (!set_aside.empty() && params.Note) {
    params.Note({{}, base::Action::AccountKeyReset, base::SucceededIf(key.has_value()),
                 "账户私钥无法用当前主密钥解开，已改名为 " + set_aside + " 并生成新私钥"});
  }
  // An order belongs to the account that placed it: a new key cannot fetch it.
  if (!set_aside.empty() && pendingOrders().Drop() && params.Note) {
    params.Note({{}, base::Action::OrderDropped, base::RowStatus::Success, "账户私钥已重置，已放弃CA仍在处理的订单"});
  }
  if (!key) return base::FailWrap("加载account私钥失败", key.error());
  return key;
}

base::Result<std::unique_ptr<Client>> engine::newClient(const CAEntry& ca, EVP_PKEY* key) {
  ClientOptions options;
  options.DirectoryURL = directoryOf(ca);
  options.Outgoing = outgoing_;
  options.RequestTimeout = std::chrono::seconds(30);
  options.QuickPolls = deps_.CertificateQuickPolls;
  options.CertificateTimeout = deps_.CertificateWait;
  options.Sleep = deps_.Sleep;
  auto client = Client::New(options, key);
  if (!client) return base::FailWrap("创建ACME客户端失败", client.error());
  return client;
}

base::Result<engine::ChallengeSolver> engine::solverFor(base::Challenge challenge, const ObtainParams& params,
                                                        ChallengeLedger& ledger) {
  ChallengeSolver out;
  if (challenge == base::Challenge::HTTP01) {
    std::string root = params.Webroot.empty() ? deps_.DefaultWebroot : params.Webroot;
    webrootProvider webroot(root);
    out.ChallengeDir = webroot.ChallengeDir();
    out.Answerer = std::make_unique<HTTP01Solver>(std::move(webroot), deps_.HTTP01Delay, deps_.Sleep);
    return out;
  }
  if (!params.Credentials) return base::Fail(params.Credentials.error());
  auto built = deps_.DNSBuilder ? deps_.DNSBuilder(params.Provider, *params.Credentials)
                                : buildDNSProvider(params.Provider, *params.Credentials, outgoing_);
  if (!built) return base::Fail(built.error());
  out.Provider = std::move(*built);
  PropagationOptions prop;
  prop.Resolvers = outgoing_.DNSResolvers;
  prop.QueryTimeout = deps_.DNSQueryTimeout;
  if (const ProviderRow* row = FindProviderRow(params.Provider); row && row->PublicationDelay.count() > 0) {
    prop.PreCheckSleep = row->PublicationDelay;
    prop.CheckRecursive = true;
  }
  out.Answerer = std::make_unique<DNS01Solver>(*out.Provider, std::move(prop), deps_.Sleep);
  // Records an interrupted order published would make the CA see two values; they go before ours.
  for (const auto& line : RemoveDNS01Leftovers(ledger, params.Provider, *out.Provider)) {
    if (params.Note)
      params.Note({{}, base::Action::ChallengeCleanup, base::SucceededIf(line.starts_with("已删除")), line});
  }
  return out;
}

namespace {

base::Result<ObtainResult> resultOf(IssuedCertificate issued) {
  auto expiry = parseCertExpiry(issued.ChainPEM);
  if (!expiry) return base::FailWrap("解析证书有效期失败", expiry.error());
  ObtainResult result;
  result.Fullchain = std::move(issued.ChainPEM);
  result.PrivateKey = std::move(issued.PrivateKeyPEM);
  result.ExpiresAt = *expiry;
  return result;
}

// The leaf's own private key from its PEM (any "... PRIVATE KEY" block OpenSSL reads), checked against the leaf.
base::Result<PkeyPtr> certificateKey(const net::LeafCertificate& leaf, const std::string& key_pem) {
  if (auto st = net::KeyMatches(leaf, key_pem); !st) return base::Fail(st.error());
  for (const auto& block : net::PemBlocks(key_pem)) {
    if (!block.Type.ends_with("PRIVATE KEY")) continue;
    const auto* in = reinterpret_cast<const unsigned char*>(block.DER.data());
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(block.DER.size())));
    if (!key) break;
    return key;
  }
  return base::Fail(OpenSSLError("tls: failed to parse private key"));
}

base::Error stillProcessing(std::chrono::seconds waited, bool kept) {
  std::string text = "CA仍在处理订单，已等待" + std::to_string(waited.count()) + "秒";
  if (kept) text += "；订单已保留，下次申请时继续获取其证书";
  return base::Wrap("申请证书失败", base::Error(text, &kStillProcessing));
}

}  // namespace

std::optional<PendingOrder> engine::keptOrder(const ObtainParams& params, base::Challenge challenge,
                                              const std::string& directory) {
  if (params.ConfigID == 0) return std::nullopt;
  const PendingOrderFile file = pendingOrders();
  auto kept = file.Load();
  // A file that is not ours as written, or whose key the master key cannot open, can give no certificate.
  if (!kept) {
    (void)file.Drop();
    return std::nullopt;
  }
  const bool same_order = kept->ConfigID == params.ConfigID && kept->Domains == params.Domains &&
                          kept->CAKey == params.CAKey && kept->Challenge == challenge &&
                          kept->DirectoryURL == directory;
  // A certificate for a key of another type would be installed for a configuration that asked otherwise.
  if (same_order && kept->KeyType == params.KeyType) return kept;
  (void)file.Drop();
  if (params.Note) {
    params.Note({{}, base::Action::OrderDropped, base::RowStatus::Success,
                 same_order ? "配置的密钥类型已变更，已放弃CA仍在处理的订单"
                            : "配置的域名、证书颁发机构或验证方式已变更，已放弃CA仍在处理的订单"});
  }
  return std::nullopt;
}

base::Result<ObtainResult> engine::resume(Client& client, const PendingOrder& kept, const ObtainParams& params) {
  auto issued = client.Resume(kept.Order);
  if (deps_.OnStats) deps_.OnStats(client.Stats());
  if (!issued && base::Is(issued.error(), kStillProcessing)) {
    return base::Fail(stillProcessing(deps_.CertificateWait, true));
  }
  if (!issued && base::Is(issued.error(), kOrderUnusable)) {
    (void)pendingOrders().Drop();
    if (params.Note) {
      params.Note({{}, base::Action::OrderDropped, base::RowStatus::Success,
                   "CA此前仍在处理的订单已不可用，重新下单: " + issued.error().text()});
    }
    return base::Fail(issued.error());
  }
  // Not reached or not answering: the order may still issue, so it stays for the next attempt.
  if (!issued) return base::FailWrap("申请证书失败", issued.error());
  (void)pendingOrders().Drop();
  if (params.Note)
    params.Note({{}, base::Action::OrderResumed, base::RowStatus::Success, "已取得CA此前仍在处理的订单的证书"});
  return resultOf(std::move(*issued));
}

base::Error engine::keepOrder(const ObtainParams& params, base::Challenge challenge, const std::string& directory,
                              ProcessingOrder order) {
  PendingOrder pending{params.ConfigID, params.Domains, params.CAKey, challenge, params.KeyType, directory,
                       std::move(order), base::UnixNow()};
  auto saved = pendingOrders().Save(pending);
  if (params.Note) {
    params.Note({{}, base::Action::OrderPending, base::SucceededIf(saved.has_value()),
                 saved ? "CA仍在处理订单，已保留，下次申请时继续获取其证书"
                       : "CA仍在处理订单，保留订单失败: " + saved.error().text()});
  }
  return stillProcessing(deps_.CertificateWait, saved.has_value());
}

base::Result<ObtainResult> engine::Obtain(const ObtainParams& params) {
  CALookup ca = ResolveCA(params.CAKey);
  if (!ca.Found) return base::Fail("不支持的证书颁发机构: " + params.CAKey);
  const base::Challenge challenge = params.ChallengeType;
  if (params.Domains.empty()) return base::Fail("证书域名不能为空");

  auto key = accountKey(params);
  if (!key) return base::Fail(key.error());
  auto client = newClient(ca.Entry, key->get());
  if (!client) return base::Fail(client.error());
  const std::string directory = directoryOf(ca.Entry);
  // An order kept from an earlier attempt was placed for the same names and key: its certificate comes first.
  auto kept = keptOrder(params, challenge, directory);
  if (kept) {
    if (auto st = ensureAccount(**client, params); !st) return base::Fail(st.error());
    auto resumed = resume(**client, *kept, params);
    if (resumed || !base::Is(resumed.error(), kOrderUnusable)) return resumed;
  }
  ChallengeLedger ledger(cfg_.ChallengeLedgerPath());
  auto solver = solverFor(challenge, params, ledger);
  if (!solver) return base::Fail(solver.error());
  RememberingSolver remembering(*solver->Answerer, ledger, solver->ChallengeDir, params.Provider);

  if (!kept) {
    if (auto st = ensureAccount(**client, params); !st) return base::Fail(st.error());
  }

  OrderRequest order;
  order.Identifiers = params.Domains;
  order.Profile = params.Profile;
  order.OmitCommonName = hasIPDomain(params.Domains);
  order.Replaces = params.Replaces;
  order.KeyType = params.KeyType;
  ProcessingOrder processing;
  auto issued = (*client)->Obtain(order, remembering, params.ConfigID != 0 ? &processing : nullptr);
  if (deps_.OnStats) deps_.OnStats((*client)->Stats());
  if (!issued && !processing.URL.empty()) {
    return base::Fail(keepOrder(params, challenge, directory, std::move(processing)));
  }
  if (!issued && base::Is(issued.error(), kStillProcessing)) {
    return base::Fail(stillProcessing(deps_.CertificateWait, false));
  }
  if (!issued) return base::FailWrap("申请证书失败", issued.error());
  return resultOf(std::move(*issued));
}

base::Status engine::Revoke(const RevokeParams& params) {
  CALookup ca = ResolveCA(params.CAKey);
  if (!ca.Found) return base::Fail("不支持的证书颁发机构: " + params.CAKey);
  auto leaf = net::ReadLeaf(params.Fullchain);
  if (!leaf) return base::Fail(leaf.error());
  ObtainParams account_params;
  account_params.Note = params.Note;
  auto key = accountKey(account_params);
  if (!key) return base::Fail(key.error());
  auto client = newClient(ca.Entry, key->get());
  if (!client) return base::Fail(client.error());
  const int code = static_cast<int>(params.Reason);
  auto account = (*client)->LookupAccount();
  base::Status by_account = account ? (*client)->Revoke(leaf->DER, code) : base::Status(base::Fail(account.error()));
  if (by_account || params.Reason != RevocationReason::KeyCompromise) return by_account;
  // A CA answering neither "refused" nor "no such account" was not reached: the certificate key is not
  // shown to it on a guess.
  if (!base::Is(by_account.error(), kRefused) && !base::Is(by_account.error(), kAccountDoesNotExist)) {
    return by_account;
  }
  auto cert_key = certificateKey(*leaf, params.PrivateKey);
  if (!cert_key) return base::FailWrap(by_account.error().text() + "; 证书私钥不可用", cert_key.error());
  return (*client)->Revoke(leaf->DER, code, cert_key->get());
}

}  // namespace

std::unique_ptr<Engine> NewEngineWith(const cfg::Config& cfg, const cfg::Outgoing& outgoing,
                                      std::shared_ptr<const store::KeyManager> km, EngineDeps deps) {
  return std::make_unique<engine>(cfg, outgoing, std::move(km), std::move(deps));
}

std::unique_ptr<Engine> NewEngine(const cfg::Config& cfg, const cfg::Outgoing& outgoing,
                                  std::shared_ptr<const store::KeyManager> km) {
  EngineDeps deps;
#ifdef SSL_FAULT_POINTS
  // Test builds only: an end-to-end run against a slow CA need not wait the full certificate wait.
  if (const char* s = std::getenv("SSL_TEST_CERT_WAIT_S")) deps.CertificateWait = std::chrono::seconds(std::atoll(s));
#endif
  return NewEngineWith(cfg, outgoing, std::move(km), std::move(deps));
}

}  // namespace acme
