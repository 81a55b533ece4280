// The certificate service: the one place that validates, stores, changes and deletes the device's
// certificate configuration, writes the activity log, and runs issuance, renewal and start-up recovery.
// One lock serialises everything that installs on the router or writes the configuration back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "acme/catalogue.h"
#include "acme/providers/registry.h"
#include "acme/engine.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "cfg/config.h"
#include "deployer/cert_files.h"
#include "deployer/deployer.h"
#include "notify/notify.h"
#include "service/credentials.h"
#include "service/hint.h"
#include "store/keyring.h"
#include "store/store.h"

namespace service {

// Body of a create or update request, as sent: the service trims, lower-cases and checks it.
struct CertInput {
  std::string Domain, Email, CA;
  std::string ChallengeType;  // the request's word; empty means DNS-01
  std::string DNSProvider;
  CredentialsInput DNSCredentials;
  std::string EABKid, EABHmac, Webroot;
  std::optional<int64_t> AutoRenew;
  std::optional<int64_t> RenewBeforeDays;
  std::string KeyType;  // the request's word; empty means RSA 2048 on creation and the stored type on update
};
// Decodes a request body's first JSON value; fails on anything that is not an object of that shape.
base::Result<CertInput> DecodeCertInput(std::string_view body);

// Body of a notification-target request (kind, url, secret, token, chat_id), decoded once.
using NotifyTargetInput = notify::Target;
// Decodes a request body's first JSON value; fails on anything that is not an object of that shape.
base::Result<NotifyTargetInput> DecodeNotifyTarget(std::string_view body);

// The configuration as it leaves the service: the record with only its shown columns filled (no secrets,
// no paths), the whole days left before it expires, and the keys of the stored credential members that hold a
// value (never the values).
struct PublicCertificate : store::Certificate {
  int64_t RemainingDays = 0;
  std::vector<std::string> CredentialsSet;
};
// The shown columns in table order, with remaining_days after expires_at and credentials_set after updated_at
// (before key_type, added later).
base::OrderedJson ToJSON(const PublicCertificate& cert);
base::OrderedJson ToJSON(const store::LogEntry& entry);

class Service;
// Reached from outside only by tests.
namespace testing {
// Waits until the notifications queued so far have been sent (or given up).
void FlushNotifications(Service& svc);
}  // namespace testing

class Service {
 public:
  // Opens the store and the key manager and builds the real engine and deployer. Fails with
  // "初始化数据库失败: ..." or "初始化密钥失败: ...".
  static base::Result<std::unique_ptr<Service>> New(const cfg::Config& cfg, const cfg::Outgoing& outgoing);
  // For tests: the store and key manager as New makes them, with the given engine and deployer.
  static base::Result<std::unique_ptr<Service>> NewWith(const cfg::Config& cfg, std::unique_ptr<acme::Engine> eng,
                                                        std::unique_ptr<deployer::Deployer> dep);
  // Gives queued notifications up to 5 seconds, then closes the store; nothing is called after it.
  void Close();

  // The configurations (none or one) without their secrets.
  base::Result<std::vector<PublicCertificate>> List();
  // Checks the input and writes it over configuration id: credentials and EAB values it leaves empty, and
  // renewal settings and the key type it leaves out, stay as they were; the status becomes idle, the last error is cleared and
  // "update" is logged. Orders and installs nothing. Fails with "证书配置不存在" for an unknown id, and when
  // the DNS provider changes without new credentials; on any failure the record is unchanged.
  base::Result<PublicCertificate> UpdateCertificate(int64_t id, CertInput in);
  // Deletes configuration id (an unknown id is no error) and the certificate kept for it. The installed
  // certificate and the archive stay.
  base::Status Delete(int64_t id);
  // The archived certificate of configuration id revoked at its CA for reason ("unspecified",
  // "keyCompromise" or "superseded"; another word fails with "不支持的吊销原因: <word>") and replaced by an
  // explicit issuance first (as Issue, with its errors). The old certificate is revoked only once its
  // replacement is installed; a key compromise first drops the kept certificate and the pending order, and
  // revokes even when the replacement fails: then the record is due now (expiry = the revocation time), in
  // status error with "证书已吊销，但新证书申请失败: <cause>", which is also the error. Fails with
  // "没有可吊销的证书" when nothing (or only a certificate revoked already) is archived, and with
  // "吊销失败: <cause>" when the CA refuses (the replacement stays installed). Every serial revoked is listed
  // and never installed again. Rows: revoke started/success/failed.
  base::Result<PublicCertificate> RevokeAndReplace(int64_t id, const std::string& reason);
  // The archived certificate revoked (cessation of operation), then the configuration deleted as Delete.
  // "没有可吊销的证书" or "吊销失败: <cause>" delete nothing. The router keeps serving the certificate.
  base::Status RevokeAndDelete(int64_t id);
  // The activity log, newest first: limit rows when 1..200, otherwise 50.
  base::Result<std::vector<store::LogEntry>> Logs(int64_t limit);
  // Checks the input, stores it as the device's one configuration and issues at once (as Issue). Fails with
  // "当前设备已配置证书，请先删除后再创建" when one exists; an input that fails its checks stores nothing.
  // When the issuance fails the configuration stays, in status error (see Issue).
  base::Result<PublicCertificate> Add(CertInput in);
  // Orders a new certificate for configuration id and installs it (a kept certificate is dropped, not
  // installed). First the data directory must have room for what the issuing step writes; without it the
  // error names the directory and its free space, nothing is ordered or dropped and the status stays. On
  // success the record is issued, with its new issue and expiry times and no last error, and the pair is
  // archived. On failure the status is error with the cause as the last error, the times stay those of the
  // certificate installed before, "issue" failed is logged and the error is "申请失败: <cause>"; except when
  // the certificate was installed but the archive or the record could not be written: then the record
  // (where it can be written) is issued with the new times and the error "证书已安装，但未能保存: <why>" as
  // its last error, which is also the error returned. Fails with "证书配置不存在" for an unknown id.
  // An issuance of id already running or waiting (explicit or scheduled) is joined: its outcome is returned
  // and nothing more is ordered. still_wanted, when given, tells whether the caller still waits for the
  // outcome: when nobody does by the time the issuance could start, it is not started.
  base::Result<PublicCertificate> Issue(int64_t id, std::function<bool()> still_wanted = {});
  // One renewal pass over the configurations with automatic renewal, whatever their status: renews those
  // with a known expiry inside their renew-before days or that their CA asks to renew early, issues once an
  // idle one whose domain has nothing archived (a name changed by an update), and installs a kept certificate
  // still fit to install. A kept certificate is installed instead of ordering when it is usable; at most one
  // attempt per configuration. Returns how many were renewed and installed (0 when the store cannot be read).
  // A failed renewal keeps the status (a new name becomes error) with the cause as its last error, logs
  // "renew" failed and tells the owner. Without room in the data directory a due configuration is neither
  // ordered for nor has its kept certificate dropped; the owner is told as of a failed renewal. A
  // configuration whose explicit issuance runs or waits is left to it. After each configuration, the owner
  // is told of a served certificate close to expiry and not renewed.
  int RenewDue();
  // At start: the repairs that need no network (interrupted installations, writes and orders), then, for an
  // issued configuration, brings the record up to a newer archived certificate and installs the archived pair
  // on the router again, logging "startup_restore". An idle or error configuration is restored the same way
  // when the archive of its domain holds the certificate its record describes (same expiry, still valid):
  // an update or a failed issuance does not take the served certificate away. A served pair that this device
  // installed but could not store (newer than the archive) is installed again instead, and stored into the
  // archive and the record. No configuration, or one with nothing to restore, is success; fails when the
  // store or an issued configuration's archive cannot be read or the installation fails (the record is not
  // marked failed).
  base::Status RecoverLatest();
  // Drops a certificate that was issued but not installed yet, with an activity-log row saying why; for
  // whoever learns that it must not be installed any more (a CA asking for early renewal).
  void DropKeptCertificate(const std::string& domain, const std::string& reason);
  // Whether the provider can be built from the credentials (JSON text), without contacting anyone.
  base::Status ValidateCredentials(const std::string& provider, const CredentialsInput& credentials);
  // The credentials tried at the DNS host, reading only: the zone that would hold the challenge record of
  // domain (a wildcard's base name; empty: the stored configuration's domain, else "缺少域名"; an IP address
  // fails with the DNS-01 refusal of an IP). Members left blank are filled from the stored configuration
  // under the same-provider rule (MergeCredentials). One check at a time, another meanwhile fails with
  // kCheckBusy; 15 s in all. A failure of the host's check has the reply's text, "<sentence>: <cause>" (or
  // the construction error alone), scrubbed of the credentials, and its class's identity (acme/providers/check.h).
  base::Result<std::string> CheckCredentials(const std::string& provider, const CredentialsInput& credentials,
                                             const std::string& domain);

  // Whether the CA that issued fullchain (the CA of ca_key) asks for its renewal now: the moment it picks in
  // the CA's suggested window (acme::RenewalTime) is past or comes before the next renewal pass. False when
  // the CA offers no renewal information; also false, with one line on standard output, when it cannot be
  // asked or answers badly. detail, when given and true is returned, receives the activity-log text.
  bool CAAskedRenewal(const std::string& ca_key, const std::string& fullchain, int64_t now,
                      std::string* detail = nullptr);
  // The clock the renewal and restore rules read, and the notifier's; tests move it.
  void SetClockForTest(std::function<int64_t()> now) {
    clock_ = now;
    notify_->SetClockForTest(std::move(now));
  }
  // The API's door (door.cpp): everything the server asks, in forms ready for its replies.
  // The catalogues as their JSON arrays, in their order.
  base::OrderedJson ProvidersJSON() const;
  base::OrderedJson CAsJSON() const;
  // The notification target as shown (never a secret), or null when there is none.
  base::Result<base::OrderedJson> NotifyTarget();
  // Stores the target (blank secrets keep the stored ones) and returns it as shown.
  base::Result<base::OrderedJson> SetNotifyTarget(NotifyTargetInput in);
  base::Status ClearNotifyTarget();
  // Sends a test message now: {"ok": the target's verdict, "reply": the start of its answer, "status"}; an
  // error when nothing reached it.
  base::Result<base::Json> TestNotifyTarget();
  // What the console's card shows of the configuration, or null without one: the archived certificate
  // ("names", "issuer", "not_before", "not_after"; null without an archive), "installed" (the served leaf is the
  // archived one), "last" (the newest issue/renew/startup_restore row), "next_renewal_at"/"next_renewal_by"
  // ("days" or "ca", null without automatic renewal or a known expiry), "next_check_at", "credentials_set" and
  // "hint" (of the last error; null without one). Reads files, the database and memory only.
  base::Result<base::OrderedJson> Summary();
  // The hint for an issuance's failure (Issue's "申请失败: ..." or an installed certificate not stored), read
  // with the stored configuration, for the reply beside the error; none for any other refusal (a checked input,
  // an unknown id), whose text says all.
  std::optional<base::OrderedJson> IssuanceHint(const base::Error& err);
  // When the scheduler's next renewal pass is due (Unix seconds), as the scheduler last said.
  void NoteNextCheck(int64_t at) { next_check_at_.store(at); }
  // The names the configured certificate covers (lower-case, "*.x" for a wildcard), from memory: read from
  // the store once, and again after a configuration is created, updated or deleted. Empty when unreadable.
  std::vector<std::string> CertificateNames();

 private:
  friend void testing::FlushNotifications(Service& svc);
  using Parts = std::function<std::pair<std::unique_ptr<acme::Engine>, std::unique_ptr<deployer::Deployer>>(
      std::shared_ptr<const store::KeyManager>)>;
  static base::Result<std::unique_ptr<Service>> open(const cfg::Config& cfg, const cfg::Outgoing& outgoing,
                                                     const Parts& parts);
  Service(const cfg::Config& cfg, std::unique_ptr<store::Store> st, std::shared_ptr<const store::KeyManager> km,
          std::unique_ptr<acme::Engine> eng, std::unique_ptr<deployer::Deployer> dep, const cfg::Outgoing& outgoing);

  // Trims and lower-cases the domain and the key type word and checks the input; returns its challenge type.
  base::Result<base::Challenge> validateInput(CertInput& in) const;
  // Writes a checked input over rec: the CA's directory address, the secrets it brings sealed (one it does
  // not bring stays as it was; credentials_json, when given, replaces the stored credentials, empty meaning
  // none), the web root default, status idle with no error. rec is unchanged when sealing fails.
  base::Status applyInput(store::Certificate& rec, const CertInput& in, base::Challenge type,
                          const std::optional<std::string>& credentials_json) const;
  PublicCertificate publicView(const store::Certificate& rec) const;
  // The stored credential members, opened; nullopt when none are stored or they cannot be opened or read.
  std::optional<acme::DnsCredentials> openedCredentials(const store::Certificate& rec) const;
  // What MergeCredentials needs to know of rec.
  StoredCredentials storedCredentials(const store::Certificate& rec) const;
  // The stored configuration id; an error naming why when it cannot be read or does not exist.
  base::Result<store::Certificate> configuration(int64_t id) const;
  base::Result<acme::ObtainParams> obtainParams(const store::Certificate& rec) const;
  // Issuing (issuing.cpp). automatic: a scheduled renewal, which installs a kept certificate instead of
  // ordering anew.
  base::Status issue(store::Certificate& rec, bool automatic = false);
  std::optional<acme::ObtainResult> takeKeptCert(const store::Certificate& rec, bool automatic);
  // The archive and the record of an installed certificate; an error when either could not be written.
  base::Status recordIssued(store::Certificate& rec, const acme::ObtainResult& result);
  // After an order or a renewal pass: the database's page cache and the process's free memory go back.
  void releaseMemory();
  // Whether the data directory has room for an issuance; the refusal is logged and told to the owner.
  base::Status roomToIssue(const store::Certificate& rec);
  // Why a renewal pass at now takes rec up without asking the CA: its window, a new name never issued (idle,
  // nothing archived for its domain), or a kept certificate still fit to install. Only with automatic renewal.
  enum class RenewReason { None, Window, NewName, Kept, CAAsked };
  bool archiveFitsKeyType(const store::Certificate& rec) const;
  RenewReason renewReason(const store::Certificate& rec, int64_t now) const;
  // The pass's work on one listed configuration; true when it was renewed and installed.
  bool renewListed(const store::Certificate& listed, int64_t now);
  base::Result<PublicCertificate> renewOne(store::Certificate& rec, RenewReason reason, const std::string& ca_asked);
  // Writes back the record of a failed attempt; a failed write leaves a record_write row.
  void writeBackFailed(store::Certificate& rec);
  // The running or waiting issuance of each configuration, which later requests join.
  struct Issuance;
  // Joins the issuance of id, or makes one; the bool is true for the request that made it and runs it.
  std::pair<std::shared_ptr<Issuance>, bool> joinIssuance(int64_t id, std::function<bool()> still_wanted);
  std::shared_ptr<Issuance> runningIssuance(int64_t id);
  bool stillWanted(const Issuance& issuance);
  void finishIssuance(int64_t id, Issuance& issuance, const base::Result<PublicCertificate>& outcome);
  // Revocation (revocation.cpp). The archived pair of rec when it holds a certificate not revoked yet.
  base::Result<deployer::CertKeyPair> revocable(const store::Certificate& rec) const;
  // Asks the CA to revoke pair's leaf for reason and lists its serial; rows revoke success/failed.
  base::Status revokeArchived(const store::Certificate& rec, const deployer::CertKeyPair& pair,
                              acme::RevocationReason reason);
  // Whether the chain's leaf is one this device revoked: never installed again.
  bool revokedChain(const std::string& chain) const;
  // Writes the revoked_skip row of a chain not installed because it was revoked.
  void skipRevoked(const std::string& domain, const std::string& chain, const std::string& where);
  base::Status deleteLocked(int64_t id);
  // Removes the kept certificate; a failure is logged.
  void dropKept(const std::string& domain);
  // Start-up repairs (recovery.cpp): interrupted installations and writes, leftovers of interrupted orders,
  // and a record older than the archive. None needs the network.
  void repairAtStart();
  void bringRecordUpToArchive(store::Certificate& rec, const deployer::CertKeyPair& pair);
  // Whether archive holds the certificate rec describes, unexpired: what a configuration not issued restores.
  bool servesArchive(const store::Certificate& rec, const base::Result<deployer::CertKeyPair>& archive) const;
  // The served pair when this device installed it and could not store it: a matching pair for rec's names,
  // newer than the archived pair (nullptr: none), that the record describes or that is the kept certificate.
  std::optional<deployer::CertKeyPair> newerServedPair(const store::Certificate& rec,
                                                       const deployer::CertKeyPair* archived) const;
  base::Result<PublicCertificate> issueAndRecord(store::Certificate& rec);
  // The archived chain of the configuration when it is the certificate the record describes (same expiry).
  std::optional<std::string> currentChain(const store::Certificate& rec) const;
  // The identifier of the certificate a new order for rec replaces, empty when there is none to name.
  std::string replacedID(const store::Certificate& rec) const;
  // One activity-log row; a row that cannot be written becomes one warning line on standard error.
  void log(base::Row row);
  // After a configuration's names may have changed: CertificateNames reads the store again.
  void forgetCertificateNames();

  const cfg::Config& cfg_;
  std::unique_ptr<store::Store> st_;
  std::shared_ptr<const store::KeyManager> km_;
  std::unique_ptr<acme::Engine> eng_;
  std::unique_ptr<deployer::Deployer> dep_;
  const deployer::CertFiles files_;
  // Unix seconds now; tests move it (SetClockForTest).
  std::function<int64_t()> clock_ = base::UnixNow;
  // Held across issuance, update, delete and recovery: installations on the router and record write-backs
  // for the one configuration never interleave.
  std::mutex issue_mu_;
  std::mutex issuances_mu_;  // guards issuances_
  std::map<int64_t, std::shared_ptr<Issuance>> issuances_;
  std::mutex check_mu_;  // held by the running credential check
  std::atomic<int64_t> next_check_at_{0};
  // The moment the CA last picked for renewing a chain (its ACME certificate id), for the summary.
  std::mutex ca_pick_mu_;
  std::pair<std::string, int64_t> ca_pick_;
  HintContext hintContext(const store::Certificate& rec) const;
  std::mutex names_mu_;
  std::optional<std::vector<std::string>> names_;  // CertificateNames' cache
  uint64_t names_generation_ = 0;                   // bumped by forgetCertificateNames
  // Last: its worker stops before the store it writes to goes away.
  std::unique_ptr<notify::Notifier> notify_;
};

// A credential check refused because another one runs.
inline constexpr base::ErrorKind kCheckBusy{"服务繁忙，请稍后重试"};
// The installation succeeded, but neither archive nor record (or only one of them) holds the certificate.
inline constexpr base::ErrorKind kInstalledNotStored{"installed but not stored"};
// The data directory has no room for what an issuance writes; nothing was ordered.
inline constexpr base::ErrorKind kNoRoom{"no room to issue"};
// How long a credential check may take in all.
inline constexpr std::chrono::seconds kCheckLimit{15};

// The names one certificate for domain covers, trimmed and lower-cased: "*.x" covers "*.x" and "x".
std::vector<std::string> expandDomains(std::string_view domain);

}  // namespace service
