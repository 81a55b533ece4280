#include "acme/providers/names.h"

#include "acme/providers/check.h"
#include "base/text.h"

namespace acme::vendor {

std::string ChallengeName(std::string_view domain) {
  std::string d(domain);
  while (!d.empty() && d.back() == '.') d.pop_back();
  return "_acme-challenge." + d;
}

std::vector<std::string> ZoneCandidates(std::string_view domain) {
  std::string d(domain);
  while (!d.empty() && d.back() == '.') d.pop_back();
  d = base::ToLowerASCII(d);
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    std::string_view rest = std::string_view(d).substr(pos);
    if (rest.find('.') == std::string_view::npos) break;
    out.emplace_back(rest);
    pos = d.find('.', pos) + 1;
  }
  return out;
}

base::Result<ChallengeRecord> LocateChallenge(std::string_view vendor, std::string_view domain,
                                              const net::DnsOptions& dns,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  const std::string name = ChallengeName(domain);
  const net::CNAMEChain chain = net::FollowCNAMEs(name, dns, net::kMaxCNAMESteps, deadline);
  if (chain.End == net::CNAMEEnd::Loop) {
    return base::Fail(base::Error(
        std::string(vendor) + ": " + name + " 的CNAME链成环，未发布记录: " + net::ChainText(chain), &kCheckNoZone));
  }
  if (chain.End == net::CNAMEEnd::TooLong) {
    return base::Fail(base::Error(std::string(vendor) + ": " + name + " 的CNAME链超过" +
                                      std::to_string(net::kMaxCNAMESteps) + "步，未发布记录: " + net::ChainText(chain),
                                  &kCheckNoZone));
  }
  if (!chain.Aliased()) return ChallengeRecord{name, std::string(domain)};
  std::string end = chain.Last();
  end.pop_back();  // the final dot
  return ChallengeRecord{end, end};
}

std::string RelativeName(std::string_view name, std::string_view zone) {
  std::string n = base::ToLowerASCII(name), z = base::ToLowerASCII(zone);
  if (n == z) return "@";
  if (n.size() > z.size() + 1 && n.ends_with("." + z)) return std::string(name.substr(0, n.size() - z.size() - 1));
  return std::string(name);
}

}  // namespace acme::vendor
