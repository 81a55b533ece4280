#include "net/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <future>
#include <system_error>
#include <memory>
#include <string>

#include <ldns/ldns.h>

#include "base/owned.h"
#include "net/dns_exchange.h"
#include "net/hosts.h"

namespace net {
namespace {

using ResolverPtr = base::Owned<ldns_resolver, ldns_resolver_deep_free>;
using PktPtr = base::Owned<ldns_pkt, ldns_pkt_free>;
using RdfPtr = base::Owned<ldns_rdf, ldns_rdf_deep_free>;

std::string RdfText(const ldns_rdf* rdf) {
  char* s = ldns_rdf2str(rdf);
  if (s == nullptr) return "";
  std::string out(s);
  free(s);
  return out;
}

std::string TypeName(ldns_rr_type type) {
  switch (type) {
    case LDNS_RR_TYPE_TXT: return "TXT";
    case LDNS_RR_TYPE_CNAME: return "CNAME";
    case LDNS_RR_TYPE_NS: return "NS";
    case LDNS_RR_TYPE_SOA: return "SOA";
    case LDNS_RR_TYPE_A: return "A";
    case LDNS_RR_TYPE_AAAA: return "AAAA";
    default: return std::to_string(static_cast<int>(type));
  }
}

// The server at an address rdf (A or AAAA) and port.
base::Result<DnsServer> ServerOf(const ldns_rdf* addr, uint16_t port) {
  size_t size = 0;
  sockaddr_storage* ss = ldns_rdf2native_sockaddr_storage(addr, port, &size);
  if (ss == nullptr) return base::Fail("dns: not an address: " + RdfText(addr));
  DnsServer out;
  std::memcpy(&out.Addr, ss, std::min(size, sizeof out.Addr));
  out.Len = static_cast<socklen_t>(std::min(size, sizeof out.Addr));
  free(ss);
  const std::string host = RdfText(addr);
  out.Text = (out.Addr.ss_family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  return out;
}

// Splits "host:port", "[v6]:port", "v6" or "host" into host and port (53 when absent).
base::Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& server) {
  std::string host = server;
  std::string port;
  if (!server.empty() && server.front() == '[') {
    auto close = server.find(']');
    if (close == std::string::npos) return base::Fail("invalid DNS server address " + server);
    host = server.substr(1, close - 1);
    if (close + 1 < server.size()) {
      if (server[close + 1] != ':') return base::Fail("invalid DNS server address " + server);
      port = server.substr(close + 2);
    }
  } else if (std::count(server.begin(), server.end(), ':') == 1) {
    auto colon = server.find(':');
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
  }
  uint16_t p = 53;
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return base::Fail("invalid DNS server port in " + server);
    long v = std::stol(port);
    if (v <= 0 || v > 65535) return base::Fail("invalid DNS server port in " + server);
    p = static_cast<uint16_t>(v);
  }
  if (host.empty()) return base::Fail("invalid DNS server address " + server);
  return std::make_pair(host, p);
}

// The socket address of host at port: a literal as is, a name from the hosts file or else asked of the
// system's resolvers (never the C library's modules), IPv4 first.
base::Result<DnsServer> ServerAt(const std::string& host, uint16_t port) {
  std::vector<std::string> addrs;
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    addrs = {host};
  } else {
    addrs = HostsFileLookup(kHostsFile, host);
    if (addrs.empty()) {
      auto found = LookupAddrs(host, {.Timeout = std::chrono::seconds(5)});
      if (!found) return base::Fail(found.error());
      addrs = std::move(*found);
    }
  }
  if (addrs.empty()) return base::Fail("lookup " + host + ": no such host");
  auto v4 = std::find_if(addrs.begin(), addrs.end(), [&](const std::string& a) { return inet_pton(AF_INET, a.c_str(), &a4) == 1; });
  const std::string& first = v4 != addrs.end() ? *v4 : addrs.front();
  RdfPtr rdf(ldns_rdf_new_frm_str(v4 != addrs.end() ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA, first.c_str()));
  if (!rdf) return base::Fail("lookup " + host + ": no usable address");
  return ServerOf(rdf.get(), port);
}

// The servers to ask: those given, or the name servers of /etc/resolv.conf.
base::Result<std::vector<DnsServer>> ServersFor(const DnsOptions& options) {
  std::vector<DnsServer> out;
  if (options.Servers.empty()) {
    ldns_resolver* raw = nullptr;
    if (ldns_resolver_new_frm_file(&raw, nullptr) != LDNS_STATUS_OK || raw == nullptr) {
      return base::Fail("no system resolvers");
    }
    ResolverPtr r(raw);
    for (size_t i = 0; i < ldns_resolver_nameserver_count(r.get()); ++i) {
      if (auto s = ServerOf(ldns_resolver_nameservers(r.get())[i], ldns_resolver_port(r.get()))) out.push_back(*s);
    }
    if (out.empty()) return base::Fail("no system resolvers");
    return out;
  }
  for (const auto& server : options.Servers) {
    auto hp = SplitHostPort(server);
    if (!hp) return base::Fail(hp.error());
    auto s = ServerAt(hp->first, hp->second);
    if (!s) return base::Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Sends one query, trying the servers in order, each with the whole time limit, until one answers (any
// rcode counts as an answer).
base::Result<PktPtr> Query(std::string_view name, ldns_rr_type type, const DnsOptions& options) {
  std::string fq = Fqdn(name);
  std::string what = "lookup " + fq + " " + TypeName(type);
  ldns_rdf* qname = ldns_dname_new_frm_str(fq.c_str());
  if (qname == nullptr) return base::Fail(what + ": invalid name");
  // The packet owns the name from here on.
  PktPtr query(ldns_pkt_query_new(qname, type, LDNS_RR_CLASS_IN, options.Recursion ? LDNS_RD : 0));
  if (!query) return base::Fail(what + ": out of memory");
  uint8_t* wire = nullptr;
  size_t wire_size = 0;
  if (ldns_pkt2wire(&wire, query.get(), &wire_size) != LDNS_STATUS_OK || wire == nullptr) {
    return base::Fail(what + ": cannot encode the query");
  }
  const std::string question(reinterpret_cast<const char*>(wire), wire_size);
  free(wire);

  auto servers = ServersFor(options);
  if (!servers) return base::Fail(base::Wrap(what, servers.error()));
  base::Error last("no servers");
  const auto limit = std::max(options.Timeout, std::chrono::milliseconds(1));
  for (const auto& server : *servers) {
    auto reply = ExchangeDns(server, question, std::chrono::steady_clock::now() + limit);
    if (!reply) {
      last = reply.error();
      continue;
    }
    ldns_pkt* raw = nullptr;
    if (ldns_wire2pkt(&raw, reinterpret_cast<const uint8_t*>(reply->data()), reply->size()) != LDNS_STATUS_OK || !raw) {
      last = base::Error(server.Text + ": malformed reply");
      continue;
    }
    return PktPtr(raw);
  }
  return base::Fail(base::Wrap(what, last));
}

// NOERROR and NXDOMAIN are answers; anything else (SERVFAIL, REFUSED...) is an error.
base::Status CheckRcode(const ldns_pkt* pkt, std::string_view name, ldns_rr_type type) {
  ldns_pkt_rcode rc = ldns_pkt_get_rcode(pkt);
  if (rc == LDNS_RCODE_NOERROR || rc == LDNS_RCODE_NXDOMAIN) return {};
  std::string code;
  switch (rc) {
    case LDNS_RCODE_SERVFAIL: code = "SERVFAIL"; break;
    case LDNS_RCODE_REFUSED: code = "REFUSED"; break;
    case LDNS_RCODE_FORMERR: code = "FORMERR"; break;
    case LDNS_RCODE_NOTIMPL: code = "NOTIMP"; break;
    default: code = "rcode " + std::to_string(static_cast<int>(rc)); break;
  }
  return base::Fail("lookup " + Fqdn(name) + " " + TypeName(type) + ": " + code);
}

bool SameName(const ldns_rdf* a, std::string_view b) {
  RdfPtr other(ldns_dname_new_frm_str(Fqdn(b).c_str()));
  return other && ldns_dname_compare(a, other.get()) == 0;
}

// The records of type in section whose owner is name, following CNAMEs the server put in the same answer.
std::vector<ldns_rr*> Records(ldns_rr_list* section, std::string_view name, ldns_rr_type type) {
  std::vector<ldns_rr*> out;
  if (section == nullptr) return out;
  std::string owner = Fqdn(name);
  for (int hops = 0; hops < 16; ++hops) {
    bool moved = false;
    for (size_t i = 0; i < ldns_rr_list_rr_count(section); ++i) {
      ldns_rr* rr = ldns_rr_list_rr(section, i);
      if (!SameName(ldns_rr_owner(rr), owner)) continue;
      if (ldns_rr_get_type(rr) == type) {
        out.push_back(rr);
      } else if (type != LDNS_RR_TYPE_CNAME && ldns_rr_get_type(rr) == LDNS_RR_TYPE_CNAME && ldns_rr_rd_count(rr) > 0) {
        owner = Fqdn(RdfText(ldns_rr_rdf(rr, 0)));
        moved = true;
      }
    }
    if (!out.empty() || !moved) break;
  }
  return out;
}

}  // namespace

std::string Fqdn(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  for (char c : name) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  while (out.size() > 1 && out.back() == '.' && out[out.size() - 2] == '.') out.pop_back();
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

namespace {
// The TXT texts for name in a reply packet (character-strings of one record joined), in answer order.
base::Result<std::vector<std::string>> txtOf(const ldns_pkt* pkt, std::string_view name) {
  if (auto st = CheckRcode(pkt, name, LDNS_RR_TYPE_TXT); !st) return base::Fail(st.error());
  std::vector<std::string> out;
  for (ldns_rr* rr : Records(ldns_pkt_answer(pkt), name, LDNS_RR_TYPE_TXT)) {
    std::string text;
    for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
      const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
      const uint8_t* data = ldns_rdf_data(rdf);
      size_t size = ldns_rdf_size(rdf);
      if (size == 0) continue;
      size_t len = std::min<size_t>(data[0], size - 1);
      text.append(reinterpret_cast<const char*>(data + 1), len);
    }
    out.push_back(std::move(text));
  }
  return out;
}
}  // namespace

base::Result<std::vector<std::string>> LookupTXT(std::string_view name, const DnsOptions& options) {
  auto pkt = Query(name, LDNS_RR_TYPE_TXT, options);
  if (!pkt) return base::Fail(pkt.error());
  return txtOf(pkt->get(), name);
}

base::Result<std::vector<std::string>> TXTFromWire(std::string_view wire, std::string_view name) {
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, reinterpret_cast<const uint8_t*>(wire.data()), wire.size()) != LDNS_STATUS_OK || !raw) {
    return base::Fail("lookup " + Fqdn(name) + " TXT: malformed reply");
  }
  PktPtr pkt(raw);
  return txtOf(pkt.get(), name);
}

base::Result<std::string> LookupCNAME(std::string_view name, const DnsOptions& options) {
  auto pkt = Query(name, LDNS_RR_TYPE_CNAME, options);
  if (!pkt) return base::Fail(pkt.error());
  if (auto st = CheckRcode(pkt->get(), name, LDNS_RR_TYPE_CNAME); !st) return base::Fail(st.error());
  auto records = Records(ldns_pkt_answer(pkt->get()), name, LDNS_RR_TYPE_CNAME);
  if (records.empty() || ldns_rr_rd_count(records.front()) == 0) return std::string();
  return Fqdn(RdfText(ldns_rr_rdf(records.front(), 0)));
}

CNAMEChain FollowCNAMEs(std::string_view name, const DnsOptions& options, int max_steps,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  CNAMEChain chain;
  chain.Names.push_back(Fqdn(name));
  DnsOptions each = options;
  for (int step = 0; step < max_steps; ++step) {
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      each.Timeout = std::clamp(left, std::chrono::milliseconds(1), options.Timeout);
    }
    auto target = LookupCNAME(chain.Last(), each);
    if (!target) {
      chain.End = CNAMEEnd::LookupFailed;
      return chain;
    }
    if (target->empty()) return chain;
    if (std::find(chain.Names.begin(), chain.Names.end(), *target) != chain.Names.end()) {
      chain.End = CNAMEEnd::Loop;
      chain.LoopsTo = std::move(*target);
      return chain;
    }
    chain.Names.push_back(std::move(*target));
  }
  chain.End = CNAMEEnd::TooLong;
  return chain;
}

std::string ChainText(const CNAMEChain& chain) {
  std::string out;
  for (const auto& n : chain.Names) out += (out.empty() ? "" : " -> ") + n;
  if (!chain.LoopsTo.empty()) out += " -> " + chain.LoopsTo;
  return out;
}

base::Result<std::vector<std::string>> LookupNS(std::string_view zone, const DnsOptions& options) {
  auto pkt = Query(zone, LDNS_RR_TYPE_NS, options);
  if (!pkt) return base::Fail(pkt.error());
  if (auto st = CheckRcode(pkt->get(), zone, LDNS_RR_TYPE_NS); !st) return base::Fail(st.error());
  std::vector<std::string> out;
  for (ldns_rr* rr : Records(ldns_pkt_answer(pkt->get()), zone, LDNS_RR_TYPE_NS)) {
    if (ldns_rr_rd_count(rr) > 0) out.push_back(Fqdn(RdfText(ldns_rr_rdf(rr, 0))));
  }
  return out;
}

base::Result<std::string> FindZone(std::string_view name, const DnsOptions& options) {
  std::string candidate = Fqdn(name);
  while (true) {
    auto pkt = Query(candidate, LDNS_RR_TYPE_SOA, options);
    if (!pkt) return base::Fail(pkt.error());
    if (auto st = CheckRcode(pkt->get(), candidate, LDNS_RR_TYPE_SOA); !st) return base::Fail(st.error());
    ldns_rr_list* answer = ldns_pkt_answer(pkt->get());
    bool aliased = false;
    for (size_t i = 0; answer != nullptr && i < ldns_rr_list_rr_count(answer); ++i) {
      ldns_rr* rr = ldns_rr_list_rr(answer, i);
      if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_SOA) return Fqdn(RdfText(ldns_rr_owner(rr)));
      if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_CNAME) aliased = true;
    }
    // A negative answer names the zone in its authority section. An alias is not a zone apex: go up.
    ldns_rr_list* authority = ldns_pkt_authority(pkt->get());
    for (size_t i = 0; !aliased && authority != nullptr && i < ldns_rr_list_rr_count(authority); ++i) {
      ldns_rr* rr = ldns_rr_list_rr(authority, i);
      if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_SOA) return Fqdn(RdfText(ldns_rr_owner(rr)));
    }
    if (candidate == ".") return std::string();
    auto dot = candidate.find('.');
    candidate = dot + 1 >= candidate.size() ? std::string(".") : candidate.substr(dot + 1);
  }
}

base::Result<std::vector<std::string>> LookupAddrs(std::string_view host, const DnsOptions& options) {
  // A and AAAA are asked at once; a failure of one family is not fatal while the other gives addresses
  // (a name server's zone that answers SERVFAIL for AAAA is common enough).
  auto one = [&](ldns_rr_type type) -> base::Result<std::vector<std::string>> {
    auto pkt = Query(host, type, options);
    if (!pkt) return base::Fail(pkt.error());
    if (auto st = CheckRcode(pkt->get(), host, type); !st) return base::Fail(st.error());
    std::vector<std::string> out;
    for (ldns_rr* rr : Records(ldns_pkt_answer(pkt->get()), host, type)) {
      if (ldns_rr_rd_count(rr) > 0) out.push_back(RdfText(ldns_rr_rdf(rr, 0)));
    }
    return out;
  };
  std::future<base::Result<std::vector<std::string>>> v6;
  try {
    v6 = std::async(std::launch::async, one, LDNS_RR_TYPE_AAAA);
  } catch (const std::system_error&) {
    v6 = std::async(std::launch::deferred, one, LDNS_RR_TYPE_AAAA);  // no thread to be had: ask in turn
  }
  auto v4 = one(LDNS_RR_TYPE_A);
  auto v6r = v6.get();
  std::vector<std::string> out;
  if (v4) out = std::move(*v4);
  if (v6r) out.insert(out.end(), v6r->begin(), v6r->end());
  if (!out.empty()) return out;
  if (!v4) return base::Fail(v4.error());
  if (!v6r) return base::Fail(v6r.error());
  return out;
}

}  // namespace net
