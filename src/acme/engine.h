// The ACME engine as the certificate service sees it: order a certificate, check DNS credentials, and clear
// stale challenge records. The service holds it through this interface so tests can substitute it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acme/dns_provider.h"
#include "acme/providers/preclean.h"
#include "acme/renewal_info.h"
#include "base/activity.h"
#include "base/challenge.h"
#include "base/error.h"
#include "base/key_type.h"
#include "cfg/config.h"
#include "store/keyring.h"

namespace acme {

struct ObtainParams {
  std::vector<std::string> Domains;  // DNS names, "*." wildcards or IP literals, in order
  std::string Email;
  std::string CAKey;          // catalogue key
  base::Challenge ChallengeType = base::Challenge::DNS01;
  std::string Provider;       // DNS provider name
  DecodedCredentials Credentials;  // the opened DNS credentials, decoded
  std::string EABKid;
  std::string EABHmac;        // base64url text as the CA issued it
  std::string Webroot;        // empty = the router's web root
  std::string Profile;        // empty = none
  base::KeyType KeyType = base::kDefaultKeyType;  // of the certificate key the order makes
  std::string Replaces;       // identifier of the certificate this order replaces (CertID), empty = none
  // The configuration the order is for: an order the CA is still processing when the wait ends is kept
  // for it, and its next Obtain fetches that order's certificate first. 0: nothing is kept.
  int64_t ConfigID = 0;
  // Told of what the order repaired on its way (a replaced account key, challenge records an interrupted
  // order left behind): activity-log rows without a domain (the sink names the configuration). May be empty.
  base::RowSink Note;
};

struct ObtainResult {
  std::string Fullchain;   // PEM, leaf first
  std::string PrivateKey;  // PEM: "RSA PRIVATE KEY" (PKCS #1) or "EC PRIVATE KEY" (SEC 1), by the key type
  int64_t ExpiresAt = 0;   // leaf not-after, Unix seconds
};

// Why a certificate is revoked: the RFC 5280 reason code sent to the CA.
enum class RevocationReason : int { Unspecified = 0, KeyCompromise = 1, Superseded = 4, CessationOfOperation = 5 };

struct RevokeParams {
  std::string CAKey;       // catalogue key of the CA that issued it
  std::string Fullchain;   // PEM, leaf first: the leaf is revoked
  std::string PrivateKey;  // PEM, the leaf's key: signs only a key-compromise request the account could not
  RevocationReason Reason = RevocationReason::Unspecified;
  base::RowSink Note;      // as ObtainParams::Note
};

class Engine {
 public:
  virtual ~Engine() = default;
  // One certificate for params: the order kept for params.ConfigID when there is one, else a new order. The
  // certificate and its new key, or the first failure. Whatever fails, the order leaves behind at most:
  // - the device's account key, made on first use (and a key that the master key cannot open set aside
  //   beside it, noted as account_key_reset); an account registered at the CA;
  // - DNS-01 records or HTTP-01 token files whose removal failed (or that a crash interrupted): each listed in
  //   the challenge ledger before it was published, so the next order through the same provider, or the
  //   next start, removes it; a record whose ledger write failed is not listed and stays;
  // - an order the CA is still processing when the certificate wait ends (kStillProcessing in the error):
  //   kept in the data directory for params.ConfigID (noted as order_pending) and fetched by the next Obtain.
  virtual base::Result<ObtainResult> Obtain(const ObtainParams& params) = 0;
  // Builds the provider from the credentials without contacting anyone.
  virtual base::Status ValidateCredentials(const std::string& provider, const DecodedCredentials& credentials) = 0;
  // Tries the credentials at the DNS host without changing anything (acme::CheckWithHost): the zone that
  // would hold domain's challenge record, or a failure of one of the check's classes; ended by deadline.
  virtual base::Result<std::string> CheckCredentials(const std::string& provider, const DecodedCredentials& credentials,
                                                     const std::string& domain,
                                                     std::chrono::steady_clock::time_point deadline) = 0;
  // Best-effort removal of stale challenge TXT records before a DNS-01 order, for the providers that can list
  // them, at each name's own challenge record (never where its CNAME chain ends). What was removed, and the
  // first failure; the records of the names before it are gone, those of the names after it stay. Changes
  // nothing else.
  virtual PreCleanReport PreClean(const std::string& provider, const DecodedCredentials& credentials,
                                const std::vector<std::string>& domains) = 0;
  // The CA's suggested renewal window for a certificate it issued (PEM, leaf first), asked of the CA of
  // ca_key. kNoRenewalInfo when that CA offers none; other failures when it cannot be asked or answers
  // badly. The base engine offers none.
  virtual base::Result<RenewalWindow> RenewalInfo(const std::string& ca_key, const std::string& fullchain) {
    (void)ca_key;
    (void)fullchain;
    return base::Fail(kNoRenewalInfo);
  }
  // Asks the CA to revoke params' leaf, signed with the device's account key. Only for a key compromise,
  // and only when the CA refuses the account's request (or the account is gone), it is asked once more with
  // a request signed by the certificate's own key: for any other reason that key never signs, as a CA may
  // take such a request as proof that the key is compromised. The CA's refusal carries kRefused.
  virtual base::Status Revoke(const RevokeParams& params) {
    (void)params;
    return base::Fail("acme: this engine cannot revoke");
  }
  // At start, without the network: removes the HTTP-01 token files that interrupted orders left in the web
  // root. Returns how many were removed.
  virtual int RemoveLeftovers() { return 0; }
  // Forgets the order kept for a configuration (it was deleted): true when there was one.
  virtual bool DropPendingOrder() { return false; }
};

// The real engine: orders from the catalogue CA (or ACME_CA_DIR_OVERRIDE) with the account key sealed by km.
std::unique_ptr<Engine> NewEngine(const cfg::Config& cfg, const cfg::Outgoing& outgoing,
                                  std::shared_ptr<const store::KeyManager> km);

}  // namespace acme
