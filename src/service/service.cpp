#include "service/service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <type_traits>
#include <variant>

#include "base/files.h"
#include "base/output_line.h"
#include "base/scrub.h"
#include "base/text.h"
#include "base/time.h"

namespace service {
namespace {

constexpr char kNoConfig[] = "证书配置不存在";
constexpr char kAlreadyConfigured[] = "当前设备已配置证书，请先删除后再创建";

// The stored forms of the two secrets of a configuration.
base::Result<std::string> sealCredentials(const store::KeyManager& km, const std::string& compact) {
  auto sealed = km.Encrypt(compact);
  if (!sealed) return base::FailWrap("加密DNS凭证失败", sealed.error());
  return sealed;
}

// The compact JSON object stored for merged members; empty for none, as when none were sent.
std::string compactMembers(const acme::DnsCredentials& members) {
  if (members.empty()) return {};
  base::OrderedJson j = base::OrderedJson::object();
  for (const auto& [key, value] : members) j[key] = value;
  return base::EncodeJSON(j);
}

base::Result<std::string> sealEABHmac(const store::KeyManager& km, std::string_view hmac) {
  auto sealed = km.Encrypt(hmac);
  if (!sealed) return base::FailWrap("加密EAB HMAC失败", sealed.error());
  return sealed;
}

std::string keepString(const std::string& fresh, const std::string& old) { return fresh.empty() ? old : fresh; }

int64_t intOrDefault(const std::optional<int64_t>& v, int64_t def) { return v.has_value() ? *v : def; }

// The members of a request body besides dns_credentials, by their keys (the record's column names).
struct InputMember {
  std::string_view key;
  std::variant<std::string CertInput::*, std::optional<int64_t> CertInput::*> field;
};
constexpr InputMember kInputMembers[] = {
    {"domain", &CertInput::Domain},
    {"email", &CertInput::Email},
    {"ca", &CertInput::CA},
    {"challenge_type", &CertInput::ChallengeType},
    {"dns_provider", &CertInput::DNSProvider},
    {"eab_kid", &CertInput::EABKid},
    {"eab_hmac", &CertInput::EABHmac},
    {"webroot", &CertInput::Webroot},
    {"auto_renew", &CertInput::AutoRenew},
    {"renew_before_days", &CertInput::RenewBeforeDays},
    {"key_type", &CertInput::KeyType},
};

}  // namespace

base::Result<CertInput> DecodeCertInput(std::string_view body) {
  auto v = base::ParseFirstJSON(body);
  if (!v) return base::Fail(v.error());
  auto r = base::JsonObjectReader::From(*v);
  if (!r) return base::Fail(r.error());
  CertInput in;
  for (const auto& [key, member] : kInputMembers) {
    const std::string name(key);
    base::Status st = std::visit(
        [&](auto field) -> base::Status {
          if constexpr (std::is_same_v<decltype(field), std::string CertInput::*>) {
            auto text = r->String(name);
            if (!text) return base::Fail(text.error());
            in.*field = std::move(*text);
          } else {
            auto number = r->OptionalInt(name);
            if (!number) return base::Fail(number.error());
            in.*field = *number;
          }
          return {};
        },
        member);
    if (!st) return base::Fail(st.error());
  }
  in.DNSCredentials = DecodeCredentials(r->Find("dns_credentials"));
  return in;
}

base::OrderedJson ToJSON(const PublicCertificate& c) {
  base::OrderedJson j;
  for (const auto& column : store::kCertificateColumns) {
    if (!column.is(store::kShown)) continue;
    const std::string key(column.name);
    store::VisitColumn(c, column, [&](const auto& field) { j[key] = store::Stored(field); });
    if (column.name == "expires_at") j["remaining_days"] = c.RemainingDays;
    // After the keys the reply had first, before the columns added since.
    if (column.name == "updated_at") j["credentials_set"] = c.CredentialsSet;
  }
  return j;
}

base::OrderedJson ToJSON(const store::LogEntry& e) {
  base::OrderedJson j;
  j["id"] = e.ID;
  j["domain"] = e.Domain;
  j["action"] = e.Action.text();
  j["status"] = e.Status.text();
  j["detail"] = e.Detail;
  j["created_at"] = e.CreatedAt;
  return j;
}

std::vector<std::string> expandDomains(std::string_view domain) {
  std::string d = base::ToLowerASCII(base::TrimSpace(domain));
  if (d.starts_with("*.") && d.size() > 2) return {d, d.substr(2)};
  return {d};
}

Service::Service(const cfg::Config& cfg, std::unique_ptr<store::Store> st,
                 std::shared_ptr<const store::KeyManager> km, std::unique_ptr<acme::Engine> eng,
                 std::unique_ptr<deployer::Deployer> dep, const cfg::Outgoing& outgoing)
    : cfg_(cfg), st_(std::move(st)), km_(std::move(km)), eng_(std::move(eng)), dep_(std::move(dep)), files_(cfg),
      notify_(std::make_unique<notify::Notifier>(*st_, km_, outgoing,
                                                 [this](base::Row row) { log(std::move(row)); })) {
  dep_->SetNote([this](base::Row row) { log(std::move(row)); });
}

base::Result<std::unique_ptr<Service>> Service::New(const cfg::Config& cfg, const cfg::Outgoing& outgoing) {
  return open(cfg, outgoing, [&](std::shared_ptr<const store::KeyManager> km) {
    return std::pair(acme::NewEngine(cfg, outgoing, std::move(km)), deployer::NewDeployer(cfg));
  });
}

base::Result<std::unique_ptr<Service>> Service::NewWith(const cfg::Config& cfg, std::unique_ptr<acme::Engine> eng,
                                                        std::unique_ptr<deployer::Deployer> dep) {
  return open(cfg, cfg::Outgoing{},
              [&](std::shared_ptr<const store::KeyManager>) { return std::pair(std::move(eng), std::move(dep)); });
}

// Opens the store, then the key manager (closing the store when that fails), then lets parts build the
// engine and the deployer with the key manager.
base::Result<std::unique_ptr<Service>> Service::open(const cfg::Config& cfg, const cfg::Outgoing& outgoing,
                                                     const Parts& parts) {
  auto st = store::Store::New(cfg);
  if (!st) return base::FailWrap("初始化数据库失败", st.error());
  auto km = store::KeyManager::New(cfg);
  if (!km) {
    (*st)->Close();
    return base::FailWrap("初始化密钥失败", km.error());
  }
  auto [eng, dep] = parts(*km);
  return std::unique_ptr<Service>(new Service(cfg, std::move(*st), *km, std::move(eng), std::move(dep), outgoing));
}

void Service::Close() {
  // A message queued just before shutdown still gets its chance, but shutdown never waits long for it.
  notify_->Flush(std::chrono::seconds(5));
  st_->Close();
}

void testing::FlushNotifications(Service& svc) { svc.notify_->Flush(); }

void Service::log(base::Row row) {
  store::LogEntry e{std::move(row)};
  // The activity log never fails an operation; a row it cannot take (a full disk) is not lost silently.
  if (auto st = st_->AppendLog(e); !st) {
    base::WriteLine(STDERR_FILENO, "warning: 写入活动日志失败: " + e.Action.text() + "/" + e.Status.text() + ": " +
                                       st.error().text() + "\n");
  }
}

base::Result<base::Challenge> Service::validateInput(CertInput& in) const {
  if (base::TrimSpace(in.Domain).empty() || base::TrimSpace(in.Email).empty()) {
    return base::Fail("域名、邮箱为必填项");
  }
  in.Domain = base::ToLowerASCII(base::TrimSpace(in.Domain));
  const std::string word = base::ToLowerASCII(base::TrimSpace(in.ChallengeType));
  const base::Challenge type = word.empty() ? base::Challenge::DNS01 : base::Word<base::Challenge>::Read(word).value();
  if (type == base::Challenge::Unknown) return base::Fail("不支持的验证方式: " + word);
  if (!acme::ResolveCA(in.CA).Found) return base::Fail("不支持的证书颁发机构: " + in.CA);
  if (type == base::Challenge::DNS01 && base::TrimSpace(in.DNSProvider).empty()) {
    return base::Fail("DNS验证方式必须选择DNS提供商");
  }
  if (type == base::Challenge::HTTP01 && in.Domain.starts_with("*.")) {
    return base::Fail("泛域名证书不支持HTTP验证，请改用DNS验证");
  }
  if (base::IsIPAddress(in.Domain) && type == base::Challenge::DNS01) {
    return base::Fail("IP证书不支持DNS验证，请使用HTTP验证");
  }
  in.KeyType = base::ToLowerASCII(base::TrimSpace(in.KeyType));
  if (!in.KeyType.empty() && base::Word<base::KeyType>::Read(in.KeyType) == base::KeyType::Unknown) {
    return base::Fail("不支持的密钥类型: " + in.KeyType);
  }
  // The domain names the archive directory: it must stay one path element.
  if (!base::IsSafePathElement(in.Domain)) return base::Fail("域名包含非法字符: " + in.Domain);
  return type;
}

base::Status Service::applyInput(store::Certificate& rec, const CertInput& in, base::Challenge type,
                                 const std::optional<std::string>& credentials_json) const {
  // Seal everything before touching the record, so a sealing failure changes nothing.
  std::string credentials = rec.DNSCredentials;
  if (credentials_json) {
    credentials.clear();
    if (!credentials_json->empty()) {
      auto sealed = sealCredentials(*km_, *credentials_json);
      if (!sealed) return base::Fail(sealed.error());
      credentials = *sealed;
    }
  }
  std::string eab_hmac = rec.EABHmac;
  if (!in.EABHmac.empty()) {
    auto sealed = sealEABHmac(*km_, in.EABHmac);
    if (!sealed) return base::Fail(sealed.error());
    eab_hmac = *sealed;
  }
  rec.Domain = in.Domain;
  rec.Email = in.Email;
  rec.CA = in.CA;
  rec.CADirURL = acme::ResolveCA(in.CA).Entry.DirURL;
  rec.ChallengeType = type;
  rec.DNSProvider = in.DNSProvider;
  rec.DNSCredentials = credentials;
  rec.EABKid = keepString(in.EABKid, rec.EABKid);
  rec.EABHmac = eab_hmac;
  rec.Webroot = in.Webroot.empty() ? cfg::kRouterWebRoot : in.Webroot;
  rec.AutoRenew = intOrDefault(in.AutoRenew, rec.AutoRenew);
  // An IP certificate lives days, not months: it is renewed two days before it ends, whatever was asked.
  rec.RenewBeforeDays = base::IsIPAddress(rec.Domain) ? 2 : intOrDefault(in.RenewBeforeDays, rec.RenewBeforeDays);
  if (!in.KeyType.empty()) rec.KeyType = base::Word<base::KeyType>::Read(in.KeyType);
  rec.Status = store::CertStatus::Idle;
  rec.LastError.clear();
  return {};
}

PublicCertificate Service::publicView(const store::Certificate& c) const {
  PublicCertificate p;
  for (const auto& column : store::kCertificateColumns) {
    if (column.is(store::kShown)) std::visit([&](auto member) { p.*member = c.*member; }, column.field);
  }
  if (c.ExpiresAt > 0) {
    double hours = static_cast<double>(c.ExpiresAt - base::UnixNow()) / 3600.0;
    p.RemainingDays = static_cast<int64_t>(std::trunc(hours / 24.0));
  }
  if (auto members = openedCredentials(c)) p.CredentialsSet = CredentialKeysSet(*members);
  return p;
}

std::optional<acme::DnsCredentials> Service::openedCredentials(const store::Certificate& rec) const {
  if (rec.DNSCredentials.empty()) return std::nullopt;
  auto opened = km_->Decrypt(rec.DNSCredentials);
  if (!opened) return std::nullopt;
  auto members = acme::DecodeDnsCredentials(*opened);
  if (!members) return std::nullopt;
  return std::move(*members);
}

StoredCredentials Service::storedCredentials(const store::Certificate& rec) const {
  return {rec.ChallengeType.value(), rec.DNSProvider, openedCredentials(rec)};
}

base::Result<std::vector<PublicCertificate>> Service::List() {
  auto all = st_->ListCertificates();
  if (!all) return base::Fail(all.error());
  std::vector<PublicCertificate> out;
  for (const auto& c : *all) out.push_back(publicView(c));
  return out;
}

base::Result<PublicCertificate> Service::UpdateCertificate(int64_t id, CertInput in) {
  auto type = validateInput(in);
  if (!type) return base::Fail(type.error());
  std::lock_guard lock(issue_mu_);
  auto found = configuration(id);
  if (!found) return base::Fail(found.error());
  store::Certificate rec = std::move(*found);
  auto merged = MergeCredentials(*type, in.DNSProvider, in.DNSCredentials, storedCredentials(rec));
  if (!merged) {
    if (!in.DNSCredentials.Edits) return base::FailWrap("DNS凭证格式错误", merged.error());
    return base::Fail(merged.error());
  }
  if (auto st = applyInput(rec, in, *type, compactMembers(*merged)); !st) return base::Fail(st.error());
  if (auto st = st_->UpdateCertificate(rec); !st) return base::Fail(st.error());
  forgetCertificateNames();
  log({rec.Domain, base::Action::Update, base::RowStatus::Success, "配置已更新，等待重新申请"});
  return publicView(rec);
}

base::Result<store::Certificate> Service::configuration(int64_t id) const {
  auto found = st_->GetCertificate(id);
  if (!found) return base::Fail(found.error());
  if (!found->has_value()) return base::Fail(kNoConfig);
  return std::move(**found);
}

base::Status Service::Delete(int64_t id) {
  std::lock_guard lock(issue_mu_);
  return deleteLocked(id);
}

base::Status Service::deleteLocked(int64_t id) {
  auto found = st_->GetCertificate(id);
  const std::string domain = found && found->has_value() ? (*found)->Domain : "";
  auto st = st_->DeleteCertificate(id);
  forgetCertificateNames();
  // A certificate kept for the deleted configuration can never be installed.
  if (st) dropKept(domain);
  if (st) eng_->DropPendingOrder();
  return st;
}

base::Result<std::vector<store::LogEntry>> Service::Logs(int64_t limit) { return st_->ListLogs(limit); }

base::Result<acme::ObtainParams> Service::obtainParams(const store::Certificate& rec) const {
  acme::ObtainParams p;
  p.Domains = expandDomains(rec.Domain);
  p.Email = rec.Email;
  p.CAKey = rec.CA;
  p.ChallengeType = rec.ChallengeType == base::Challenge::HTTP01 ? base::Challenge::HTTP01 : base::Challenge::DNS01;
  p.Provider = rec.DNSProvider;
  p.Webroot = rec.Webroot;
  p.EABKid = rec.EABKid;
  p.ConfigID = rec.ID;
  // A word written by another program is not guessed at: the order would make a key nobody asked for.
  if (rec.KeyType == base::KeyType::Unknown) return base::Fail("不支持的密钥类型: " + rec.KeyType.text());
  p.KeyType = rec.KeyType.value();
  if (base::IsIPAddress(rec.Domain)) p.Profile = "shortlived";
  if (rec.ChallengeType == base::Challenge::DNS01 && !rec.DNSCredentials.empty()) {
    auto opened = km_->Decrypt(rec.DNSCredentials);
    if (!opened) return base::FailWrap("解密DNS凭证失败", opened.error());
    p.Credentials = acme::DecodeDnsCredentials(*opened);
  }
  if (!rec.EABHmac.empty()) {
    auto opened = km_->Decrypt(rec.EABHmac);
    if (!opened) return base::FailWrap("解密EAB HMAC失败", opened.error());
    p.EABHmac = *opened;
  }
  return p;
}

base::Result<PublicCertificate> Service::Add(CertInput in) {
  auto type = validateInput(in);
  if (!type) return base::Fail(type.error());
  auto existing = st_->ListCertificates();
  if (!existing) return base::Fail(existing.error());
  if (!existing->empty()) return base::Fail(kAlreadyConfigured);
  store::Certificate rec;
  // What a request leaves out: renewed automatically, 30 days before expiry.
  rec.AutoRenew = 1;
  rec.RenewBeforeDays = 30;
  rec.KeyType = base::kDefaultKeyType;
  std::optional<std::string> credentials;
  if (*type == base::Challenge::DNS01 && in.DNSCredentials.Present()) credentials = in.DNSCredentials.Compact;
  if (auto st = applyInput(rec, in, *type, credentials); !st) return base::Fail(st.error());
  std::lock_guard lock(issue_mu_);
  auto id = st_->InsertCertificate(rec);
  if (!id) {
    if (base::Is(id.error(), store::kCertificateExists)) return base::Fail(kAlreadyConfigured);
    return base::Fail(id.error());
  }
  rec.ID = *id;
  forgetCertificateNames();
  return issueAndRecord(rec);
}

base::Result<std::string> Service::CheckCredentials(const std::string& provider, const CredentialsInput& credentials,
                                                    const std::string& domain) {
  const auto deadline = std::chrono::steady_clock::now() + kCheckLimit;
  std::unique_lock running(check_mu_, std::try_to_lock);
  if (!running.owns_lock()) return base::Fail(kCheckBusy);
  auto stored = st_->ListCertificates();
  if (!stored) return base::Fail(stored.error());
  const store::Certificate* rec = stored->empty() ? nullptr : &stored->front();

  std::string name = base::ToLowerASCII(base::TrimSpace(domain));
  if (name.empty() && rec) name = rec->Domain;
  if (name.empty()) return base::Fail("缺少域名");
  if (base::IsIPAddress(name)) return base::Fail("IP证书不支持DNS验证，请使用HTTP验证");
  if (name.starts_with("*.")) name = name.substr(2);

  // Only the configuration's own provider lends its stored members; for any other the members are tried as
  // sent, so a missing one reads as the provider's own construction error.
  acme::DecodedCredentials members = credentials.Members;
  if (rec && rec->ChallengeType == base::Challenge::DNS01 && rec->DNSProvider == provider) {
    if (auto merged = MergeCredentials(base::Challenge::DNS01, provider, credentials, storedCredentials(*rec))) {
      members = std::move(*merged);
    }
  }
  auto zone = eng_->CheckCredentials(provider, members, name, deadline);
  if (zone) return zone;
  const acme::CheckClass& cls = acme::CheckClassOf(zone.error());
  const std::string text = *cls.Sentence ? std::string(cls.Sentence) + ": " + zone.error().text() : zone.error().text();
  return base::Fail(base::Error(
      base::Scrub(text, members ? acme::SecretMembers(provider, *members) : std::vector<std::string>{}), cls.Kind));
}

base::Status Service::ValidateCredentials(const std::string& provider, const CredentialsInput& credentials) {
  // The check needs an object to look at: no member is the same error as a body that ends before one.
  if (!credentials.Present()) return base::FailWrap("凭证格式错误", base::Error(std::string(base::kEndOfJSONInput)));
  return eng_->ValidateCredentials(provider, credentials.Members);
}

}  // namespace service
