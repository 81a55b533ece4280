#include "acme/providers/httpreq.h"

#include "acme/providers/vendors.h"

#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/scrub.h"
#include "base/text.h"
#include "net/dns.h"
#include "net/http_client.h"
#include "net/url.h"

namespace acme {
namespace {


std::string joinPath(const std::string& path, std::string_view elem) {
  if (!path.starts_with("/")) {
    // A relative path stays relative but cannot climb above its start.
    return base::CleanPath("/" + path + "/" + std::string(elem)).substr(1);
  }
  return base::CleanPath(path + "/" + std::string(elem));
}

class HttpreqProvider : public CheckableProvider {
 public:
  HttpreqProvider(HttpreqSettings s, net::URL url) : s_(std::move(s)), url_(std::move(url)), client_(s_.Outgoing) {}

  base::Status Present(const std::string& domain, const std::string& token, const std::string& key_auth) override {
    return send("present", domain, token, key_auth);
  }
  base::Status CleanUp(const std::string& domain, const std::string& token, const std::string& key_auth) override {
    return send("cleanup", domain, token, key_auth);
  }
  std::chrono::seconds PropagationTimeout() const override { return s_.Propagation.Timeout; }
  std::chrono::seconds PollingInterval() const override { return s_.Propagation.Interval; }

  base::Result<std::string> CheckZone(const std::string&) override {
    if (url_.Scheme != "http" && url_.Scheme != "https") {
      return base::Fail(base::Error("httpreq: endpoint无效", &kCheckInvalid));
    }
    net::URL target = url_;
    target.HasFragment = false;
    target.Fragment.clear();
    net::HttpRequest req;
    req.URL = target.String();
    req.Timeout = vendor::TimeLeft(s_.Timeout, s_.Deadline);
    req.KeepConnection = false;
    setAuth(req);
    auto resp = client_.Do(req);
    if (!resp) {
      return base::Fail(base::Error(
          base::Wrap("httpreq", base::Wrap("unable to communicate with the API server: error", resp.error())).text(),
          &kCheckUnreachable));
    }
    return std::string();
  }

 private:
  // Basic authentication only with both a user name and a password.
  void setAuth(net::HttpRequest& req) const {
    if (!s_.Username.empty() && !s_.Password.empty()) {
      req.BasicUser = s_.Username;
      req.BasicPassword = s_.Password;
    }
  }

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
    net::URL target = url_;
    target.Path = joinPath(url_.Path, action);
    target.HasFragment = false;
    target.Fragment.clear();

    net::HttpRequest req;
    req.Method = "POST";
    req.URL = target.String();
    req.Headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    req.Body = base::EncodeJSON(body) + "\n";
    req.Timeout = s_.Timeout;
    setAuth(req);
    auto resp = client_.Do(req);
    if (!resp) {
      return base::FailWrap("httpreq", base::Wrap("unable to communicate with the API server: error", resp.error()));
    }
    if (resp->Status / 100 != 2) {
      const std::string body = base::Scrub(base::TrimSpace(resp->Body), std::span(&s_.Password, 1));
      return base::FailWrap("httpreq", base::Error("unexpected status code: [status code: " +
                                                   std::to_string(resp->Status) + "] body: " + base::Clip(body)));
    }
    return {};
  }

  HttpreqSettings s_;
  net::URL url_;
  net::HttpClient client_;
};

base::Result<net::URL> parseEndpoint(std::string_view endpoint) {
  auto u = net::ParseURL(endpoint);
  if (!u || u->String().empty()) return base::Fail("httpreq: endpoint无效");
  return u;
}

}  // namespace

base::Result<std::unique_ptr<CheckableProvider>> NewHttpreq(const HttpreqSettings& settings) {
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
  s.Deadline = o.Deadline;
  return NewHttpreq(s);
}

}  // namespace acme

namespace acme::testing {

base::Result<std::string> httpreqURL(std::string_view endpoint, std::string_view action) {
  auto u = parseEndpoint(endpoint);
  if (!u) return base::Fail(u.error());
  u->Path = joinPath(u->Path, action);
  u->HasFragment = false;
  return u->String();
}

}  // namespace acme::testing
