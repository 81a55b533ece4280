#include "acme/providers/httpreq.h"

#include "acme/providers/vendors.h"

#include <cctype>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/scrub.h"
#include "base/text.h"
#include "net/dns.h"
#include "net/http_client.h"

namespace acme {
namespace {

// A URL reference split into its parts, checked the way a strict URL parser checks one.
struct ParsedURL {
  std::string scheme;
  bool has_authority = false;
  std::string authority;
  std::string path;  // escaped form, as written
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  std::string String() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (has_authority) out += "//" + authority;
    if (has_authority && !path.empty() && path.front() != '/') out += "/";
    out += path;
    if (has_query) out += "?" + query;
    if (has_fragment) out += "#" + fragment;
    return out;
  }
};

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

bool ParseURL(std::string_view raw, ParsedURL& u) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  std::string_view rest = raw;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(h + 1));
    if (!ValidEscapes(u.fragment)) return false;
    rest = rest.substr(0, h);
  }
  // Scheme: letters first, then letters, digits, "+", "-", "." up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing protocol scheme
      u.scheme = base::ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    u.has_authority = true;
    u.authority = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = u.authority;
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    if (!ValidEscapes(host)) return false;
    std::string_view port;
    if (host.starts_with("[")) {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return false;
      std::string_view after = host.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return false;
        port = after.substr(1);
      }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
    }
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    for (char c : host) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
          c == '^' || c == '`') {
        return false;
      }
    }
  } else if (u.scheme.empty()) {
    // Without a scheme, a colon in the first segment would be read as one.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return false;
  }
  if (!ValidEscapes(rest)) return false;
  u.path = std::string(rest);
  return true;
}

std::string joinPath(const std::string& path, std::string_view elem) {
  if (!path.starts_with("/")) {
    // A relative path stays relative but cannot climb above its start.
    return base::CleanPath("/" + path + "/" + std::string(elem)).substr(1);
  }
  return base::CleanPath(path + "/" + std::string(elem));
}

class HttpreqProvider : public DnsProvider {
 public:
  HttpreqProvider(HttpreqSettings s, ParsedURL url) : s_(std::move(s)), url_(std::move(url)), client_(s_.Outgoing) {}

  base::Status Present(const std::string& domain, const std::string& token, const std::string& key_auth) override {
    return send("present", domain, token, key_auth);
  }
  base::Status CleanUp(const std::string& domain, const std::string& token, const std::string& key_auth) override {
    return send("cleanup", domain, token, key_auth);
  }
  std::chrono::seconds PropagationTimeout() const override { return s_.Propagation.Timeout; }
  std::chrono::seconds PollingInterval() const override { return s_.Propagation.Interval; }

 private:
  // The challenge name, followed through CNAMEs so the endpoint is asked for the name DNS will be asked for.
  std::string challengeName(const std::string& domain) const {
    net::DnsOptions opts;
    opts.Servers = s_.Resolvers;
    opts.Timeout = s_.DNSTimeout;
    // A loop, a chain past the bound or a failed lookup stops silently where it got to: the endpoint decides.
    return net::FollowCNAMEs(ChallengeFQDN(domain), opts).Last();
  }

  base::Status send(std::string_view action, const std::string& domain, const std::string& token,
                    const std::string& key_auth) const {
    base::OrderedJson body = base::OrderedJson::object();
    if (s_.Mode == "RAW") {
      body["domain"] = domain;
      body["token"] = token;
      body["keyAuth"] = key_auth;
    } else {
      body["fqdn"] = challengeName(domain);
      body["value"] = DNS01Value(key_auth);
    }
    ParsedURL target = url_;
    target.path = joinPath(url_.path, action);
    target.has_fragment = false;
    target.fragment.clear();

    net::HttpRequest req;
    req.method = "POST";
    req.url = target.String();
    req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    req.body = base::EncodeJSON(body) + "\n";
    req.timeout = s_.Timeout;
    if (!s_.Username.empty() && !s_.Password.empty()) {
      req.basic_user = s_.Username;
      req.basic_password = s_.Password;
    }
    auto resp = client_.Do(req);
    if (!resp) {
      return base::FailWrap("httpreq", base::Wrap("unable to communicate with the API server: error", resp.error()));
    }
    if (resp->status / 100 != 2) {
      const std::string body = base::Scrub(base::TrimSpace(resp->body), std::span(&s_.Password, 1));
      return base::FailWrap("httpreq", base::Error("unexpected status code: [status code: " +
                                                   std::to_string(resp->status) + "] body: " + base::Clip(body)));
    }
    return {};
  }

  HttpreqSettings s_;
  ParsedURL url_;
  net::HttpClient client_;
};

base::Result<ParsedURL> parseEndpoint(std::string_view endpoint) {
  ParsedURL u;
  if (!ParseURL(endpoint, u) || u.String().empty()) return base::Fail("httpreq: endpoint无效");
  return u;
}

}  // namespace

base::Result<std::unique_ptr<DnsProvider>> NewHttpreq(const HttpreqSettings& settings) {
  auto u = parseEndpoint(settings.Endpoint);
  if (!u) return base::Fail(u.error());
  return std::make_unique<HttpreqProvider>(settings, std::move(*u));
}

ProviderResult NewHttpreqFrom(const DnsCredentials& c, const VendorOptions& o) {
  HttpreqSettings s;
  s.Endpoint = CredentialValue(c, "endpoint");
  s.Mode = CredentialValue(c, "mode");
  s.Username = CredentialValue(c, "username");
  s.Password = CredentialValue(c, "password");
  s.Resolvers = o.Outgoing.DNSResolvers;
  s.Outgoing = o.Outgoing;
  s.Propagation = o.Propagation;
  return NewHttpreq(s);
}

}  // namespace acme

namespace acme::testing {

base::Result<std::string> httpreqURL(std::string_view endpoint, std::string_view action) {
  auto u = parseEndpoint(endpoint);
  if (!u) return base::Fail(u.error());
  u->path = joinPath(u->path, action);
  u->has_fragment = false;
  return u->String();
}

}  // namespace acme::testing
