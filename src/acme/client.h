// Our RFC 8555 client: directory, nonces, signed requests, account lookup and registration (with external
// account binding), and one certificate order from identifiers to the downloaded chain, with IP identifiers
// (RFC 8738) and the profiles extension. It starts no thread and keeps no state beyond one order's needs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acme/jws.h"
#include "base/error.h"
#include "base/key_type.h"
#include "base/json.h"
#include "base/version.h"
#include "cfg/config.h"
#include "net/http_client.h"

namespace acme {

// Errors that carry an ACME problem document read "acme: error: <status> :: <type> :: <detail>".
inline constexpr base::ErrorKind kAccountDoesNotExist{"acme: account does not exist"};
// A problem reply with a 4xx status other than 429: the CA refused what was asked, not a passing trouble.
inline constexpr base::ErrorKind kRefused{"acme: the CA refused the request"};
// The wait for the certificate ended with the order still processing at the CA: it may yet issue.
inline constexpr base::ErrorKind kStillProcessing{"acme: the CA is still processing the order"};
// An order placed earlier that can no longer give a certificate (invalid, expired, unknown to the CA).
inline constexpr base::ErrorKind kOrderUnusable{"acme: the order can no longer be used"};

using SleepFunc = std::function<void(std::chrono::milliseconds)>;

struct ClientOptions {
  std::string DirectoryURL;
  cfg::Outgoing Outgoing;                           // only CABundle is read here
  std::chrono::milliseconds RequestTimeout{30000};  // each HTTP request
  // From finalisation to the issued certificate: quick polls for the first QuickPolls (the CA's Retry-After
  // as it asks), then its Retry-After held between kSlowPollMin and kSlowPollMax until CertificateTimeout.
  std::chrono::seconds CertificateTimeout{300};
  std::chrono::seconds QuickPolls{30};
  std::chrono::seconds ValidationTimeout{300};      // from answering a challenge to its authorization's end
  std::string UserAgent = std::string("ssl-plugin-acme/") + base::kVersion;
  SleepFunc Sleep;  // empty: the real clock
};

struct Account {
  std::string URL;           // the account URL, used as "kid"
  base::OrderedJson Object;  // the account object as the CA returned it
};

// One challenge type's solver. The client presents every pending authorization's challenge first, then for
// each calls Wait before answering it, and finally CleanUp for every challenge it presented, whatever
// happened in between.
class Solver {
 public:
  virtual ~Solver() = default;
  virtual std::string Type() const = 0;  // "http-01" or "dns-01"
  // domain is the authorization's identifier value (a wildcard's base name).
  virtual base::Status Present(const std::string& domain, const std::string& token, const std::string& key_auth) = 0;
  virtual base::Status CleanUp(const std::string& domain, const std::string& token, const std::string& key_auth) = 0;
  // Blocks until the CA may be asked to validate: presented is when the last Present of the batch returned.
  virtual base::Status Wait(const std::string& domain, const std::string& key_auth,
                            std::chrono::steady_clock::time_point presented) = 0;
};

struct OrderRequest {
  std::vector<std::string> Identifiers;  // DNS names ("*." wildcards) or IP literals, as passed
  std::string Profile;                   // sent as "profile" when non-empty
  bool OmitCommonName = false;
  // The identifier of the certificate this order replaces (RFC 9773); sent only to a CA that offers
  // renewal information, and dropped for a second attempt when the CA refuses the order with it.
  std::string Replaces;
  base::KeyType KeyType = base::kDefaultKeyType;  // of the certificate key made for the order
};

// A finalised order the CA was still processing when we stopped waiting: enough to fetch its certificate later.
struct ProcessingOrder {
  std::string URL;            // the order's URL
  std::string PrivateKeyPEM;  // the key of the certificate request it was finalised with
};

struct IssuedCertificate {
  std::string ChainPEM;       // leaf first, then the CA's chain
  std::string PrivateKeyPEM;  // "RSA PRIVATE KEY" or "EC PRIVATE KEY", by the order's key type
  std::string URL;            // the certificate URL
};

// How one client spent its time; for measurements.
struct ClientStats {
  std::chrono::nanoseconds OwnWait{0};  // fixed waits and poll intervals we chose
  std::chrono::nanoseconds CAWait{0};   // waits the CA asked for (Retry-After)
  std::chrono::nanoseconds HTTP{0};     // time inside HTTP requests
  int Requests = 0;
  int BadNonceRetries = 0;
};

class Client {
 public:
  // Reads the directory; an unreachable CA or a directory without the needed resources fails here.
  static base::Result<std::unique_ptr<Client>> New(const ClientOptions& options, EVP_PKEY* account_key);

  // The account of this key (newAccount with onlyReturnExisting); identity kAccountDoesNotExist when none.
  base::Result<Account> LookupAccount();
  // newAccount with terms agreed, a "mailto:" contact unless email is empty and, when eab_kid is non-empty,
  // external account binding. An answer that the account exists already counts as success.
  base::Result<Account> Register(const std::string& email, const std::string& eab_kid = "",
                                 const std::string& eab_hmac = "");

  // One order from new order to the downloaded chain. Every challenge presented is cleaned up again,
  // whatever fails after it. When the wait for the certificate ends with the order still processing, the
  // error is kStillProcessing and, when processing is given, the order is written there.
  base::Result<IssuedCertificate> Obtain(const OrderRequest& request, Solver& solver,
                                         ProcessingOrder* processing = nullptr);
  // Polls an order this account finalised earlier and downloads its certificate once valid, waiting as
  // Obtain does. kStillProcessing when it is still processing; kOrderUnusable when it became anything but
  // valid, or the CA refuses to show it. Needs the account (LookupAccount or Register) first.
  base::Result<IssuedCertificate> Resume(const ProcessingOrder& order);

  // Asks the CA to revoke a certificate it issued (DER), with an RFC 5280 reason code (RFC 8555 7.6). Signed
  // with the account key, which needs the account (LookupAccount or Register) first; or, when cert_key is
  // given, with that key alone, its JWK in the header (the one way to revoke without the issuing account).
  // A CA that refuses (already revoked, not this account's, reason not accepted) gives kRefused.
  base::Status Revoke(std::string_view cert_der, int reason, EVP_PKEY* cert_key = nullptr);

  const ClientStats& Stats() const { return stats_; }

 private:
  struct Reply {
    net::HttpResponse http;
    base::OrderedJson json;  // the body when it is JSON, else null
  };
  struct Order {
    std::string url;            // its Location
    base::OrderedJson object;
  };
  struct Pending;
  class KeyTask;

  Client(const ClientOptions& options, EVP_PKEY* key);

  // The steps of Obtain, in order.
  // Posts newOrder, once more without "replaces" when the CA refuses it; a new order that is not invalid.
  base::Result<Order> NewOrder(const OrderRequest& request);
  // Fetches every authorization; the solver-type challenges of those still pending (valid ones skipped).
  base::Result<std::vector<Pending>> PendingChallenges(const base::OrderedJson& order, const Solver& solver);
  // Presents every challenge, answers them one by one until one fails, then cleans up all presented ones.
  base::Status Authorize(std::vector<Pending>& pending, Solver& solver);
  // Waits for the solver, answers the challenge and polls its authorization until it is valid.
  base::Status AnswerChallenge(const Pending& p, Solver& solver, std::chrono::steady_clock::time_point presented_at);
  // Polls the order until it is ready; an invalid order or one finalised already fails.
  base::Result<base::OrderedJson> WaitReady(const std::string& order_url);
  // Sends the certificate request and polls until the order is valid; the valid order.
  base::Result<base::OrderedJson> Finalize(const std::string& order_url, const base::OrderedJson& ready,
                                           const std::string& csr_der);
  // Polls a finalised order (last seen as order, the reply's Retry-After as after) until it is valid; the
  // valid order, kStillProcessing when the certificate wait ends first.
  base::Result<base::OrderedJson> WaitIssued(const std::string& order_url, base::OrderedJson order,
                                             std::chrono::milliseconds after);
  // Downloads the chain the valid order names.
  base::Result<IssuedCertificate> Download(const base::OrderedJson& valid, std::string private_key_pem);

  // Signed with the account key (its kid, or its JWK when use_jwk), or with signer and its JWK when given.
  base::Result<Reply> Post(const std::string& url, const std::string& payload, bool use_jwk,
                           const std::string& accept = "", EVP_PKEY* signer = nullptr);
  base::Result<std::string> Nonce();
  base::Result<net::HttpResponse> Send(const net::HttpRequest& request);
  bool WaitIfBusy(const net::HttpResponse& resp, int& busy);
  void Sleep(std::chrono::milliseconds d, bool ca_asked);
  base::Result<base::OrderedJson> PollUntil(const std::string& url, const std::vector<std::string>& done,
                                            std::chrono::steady_clock::time_point deadline, const char* what,
                                            std::chrono::milliseconds first_wait = std::chrono::milliseconds(0),
                                            std::chrono::steady_clock::time_point quick_until =
                                                std::chrono::steady_clock::time_point::max());
  std::string Resource(const char* name) const;

  ClientOptions options_;
  net::HttpClient http_;
  EVP_PKEY* key_;
  base::OrderedJson jwk_;
  std::string thumbprint_;
  base::OrderedJson directory_;
  std::string nonce_;
  std::string account_url_;
  ClientStats stats_;
};

// The wait a Retry-After header asks for (delta seconds or an HTTP date), or -1 when absent or unreadable.
std::chrono::milliseconds ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);
// Reached from outside only by tests.
namespace testing {
// The text of a problem document reply: "acme: error: <status> :: <type> :: <detail>" (plus subproblems).
base::Error ProblemError(long status, const base::OrderedJson& problem);
// The error of a refused reply: its problem document, or for a body that is not one (a proxy's HTML page)
// "acme: error: <status> :: non-JSON reply (<content type>) :: <the body's text, cleaned and cut short>".
base::Error ReplyError(const net::HttpResponse& resp);
// An IP identifier in the one form the CA and the certificate use (RFC 5952 for IPv6); names unchanged.
std::string CanonicalIdentifier(const std::string& id);
}  // namespace testing

}  // namespace acme
