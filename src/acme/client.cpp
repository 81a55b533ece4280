#include "acme/client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>

#include <openssl/crypto.h>

#include "acme/cert.h"
#include "base/base64.h"
#include "base/scrub.h"
#include "base/text.h"
#include "base/time.h"

namespace acme {

using testing::CanonicalIdentifier;
using testing::ProblemError;
using testing::ReplyError;

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kMaxBadNonceRetries = 20;      // a CA that rejects half the nonces still gets through
constexpr int kMaxBusyRetries = 3;           // 429/503 answers we wait out
constexpr milliseconds kMaxBusyWait{60000};  // a longer Retry-After is a real rate limit: give up
constexpr milliseconds kFirstPoll{20};
constexpr milliseconds kMaxPoll{2000};
// After the quick polls, a slow CA's Retry-After is held to this range: a few seconds at least so a CA
// answering "1" does not have us polling for minutes, a minute at most so a valid order is seen soon.
constexpr milliseconds kSlowPollMin{5000};
constexpr milliseconds kSlowPollMax{60000};
constexpr milliseconds kSlowPollDefault{10000};  // a slow CA that names no time

constexpr char kBadNonce[] = "urn:ietf:params:acme:error:badNonce";
constexpr char kNoAccount[] = "urn:ietf:params:acme:error:accountDoesNotExist";

base::OrderedJson ParseBody(const net::HttpResponse& resp) {
  auto parsed = base::ParseJSON(resp.Body);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

base::Error AuthorizationError(const std::string& domain, const base::OrderedJson& authz) {
  // The failed challenge carries the CA's reason.
  if (authz.contains("challenges") && authz["challenges"].is_array()) {
    for (const auto& ch : authz["challenges"]) {
      if (ch.is_object() && ch.contains("error") && ch["error"].is_object()) {
        return base::Wrap("acme: authorization for " + domain + " failed", ProblemError(0, ch["error"]));
      }
    }
  }
  return base::Error("acme: authorization for " + domain + " is " + base::StringMember(authz, "status"));
}

}  // namespace

std::chrono::milliseconds ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  std::string v = base::TrimSpace(value);
  if (v.empty()) return milliseconds(-1);
  if (auto secs = base::ParseInt64(v)) {
    if (*secs < 0) return milliseconds(-1);
    return milliseconds(std::min<int64_t>(*secs, 86400LL * 365) * 1000);
  }
  std::tm tm{};
  const char* end = strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return milliseconds(-1);
  // A far-future date would overflow the clock's nanoseconds: compare in seconds and clamp like the number form.
  const int64_t at = timegm(&tm);
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (at - now_s > 86400LL * 365) return milliseconds(86400LL * 365 * 1000);
  auto at_tp = std::chrono::system_clock::from_time_t(static_cast<time_t>(at));
  if (at_tp <= now) return milliseconds(0);
  return std::chrono::duration_cast<milliseconds>(at_tp - now);
}

namespace testing {

base::Error ProblemError(long status, const base::OrderedJson& problem) {
  // A problem embedded in an order or a challenge carries its own status.
  if (status == 0 && problem.is_object() && problem.contains("status") && problem["status"].is_number_integer())
    status = problem["status"].get<long>();
  std::string text = "acme: error: " + std::to_string(status) + " :: " + base::StringMember(problem, "type") +
                     " :: " + base::Clip(base::Scrub(base::StringMember(problem, "detail")));
  if (problem.is_object() && problem.contains("subproblems") && problem["subproblems"].is_array()) {
    for (const auto& sub : problem["subproblems"]) {
      std::string id = sub.contains("identifier") ? base::StringMember(sub["identifier"], "value") : "";
      text += ", " + id + ": " + base::StringMember(sub, "type") + " :: " +
              base::Clip(base::Scrub(base::StringMember(sub, "detail")));
    }
  }
  bool missing = base::StringMember(problem, "type") == kNoAccount;
  bool refused = status >= 400 && status < 500 && status != 429;
  return base::Error(text, missing ? &kAccountDoesNotExist : refused ? &kRefused : nullptr);
}

}  // namespace testing

namespace {

std::string BodySnippet(std::string_view body) {
  // An HTML page from a proxy or a captive portal: keep its words, not its markup, and only a line of them.
  constexpr size_t kMax = 160;
  std::string text;
  bool in_tag = false, space = true;
  for (size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '<') {
      in_tag = true;
      continue;
    }
    if (in_tag) {
      if (c == '>') {
        in_tag = false;
        if (!space) text.push_back(' ');
        space = true;
      }
      continue;
    }
    if (c == '&') {
      static const std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&nbsp;", ' '}};
      for (const auto& [name, ch] : kEntities) {
        if (body.substr(i, name.size()) == name) {
          c = static_cast<unsigned char>(ch);
          i += name.size() - 1;
          break;
        }
      }
    }
    if (c < 0x20 || c == 0x7f || c == ' ') {
      if (!space) text.push_back(' ');
      space = true;
      continue;
    }
    text.push_back(static_cast<char>(c));
    space = false;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return base::Clip(base::Scrub(text), kMax, "...");
}

}  // namespace

namespace testing {

base::Error ReplyError(const net::HttpResponse& resp) {
  auto parsed = base::ParseJSON(resp.Body);
  if (parsed && parsed->is_object()) return ProblemError(resp.Status, *parsed);
  std::string snippet = BodySnippet(resp.Body);
  std::string type = resp.Header("Content-Type");
  return base::Error("acme: error: " + std::to_string(resp.Status) + " :: non-JSON reply" +
                     (type.empty() ? std::string() : " (" + BodySnippet(type) + ")") + " :: " +
                     (snippet.empty() ? std::string("empty body") : snippet));
}

std::string CanonicalIdentifier(const std::string& id) {
  if (!base::IsIPAddress(id)) return id;
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN] = {};
  int family = inet_pton(AF_INET, id.c_str(), buf) == 1 ? AF_INET : AF_INET6;
  if (family == AF_INET6 && inet_pton(AF_INET6, id.c_str(), buf) != 1) return id;
  // glibc writes IPv6 as RFC 5952 asks: lower case, no leading zeros, the longest run of two or more zero
  // groups (the first of equals) shortened to "::".
  if (inet_ntop(family, buf, out, sizeof out) == nullptr) return id;
  return out;
}

}  // namespace testing

Client::Client(const ClientOptions& options, EVP_PKEY* key) : options_(options), http_(options.Outgoing), key_(key) {}

base::Result<std::unique_ptr<Client>> Client::New(const ClientOptions& options, EVP_PKEY* account_key) {
  std::unique_ptr<Client> client(new Client(options, account_key));
  auto jwk = PublicJWK(account_key);
  if (!jwk) return base::Fail(jwk.error());
  client->jwk_ = std::move(*jwk);
  client->thumbprint_ = JWKThumbprint(client->jwk_);

  net::HttpRequest req;
  req.Method = "GET";
  req.URL = options.DirectoryURL;
  auto resp = client->Send(req);
  for (int busy = 0; resp && client->WaitIfBusy(*resp, busy);) resp = client->Send(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->Status >= 400) {
    return base::FailWrap("get directory at '" + options.DirectoryURL + "'", ReplyError(*resp));
  }
  base::OrderedJson dir = ParseBody(*resp);
  if (!dir.is_object()) return base::Fail("get directory at '" + options.DirectoryURL + "': not a JSON object");
  client->directory_ = std::move(dir);
  for (const char* name : {"newNonce", "newAccount", "newOrder"}) {
    if (client->Resource(name).empty())
      return base::Fail("get directory at '" + options.DirectoryURL + "': missing " + name + " URL");
  }
  return client;
}

std::string Client::Resource(const char* name) const { return base::StringMember(directory_, name); }

void Client::Sleep(milliseconds d, bool ca_asked) {
  if (d <= milliseconds(0)) return;
  auto start = Clock::now();
  if (options_.Sleep) {
    options_.Sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
  (ca_asked ? stats_.CAWait : stats_.OwnWait) += Clock::now() - start;
}

base::Result<net::HttpResponse> Client::Send(const net::HttpRequest& request) {
  net::HttpRequest req = request;
  req.Timeout = options_.RequestTimeout;
  req.Headers.emplace_back("User-Agent", options_.UserAgent);
  auto start = Clock::now();
  auto resp = http_.Do(req);
  stats_.HTTP += Clock::now() - start;
  ++stats_.Requests;
  if (!resp) return resp;
  std::string nonce = resp->Header("Replay-Nonce");
  if (!nonce.empty()) nonce_ = nonce;
  return resp;
}

bool Client::WaitIfBusy(const net::HttpResponse& resp, int& busy) {
  // A CA that is busy or limiting says when to come back; a short wait is honoured, a long one is a failure.
  if ((resp.Status != 429 && resp.Status != 503) || busy >= kMaxBusyRetries) return false;
  milliseconds wait = ParseRetryAfter(resp.Header("Retry-After"), base::WallNow());
  if (wait < milliseconds(0) || wait > kMaxBusyWait) return false;
  ++busy;
  Sleep(wait, true);
  return true;
}

base::Result<std::string> Client::Nonce() {
  if (!nonce_.empty()) return std::exchange(nonce_, std::string());
  net::HttpRequest req;
  req.Method = "HEAD";
  req.URL = Resource("newNonce");
  auto resp = Send(req);
  if (!resp) return base::Fail(resp.error());
  if (nonce_.empty()) {
    return base::Fail("acme: could not get a nonce from " + req.URL + ": status " + std::to_string(resp->Status));
  }
  return std::exchange(nonce_, std::string());
}

base::Result<Client::Reply> Client::Post(const std::string& url, const std::string& payload, bool use_jwk,
                                         const std::string& accept, EVP_PKEY* signer) {
  base::OrderedJson signer_jwk;
  if (signer) {
    auto jwk = PublicJWK(signer);
    if (!jwk) return base::Fail(jwk.error());
    signer_jwk = std::move(*jwk);
  }
  int busy = 0;
  for (int attempt = 0;; ++attempt) {
    auto nonce = Nonce();
    if (!nonce) return base::Fail(nonce.error());
    auto body = signer ? SignJWS(signer, signer_jwk, "", *nonce, url, payload)
                       : SignJWS(key_, jwk_, use_jwk ? std::string() : account_url_, *nonce, url, payload);
    if (!body) return base::Fail(body.error());
    net::HttpRequest req;
    req.Method = "POST";
    req.URL = url;
    req.Body = std::move(*body);
    req.Headers.emplace_back("Content-Type", "application/jose+json");
    if (!accept.empty()) req.Headers.emplace_back("Accept", accept);
    // A POST-as-GET (polls, downloads) reads only; any other may create or change something at the CA.
    req.Repeatable = payload.empty();
    auto resp = Send(req);
    if (!resp) return base::Fail(resp.error());
    Reply reply{std::move(*resp), nullptr};
    reply.json = ParseBody(reply.http);
    if (reply.http.Status >= 400) {
      // A rejected nonce is answered with a fresh one (kept by Send): sign again with it.
      if (base::StringMember(reply.json, "type") == kBadNonce && attempt < kMaxBadNonceRetries) {
        ++stats_.BadNonceRetries;
        continue;
      }
      // Signed again with a fresh nonce: the rejected request's nonce may count as used.
      if (WaitIfBusy(reply.http, busy)) continue;
      return base::Fail(ReplyError(reply.http));
    }
    return reply;
  }
}

base::Status Client::Revoke(std::string_view cert_der, int reason, EVP_PKEY* cert_key) {
  const std::string url = Resource("revokeCert");
  if (url.empty()) return base::Fail("acme: the CA's directory offers no revokeCert URL");
  base::OrderedJson payload = base::OrderedJson::object();
  payload["certificate"] = base::Base64URLEncode(cert_der);
  payload["reason"] = reason;
  auto reply = Post(url, base::EncodeJSON(payload), false, "", cert_key);
  if (!reply) return base::Fail(reply.error());
  return {};
}

base::Result<Account> Client::LookupAccount() {
  base::OrderedJson payload = base::OrderedJson::object();
  payload["onlyReturnExisting"] = true;
  auto reply = Post(Resource("newAccount"), base::EncodeJSON(payload), true);
  if (!reply) return base::Fail(reply.error());
  Account account{reply->http.Header("Location"), std::move(reply->json)};
  if (account.URL.empty()) return base::Fail("acme: the account lookup answered without a Location");
  account_url_ = account.URL;
  return account;
}

base::Result<Account> Client::Register(const std::string& email, const std::string& eab_kid,
                                       const std::string& eab_hmac) {
  base::OrderedJson payload = base::OrderedJson::object();
  payload["termsOfServiceAgreed"] = true;
  if (!email.empty()) payload["contact"] = base::OrderedJson::array({"mailto:" + email});
  if (!eab_kid.empty()) {
    auto eab = ExternalAccountBinding(jwk_, eab_kid, eab_hmac, Resource("newAccount"));
    if (!eab) return base::Fail(eab.error());
    payload["externalAccountBinding"] = std::move(*eab);
  }
  auto reply = Post(Resource("newAccount"), base::EncodeJSON(payload), true);
  if (!reply) return base::Fail(reply.error());
  Account account{reply->http.Header("Location"), std::move(reply->json)};
  if (account.URL.empty()) return base::Fail("acme: the registration answered without a Location");
  account_url_ = account.URL;
  return account;
}

base::Result<base::OrderedJson> Client::PollUntil(const std::string& url, const std::vector<std::string>& done,
                                                  Clock::time_point deadline, const char* what,
                                                  milliseconds first_wait, Clock::time_point quick_until) {
  milliseconds interval = kFirstPoll;
  if (first_wait > milliseconds(0)) {
    Sleep(std::min(first_wait, std::chrono::duration_cast<milliseconds>(deadline - Clock::now())), true);
  }
  while (true) {
    auto reply = Post(url, "", false);
    if (!reply) return base::Fail(reply.error());
    std::string status = base::StringMember(reply->json, "status");
    if (std::find(done.begin(), done.end(), status) != done.end()) return std::move(reply->json);
    auto now = Clock::now();
    if (now >= deadline) {
      return base::Fail(base::Error(std::string("acme: time limit exceeded waiting for ") + what + " (status " +
                                        status + ")",
                                    &base::kTimedOut));
    }
    milliseconds wait = interval;
    bool ca_asked = false;
    milliseconds retry_after = ParseRetryAfter(reply->http.Header("Retry-After"), base::WallNow());
    if (retry_after >= milliseconds(0)) {
      wait = retry_after;
      ca_asked = true;
    }
    if (now >= quick_until) {
      wait = std::clamp(ca_asked ? wait : kSlowPollDefault, kSlowPollMin, kSlowPollMax);
    }
    wait = std::min(wait, std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1));
    Sleep(wait, ca_asked);
    interval = std::min(interval * 2, kMaxPoll);
  }
}

// One pending authorization's challenge of the solver's type, and whether the solver has published it.
struct Client::Pending {
  std::string authz_url;
  std::string domain;
  std::string challenge_url;
  std::string token;
  std::string key_auth;
  bool presented = false;
};

// The certificate key and request (the costliest step of ours: an RSA key takes a quarter second or more on
// a router), made on a thread the order owns from the moment the CA accepted the order, so that it costs
// nothing while we fetch authorizations and wait for validation. Joined before finalisation and, by its
// destructor, on every other way out of the order; the key left in it is cleansed then. When no thread can
// be started the key is made on the order's own thread when it is needed.
class Client::KeyTask {
 public:
  explicit KeyTask(const OrderRequest& order)
      : identifiers_(order.Identifiers), omit_common_name_(order.OmitCommonName), key_type_(order.KeyType) {
    try {
      thread_ = std::thread([this] { make(); });
    } catch (const std::system_error&) {
    }
  }
  ~KeyTask() {
    join();
    if (made_ && *made_) OPENSSL_cleanse((*made_)->PrivateKeyPEM.data(), (*made_)->PrivateKeyPEM.size());
  }
  KeyTask(const KeyTask&) = delete;
  KeyTask& operator=(const KeyTask&) = delete;

  // The key and request; waits for the thread when it is still making them.
  base::Result<CertificateRequest>& Get() {
    join();
    if (!made_) make();
    return *made_;
  }

 private:
  void make() { made_ = MakeCertificateRequest(identifiers_, omit_common_name_, key_type_); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  const std::vector<std::string> identifiers_;
  const bool omit_common_name_;
  const base::KeyType key_type_;
  std::optional<base::Result<CertificateRequest>> made_;
  std::thread thread_;  // last: started once everything it reads is in place
};

base::Result<IssuedCertificate> Client::Obtain(const OrderRequest& request, Solver& solver,
                                               ProcessingOrder* processing) {
  auto order = NewOrder(request);
  if (!order) return base::Fail(order.error());
  KeyTask csr(request);
  auto pending = PendingChallenges(order->object, solver);
  if (!pending) return base::Fail(pending.error());
  if (auto solved = Authorize(*pending, solver); !solved) return base::Fail(solved.error());
  auto& made = csr.Get();
  if (!made) return base::Fail(made.error());
  auto ready = WaitReady(order->url);
  if (!ready) return base::Fail(ready.error());
  auto valid = Finalize(order->url, *ready, made->DER);
  if (!valid) {
    if (processing != nullptr && base::Is(valid.error(), kStillProcessing)) {
      *processing = ProcessingOrder{order->url, made->PrivateKeyPEM};
    }
    return base::Fail(valid.error());
  }
  return Download(*valid, std::move(made->PrivateKeyPEM));
}

base::Result<IssuedCertificate> Client::Resume(const ProcessingOrder& order) {
  auto reply = Post(order.URL, "", false);
  if (!reply) {
    if (base::Is(reply.error(), kRefused)) return base::Fail(base::Error(reply.error().text(), &kOrderUnusable));
    return base::Fail(reply.error());
  }
  const std::string status = base::StringMember(reply->json, "status");
  if (status != "valid" && status != "processing") {
    return base::Fail(base::Error("acme: the order is " + status, &kOrderUnusable));
  }
  milliseconds after = ParseRetryAfter(reply->http.Header("Retry-After"), base::WallNow());
  auto valid = WaitIssued(order.URL, std::move(reply->json), after);
  if (!valid && base::Is(valid.error(), kRefused)) {
    return base::Fail(base::Error(valid.error().text(), &kOrderUnusable));
  }
  if (!valid) return base::Fail(valid.error());
  return Download(*valid, order.PrivateKeyPEM);
}

base::Result<Client::Order> Client::NewOrder(const OrderRequest& request) {
  base::OrderedJson ids = base::OrderedJson::array();
  for (const auto& id : request.Identifiers) {
    base::OrderedJson entry = base::OrderedJson::object();
    entry["type"] = base::IsIPAddress(id) ? "ip" : "dns";
    entry["value"] = CanonicalIdentifier(id);
    ids.push_back(std::move(entry));
  }
  base::OrderedJson payload = base::OrderedJson::object();
  payload["identifiers"] = std::move(ids);
  if (!request.Profile.empty()) payload["profile"] = request.Profile;
  const bool replaces = !request.Replaces.empty() && !Resource("renewalInfo").empty();
  if (replaces) payload["replaces"] = request.Replaces;
  auto created = Post(Resource("newOrder"), base::EncodeJSON(payload), false);
  if (!created && replaces && base::Is(created.error(), kRefused)) {
    // The hint is ours to drop (already replaced, or unknown to the CA); the certificate is still needed.
    payload.erase("replaces");
    created = Post(Resource("newOrder"), base::EncodeJSON(payload), false);
  }
  if (!created) return base::Fail(created.error());
  Order order{created->http.Header("Location"), std::move(created->json)};
  if (order.url.empty() || !order.object.is_object()) {
    return base::Fail("acme: the new order answered without a Location");
  }
  if (base::StringMember(order.object, "status") == "invalid") return base::Fail("acme: the new order is invalid");
  return order;
}

base::Result<std::vector<Client::Pending>> Client::PendingChallenges(const base::OrderedJson& order,
                                                                     const Solver& solver) {
  std::vector<Pending> pending;
  if (!order.contains("authorizations") || !order["authorizations"].is_array()) return pending;
  for (const auto& a : order["authorizations"]) {
    if (!a.is_string()) continue;
    auto authz = Post(a.get<std::string>(), "", false);
    if (!authz) return base::Fail(authz.error());
    const auto& body = authz->json;
    std::string status = base::StringMember(body, "status");
    std::string domain = body.contains("identifier") ? base::StringMember(body["identifier"], "value") : "";
    if (status == "valid") continue;  // an authorization the account already holds
    if (status != "pending") return base::Fail(AuthorizationError(domain, body));
    Pending p{a.get<std::string>(), domain, "", "", "", false};
    if (body.contains("challenges") && body["challenges"].is_array()) {
      for (const auto& ch : body["challenges"]) {
        if (base::StringMember(ch, "type") == solver.Type()) {
          p.challenge_url = base::StringMember(ch, "url");
          p.token = base::StringMember(ch, "token");
          break;
        }
      }
    }
    if (p.challenge_url.empty() || p.token.empty())
      return base::Fail("acme: the CA offers no " + solver.Type() + " challenge for " + domain);
    p.key_auth = KeyAuthorization(p.token, thumbprint_);
    pending.push_back(std::move(p));
  }
  return pending;
}

base::Status Client::Authorize(std::vector<Pending>& pending, Solver& solver) {
  base::Status solved;
  for (auto& p : pending) {
    solved = solver.Present(p.domain, p.token, p.key_auth);
    if (!solved) break;
    p.presented = true;
  }
  const auto presented_at = Clock::now();
  for (auto& p : pending) {
    if (!solved) break;
    solved = AnswerChallenge(p, solver, presented_at);
  }
  for (auto& p : pending) {
    // A failed clean-up must not hide the order's outcome; the record or file is left for the next run.
    if (p.presented) (void)solver.CleanUp(p.domain, p.token, p.key_auth);
  }
  return solved;
}

base::Status Client::AnswerChallenge(const Pending& p, Solver& solver, Clock::time_point presented_at) {
  if (auto st = solver.Wait(p.domain, p.key_auth, presented_at); !st) return st;
  auto answered = Post(p.challenge_url, "{}", false);
  if (!answered) return base::Fail(answered.error());
  auto authz = PollUntil(p.authz_url, {"valid", "invalid", "deactivated", "expired", "revoked"},
                         Clock::now() + options_.ValidationTimeout, "the authorization");
  if (!authz) return base::Fail(authz.error());
  if (base::StringMember(*authz, "status") != "valid") return base::Fail(AuthorizationError(p.domain, *authz));
  return {};
}

base::Result<base::OrderedJson> Client::WaitReady(const std::string& order_url) {
  auto ready = PollUntil(order_url, {"ready", "valid", "invalid"}, Clock::now() + options_.ValidationTimeout,
                         "the order to become ready");
  if (!ready) return base::Fail(ready.error());
  if (base::StringMember(*ready, "status") == "invalid") {
    if (ready->contains("error")) return base::Fail(ProblemError(0, (*ready)["error"]));
    return base::Fail("acme: the order became invalid");
  }
  if (base::StringMember(*ready, "status") == "valid") {
    // Finalised by someone else with another key: its certificate would not match our key.
    return base::Fail("acme: the order was finalised before our request");
  }
  return ready;
}

base::Result<base::OrderedJson> Client::Finalize(const std::string& order_url, const base::OrderedJson& ready,
                                                 const std::string& csr_der) {
  base::OrderedJson fin = base::OrderedJson::object();
  fin["csr"] = base::Base64URLEncode(csr_der);
  auto finalized = Post(base::StringMember(ready, "finalize"), base::EncodeJSON(fin), false);
  if (!finalized) return base::Fail(finalized.error());
  // A CA still processing the request may say when to look again.
  milliseconds after = ParseRetryAfter(finalized->http.Header("Retry-After"), base::WallNow());
  return WaitIssued(order_url, std::move(finalized->json), after);
}

base::Result<base::OrderedJson> Client::WaitIssued(const std::string& order_url, base::OrderedJson order,
                                                   milliseconds after) {
  if (base::StringMember(order, "status") != "valid") {
    const auto start = Clock::now();
    auto issued = PollUntil(order_url, {"valid", "invalid"}, start + options_.CertificateTimeout, "the certificate",
                            after, start + options_.QuickPolls);
    if (!issued && base::Is(issued.error(), base::kTimedOut)) {
      return base::Fail(base::Error(issued.error().text(), &kStillProcessing));
    }
    if (!issued) return base::Fail(issued.error());
    order = std::move(*issued);
  }
  if (base::StringMember(order, "status") != "valid") {
    base::Error failed = order.contains("error")
                             ? ProblemError(0, order["error"])
                             : base::Error("acme: the order became " + base::StringMember(order, "status"));
    return base::Fail(base::Error(failed.text(), &kOrderUnusable));
  }
  return order;
}

base::Result<IssuedCertificate> Client::Download(const base::OrderedJson& valid, std::string private_key_pem) {
  std::string cert_url = base::StringMember(valid, "certificate");
  if (cert_url.empty()) return base::Fail("acme: the valid order names no certificate");
  auto cert = Post(cert_url, "", false, "application/pem-certificate-chain");
  if (!cert) return base::Fail(cert.error());
  IssuedCertificate out;
  out.ChainPEM = std::move(cert->http.Body);
  out.PrivateKeyPEM = std::move(private_key_pem);
  out.URL = cert_url;
  return out;
}

}  // namespace acme
