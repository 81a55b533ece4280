#include "server/server.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>

#include "base/output_line.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "net/url.h"
#include "server/listener.h"

namespace server {

namespace {

constexpr char kBodyMalformed[] = "请求体格式错误";
constexpr char kMissingID[] = "缺少有效id";
constexpr char kCertNotFound[] = "证书配置不存在";
constexpr char kCrossSite[] = "拒绝跨站请求";
constexpr char kBusy[] = "服务繁忙，请稍后重试";
constexpr char kInternal[] = "服务内部错误";

std::string unknownHost(const std::string& host) {
  return "主机名 " + host + " 不在允许列表中，如需以此名称访问，请将其加入 APP_ALLOWED_HOSTS";
}

// The path as the request log shows it: control bytes, DEL and bytes that are not UTF-8 as \xNN, so a
// request is always one line and a decoded path cannot forge another or drive the terminal.
std::string logSafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    const size_t n = c < 0x20 || c == 0x7f ? 0 : base::DecodeRune(text, i, cp);
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string withNewline(std::string text) {
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return text;
}

// Content types of the console's files, by extension.
std::string contentTypeOf(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) return std::string(type);
  }
  return "application/octet-stream";
}

// The body of the two credential routes: "provider", "credentials" (kept as sent) and, when with_domain
// (the check), "domain"; nothing when the body is missing or not an object of that shape.
struct ProviderBody {
  std::string Provider, Domain;
  service::CredentialsInput Credentials;
};
std::optional<ProviderBody> providerBody(const std::string* text, bool with_domain) {
  if (!text) return std::nullopt;
  auto reader = base::JsonObjectReader::FirstOf(*text);
  if (!reader) return std::nullopt;
  auto provider = reader->String("provider");
  auto domain = with_domain ? reader->String("domain") : std::string();
  if (!provider || !domain) return std::nullopt;
  return ProviderBody{*provider, *domain, service::DecodeCredentials(reader->Find("credentials"))};
}

}  // namespace

struct Server::Ctx {
  const Request& req;
  Response& res;
  const RequestBody& body;

  bool method(const char* m) const { return req.Method == m; }

  // JSON reply: 200, the record's text with one line feed.
  void json(const std::string& encoded, int status = 200) {
    res.Status = status;
    res.Headers.Set("Cache-Control", "no-store");
    res.SetContent(withNewline(encoded), "application/json");
  }
  // An outer object with one member; its key order is trivially sorted, the record inside keeps its own.
  void reply(const char* key, base::OrderedJson value) {
    base::OrderedJson outer = base::OrderedJson::object();
    outer[key] = std::move(value);
    json(base::EncodeJSON(outer));
  }
  void ok() { json(base::EncodeJSON(base::Json{{"ok", true}})); }
  void error(int status, const std::string& message) { json(base::EncodeJSON(base::Json{{"error", message}}), status); }
  // A refused creation or renewal: 400 with the error and, for a failed issuance, what the owner can do.
  void failed(const base::Error& err, std::optional<base::OrderedJson> hint) {
    if (!hint) return error(400, err.text());
    base::OrderedJson j = base::OrderedJson::object();
    j["error"] = err.text();
    j["hint"] = std::move(*hint);
    json(base::EncodeJSON(j), 400);
  }
  void refuse() {
    res.Status = 405;
    res.Headers.Set("X-Content-Type-Options", "nosniff");
    res.SetContent("method not allowed\n", "text/plain; charset=utf-8");
  }
  // The body as read through the 64 KiB limit, or nothing when it was too long or cut short.
  const std::string* bodyText() const {
    if (body.TooLong || body.Failed) return nullptr;
    return &body.Data;
  }
  // "id": an optional sign and decimal digits that fit 64 bits.
  std::optional<int64_t> id() const {
    if (!req.HasParam("id")) return std::nullopt;
    return base::ParseInt64(req.Param("id"));
  }
};

ListenAddress ListenAddressOf(const cfg::Config& cfg) {
  ListenAddress a{cfg.ListenAddr, cfg.Port};
  if (a.Host.empty() || a.Host == "0.0.0.0") a.Host = "127.0.0.1";
  if (a.Port.empty()) a.Port = "8766";
  return a;
}

std::unique_ptr<Server> Server::New(const cfg::Config& cfg, service::Service& svc, std::span<const EmbeddedFile> web) {
  return std::unique_ptr<Server>(new Server(cfg, svc, web));
}

Server::Server(const cfg::Config& cfg, service::Service& svc, std::span<const EmbeddedFile> web)
    : cfg_(cfg), svc_(svc), hosts_(cfg, [&svc] { return svc.CertificateNames(); }) {
  for (const auto& f : web) {
    std::string path(1, '/');
    path.append(f.name);
    web_.emplace(std::move(path), f.data);
  }
  routes();
  ListenerLimits limits;  // 10 s header, 30 s idle, 64 KiB bodies
  listener_ = std::make_unique<Listener>(
      [this](const Request& req, Response& res, const RequestBody& body) { Handle(req, res, body); }, limits,
      [this](const Request& req) { return quick(req); },
      [](int status, Response& res) {
        RequestBody none;
        Ctx{Request{}, res, none}.error(status, status == 503 ? kBusy : status == 400 ? kBodyMalformed : kInternal);
      });
}

Server::~Server() = default;

void Server::routes() {
  mux_ = {
      {"/api/ping", &Server::ping},
      {"/api/v1/acme/providers", &Server::providers},
      {"/api/v1/acme/cas", &Server::cas},
      {"/api/v1/acme/providers/validate", &Server::validateProvider},
      {"/api/v1/acme/providers/check", &Server::checkProvider},
      {"/api/v1/acme/certificate", &Server::certificate},
      {"/api/v1/acme/certificate/renew", &Server::renew},
      {"/api/v1/acme/certificate/summary", &Server::summary},
      {"/api/v1/acme/certificate/revoke", &Server::revoke},
      {"/api/v1/acme/logs", &Server::logs},
      {"/api/v1/acme/notify", &Server::notifyTarget},
      {"/api/v1/acme/notify/test", &Server::notifyTest},
  };
}

base::Status Server::ListenAndServe() {
  ListenAddress a = ListenAddressOf(cfg_);
  base::WriteLine(STDOUT_FILENO, "[ssl] listening on " + a.Host + ":" + a.Port + "\n");
  if (auto st = listener_->Bind(a.Host, a.Port); !st) return st;
  return listener_->Serve();
}

void Server::Shutdown() { listener_->Close(); }

// The request log wraps the route table: method, path without the query, peer, time spent in the handler.
// A request for a name that is not the device's, or a browser's request made by another site's page, is
// refused before any route sees it, so no route, present or future, can be driven from a page the router's
// owner happens to visit.
void Server::Handle(const Request& req, Response& res, const RequestBody& body) {
  auto start = std::chrono::steady_clock::now();
  Ctx c{req, res, body};
  if (const std::string host = HostOnly(req.Headers.Get("Host")); !hosts_.Allows(host)) {
    c.error(403, unknownHost(host));
  } else if (CrossSite(req)) {
    c.error(403, kCrossSite);
  } else if (auto it = mux_.find(req.Path); it != mux_.end()) {
    (this->*(it->second))(c);
  } else {
    console(c);
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::string peer = req.RemoteAddr.find(':') != std::string::npos ? "[" + req.RemoteAddr + "]" : req.RemoteAddr;
  base::WriteLine(STDOUT_FILENO, "[" + req.Method + "] " + logSafe(req.Path) + " " + peer + ":" + std::to_string(req.RemotePort) + " " +
              base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)) + "\n");
}

// Served on the connection thread: answers from memory, and reads of the database (single short statements).
// Everything that can reach the network or wait for an issuance runs on a worker thread.
bool Server::quick(const Request& req) const {
  auto it = mux_.find(req.Path);
  if (it == mux_.end()) return true;  // console files
  if (it->second == &Server::ping || it->second == &Server::providers || it->second == &Server::cas) return true;
  return req.Method == "GET" &&
         (it->second == &Server::certificate || it->second == &Server::logs || it->second == &Server::summary);
}

// Browsers say where a request comes from: Sec-Fetch-Site when they know it, else at least Origin on
// anything but a plain navigation. curl and scripts send neither and are not affected. "same-site" is no
// pass: every other host under the owner's domain (a dynamic-DNS neighbour) is same-site, so its Origin is
// compared like any other. Ports are ignored so the router's own admin page, on another port of the same
// host, keeps working.
bool CrossSite(const Request& req) {
  if (req.Headers.Has("Sec-Fetch-Site")) {
    const std::string site = base::TrimSpace(req.Headers.Get("Sec-Fetch-Site"));
    if (base::EqualFoldASCII(site, "cross-site")) return true;
    if (base::EqualFoldASCII(site, "same-origin") || base::EqualFoldASCII(site, "none")) return false;
  }
  if (!req.Headers.Has("Origin")) return false;
  // "null" and other opaque origins have no host, and count as another site.
  const std::string from = HostOnly(net::HostOf(base::TrimSpace(req.Headers.Get("Origin"))));
  if (from.empty()) return true;
  if (from == HostOnly(req.Headers.Get("Host"))) return false;
  std::string forwarded = req.Headers.Get("X-Forwarded-Host");
  if (!forwarded.empty() && from == HostOnly(std::string_view(forwarded).substr(0, forwarded.find(',')))) return false;
  return true;
}

void Server::ping(Ctx& c) { c.json(base::EncodeJSON(base::Json{{"ok", true}, {"time", base::UnixNow()}})); }

void Server::providers(Ctx& c) {
  if (!c.method("GET")) return c.refuse();
  c.reply("providers", svc_.ProvidersJSON());
}

void Server::cas(Ctx& c) {
  if (!c.method("GET")) return c.refuse();
  c.reply("cas", svc_.CAsJSON());
}

void Server::validateProvider(Ctx& c) {
  if (!c.method("POST")) return c.refuse();
  auto in = providerBody(c.bodyText(), false);
  if (!in) return c.error(400, kBodyMalformed);
  if (auto st = svc_.ValidateCredentials(in->Provider, in->Credentials); !st) return c.error(400, st.error().text());
  c.ok();
}

// The credentials tried at the DNS host: {"ok":true,"zone":...}, or the failure with its reason word.
void Server::checkProvider(Ctx& c) {
  if (!c.method("POST")) return c.refuse();
  auto in = providerBody(c.bodyText(), true);
  if (!in) return c.error(400, kBodyMalformed);
  auto zone = svc_.CheckCredentials(in->Provider, in->Credentials, in->Domain);
  if (zone) return c.json(base::EncodeJSON(base::Json{{"ok", true}, {"zone", *zone}}));
  if (base::Is(zone.error(), service::kCheckBusy)) return c.error(503, kBusy);
  const acme::CheckClass* cls = acme::CheckClassNamed(zone.error());
  if (!cls) return c.error(400, zone.error().text());
  c.json(base::EncodeJSON(base::Json{{"error", zone.error().text()}, {"reason", cls->Reason}}), 400);
}

void Server::certificate(Ctx& c) {
  if (c.method("GET")) {
    auto list = svc_.List();
    if (!list) return c.error(500, list.error().text());
    base::OrderedJson arr = base::OrderedJson::array();
    for (const auto& cert : *list) arr.push_back(service::ToJSON(cert));
    return c.reply("certificates", std::move(arr));
  }
  if (c.method("POST") || c.method("PUT")) {
    const std::string* text = c.bodyText();
    if (!text) return c.error(400, kBodyMalformed);
    auto in = service::DecodeCertInput(*text);
    if (!in) return c.error(400, kBodyMalformed);
    if (c.method("POST")) {
      auto cert = svc_.Add(std::move(*in));
      if (!cert) return c.failed(cert.error(), svc_.IssuanceHint(cert.error()));
      return c.reply("certificate", service::ToJSON(*cert));
    }
    // The device holds one configuration; the request names none.
    auto list = svc_.List();
    if (!list || list->size() != 1) return c.error(404, kCertNotFound);
    auto cert = svc_.UpdateCertificate(list->front().ID, std::move(*in));
    if (!cert) return c.error(400, cert.error().text());
    return c.reply("certificate", service::ToJSON(*cert));
  }
  if (c.method("DELETE")) {
    auto id = c.id();
    if (!id) return c.error(400, kMissingID);
    // Revoking first: a CA that refuses leaves the configuration as it was.
    if (c.req.Param("revoke") == "1") {
      if (auto st = svc_.RevokeAndDelete(*id); !st) return c.error(400, st.error().text());
      return c.ok();
    }
    if (auto st = svc_.Delete(*id); !st) return c.error(500, st.error().text());
    return c.ok();
  }
  c.refuse();
}

void Server::renew(Ctx& c) {
  if (!c.method("POST")) return c.refuse();
  auto id = c.id();
  if (!id) return c.error(400, kMissingID);
  // The whole order and installation run inside the request; the reply waits for them. A request that
  // waited behind another issuance and whose client has gone places no order.
  auto cert = svc_.Issue(*id, c.req.ClientWaiting);
  if (!cert) return c.failed(cert.error(), svc_.IssuanceHint(cert.error()));
  c.reply("certificate", service::ToJSON(*cert));
}

// The console's card: read-only, from files, the database and memory.
void Server::summary(Ctx& c) {
  if (!c.method("GET")) return c.refuse();
  auto sum = svc_.Summary();
  if (!sum) return c.error(500, sum.error().text());
  c.reply("summary", std::move(*sum));
}

void Server::revoke(Ctx& c) {
  if (!c.method("POST")) return c.refuse();
  auto id = c.id();
  if (!id) return c.error(400, kMissingID);
  const std::string* text = c.bodyText();
  if (!text) return c.error(400, kBodyMalformed);
  auto body = base::JsonObjectReader::FirstOf(*text);
  if (!body) return c.error(400, kBodyMalformed);
  auto reason = body->String("reason");
  if (!reason) return c.error(400, kBodyMalformed);
  // Like a renewal, the replacement's order and installation run inside the request.
  auto cert = svc_.RevokeAndReplace(*id, *reason);
  // A replacement that failed answers as a failed renewal, its hint included.
  if (!cert) return c.failed(cert.error(), svc_.IssuanceHint(cert.error()));
  c.reply("certificate", service::ToJSON(*cert));
}

void Server::logs(Ctx& c) {
  if (!c.method("GET")) return c.refuse();
  // Text that is not a number counts as 0, which the store turns into its default.
  int64_t limit = base::ParseInt64(c.req.Param("limit")).value_or(0);
  auto rows = svc_.Logs(limit);
  if (!rows) return c.error(500, rows.error().text());
  if (rows->empty()) return c.reply("logs", nullptr);
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& row : *rows) arr.push_back(service::ToJSON(row));
  c.reply("logs", std::move(arr));
}

// The owner's notification target: read (secrets only as "set"), replace, clear.
void Server::notifyTarget(Ctx& c) {
  if (c.method("GET")) {
    auto shown = svc_.NotifyTarget();
    if (!shown) return c.error(500, shown.error().text());
    return c.reply("target", std::move(*shown));
  }
  if (c.method("PUT")) {
    const std::string* text = c.bodyText();
    if (!text) return c.error(400, kBodyMalformed);
    auto in = service::DecodeNotifyTarget(*text);
    if (!in) return c.error(400, kBodyMalformed);
    auto shown = svc_.SetNotifyTarget(std::move(*in));
    if (!shown) return c.error(400, shown.error().text());
    return c.reply("target", std::move(*shown));
  }
  if (c.method("DELETE")) {
    if (auto st = svc_.ClearNotifyTarget(); !st) return c.error(500, st.error().text());
    return c.ok();
  }
  c.refuse();
}

// A test message now; the reply carries the target's own answer, or the reason nothing reached it.
void Server::notifyTest(Ctx& c) {
  if (!c.method("POST")) return c.refuse();
  auto answer = svc_.TestNotifyTarget();
  if (!answer) return c.error(400, answer.error().text());
  c.json(base::EncodeJSON(*answer));
}

// Console files: never cached, so a new build of the program shows its own console at once.
void Server::console(Ctx& c) {
  c.res.Headers.Set("Cache-Control", "no-store, no-cache, must-revalidate");
  c.res.Headers.Set("Pragma", "no-cache");
  if (c.req.Path == "/index.html") {
    c.res.Status = 301;
    c.res.Headers.Set("Location", "/");
    return;
  }
  std::string path = c.req.Path == "/" ? "/index.html" : c.req.Path;
  auto it = web_.find(path);
  if (it == web_.end()) {
    c.res.Status = 404;
    c.res.Headers.Set("X-Content-Type-Options", "nosniff");
    c.res.SetContent("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  c.res.Status = 200;
  c.res.SetContent(std::string(it->second), contentTypeOf(path));
}

}  // namespace server
