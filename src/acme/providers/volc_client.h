// A signed client for the Volcengine DNS OpenAPI (version 2018-08-01): actions in the query string, POST
// bodies as JSON, HMAC-SHA256 request signing with the service and region in the credential scope.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acme/providers/exchange.h"

namespace acme {

class VolcClient {
 public:
  struct Settings {
    std::string Base = "https://dns.volcengineapi.com";
    std::string AccessKey;
    std::string SecretKey;
    std::string Region = "cn-beijing";
    std::string Service = "dns";
    std::chrono::milliseconds Timeout{30000};
    std::optional<std::chrono::steady_clock::time_point> Deadline;  // every request ends by then
    cfg::Outgoing Outgoing;
  };
  explicit VolcClient(Settings s);

  using Params = std::vector<std::pair<std::string, std::string>>;
  // The reply's "Result" object. A vendor error (ResponseMetadata.Error, whatever the HTTP status) reads
  // "volcengine: <Action>: <Code>: <Message>", with the check's class (check.h).
  base::Result<base::OrderedJson> Get(const std::string& action, const Params& query) const;
  base::Result<base::OrderedJson> Post(const std::string& action, const base::OrderedJson& body) const;

 private:
  base::Result<base::OrderedJson> call(const std::string& method, const std::string& action, Params query,
                                       std::string body) const;
  Settings s_;
  net::HttpClient client_;
};

}  // namespace acme
