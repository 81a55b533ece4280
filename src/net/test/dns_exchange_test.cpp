// Answers taken only from the asked server and only for the question asked: a scripted responder on loopback
// sends forged replies (another ID, port, address or question, junk) before the honest one.
#include "net/dns_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/pebble/fake_dns.h"
#include "net/dns.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How a reply differs from an honest one.
struct Shape {
  int id_delta = 0;
  std::string qname;  // the question's name as echoed; empty: as asked
  bool truncated = false;
  bool no_question = false;
  ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR;
};

// A reply to query holding one TXT record with value (none when value is empty).
std::string Reply(const std::string& query, const std::string& value, const Shape& shape = {}) {
  ldns_pkt* q = nullptr;
  if (ldns_wire2pkt(&q, reinterpret_cast<const uint8_t*>(query.data()), query.size()) != LDNS_STATUS_OK) return "";
  ldns_rr* question = ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(q), 0));
  if (!shape.qname.empty()) {
    ldns_rdf* asked = ldns_rr_owner(question);
    ldns_rr_set_owner(question, ldns_dname_new_frm_str(shape.qname.c_str()));
    ldns_rdf_deep_free(asked);
  }
  char* owner_text = ldns_rdf2str(ldns_rr_owner(question));
  const std::string owner = owner_text;
  free(owner_text);
  ldns_pkt* a = ldns_pkt_new();
  ldns_pkt_set_id(a, static_cast<uint16_t>(ldns_pkt_id(q) + shape.id_delta));
  ldns_pkt_set_qr(a, true);
  ldns_pkt_set_rd(a, ldns_pkt_rd(q));
  ldns_pkt_set_tc(a, shape.truncated);
  ldns_pkt_set_rcode(a, shape.rcode);
  if (shape.no_question) {
    ldns_rr_free(question);
  } else {
    ldns_pkt_push_rr(a, LDNS_SECTION_QUESTION, question);
  }
  if (!value.empty()) {
    ldns_rr* rr = nullptr;
    const std::string text = owner + " 60 IN TXT \"" + value + "\"";
    if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK) {
      ldns_pkt_push_rr(a, LDNS_SECTION_ANSWER, rr);
    }
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  std::string out;
  if (ldns_pkt2wire(&wire, a, &size) == LDNS_STATUS_OK) out.assign(reinterpret_cast<char*>(wire), size);
  free(wire);
  ldns_pkt_free(a);
  ldns_pkt_free(q);
  return out;
}

sockaddr_storage Loopback(const std::string& host, int port, socklen_t* len) {
  sockaddr_storage ss{};
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    *len = sizeof *a;
  }
  return ss;
}

int BoundSocket(const std::string& host, int type, int port) {
  socklen_t len = 0;
  sockaddr_storage ss = Loopback(host, port, &len);
  int fd = socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  int one = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// One UDP query as the responder saw it, with ways to answer it.
struct Exchange {
  std::string query;
  int fd;
  sockaddr_storage from;
  socklen_t from_len;
  void Send(const std::string& wire) const {
    sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_len);
  }
  // From a socket of its own on host (another port, or another address).
  void SendFrom(const std::string& host, const std::string& wire) const {
    int other = BoundSocket(host, SOCK_DGRAM, 0);
    if (other < 0) return;
    sendto(other, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_len);
    close(other);
  }
};

// A loopback DNS responder on host with UDP and TCP on one port: each UDP datagram goes to udp, and each TCP
// query is answered with what tcp returns (every message written in turn on the connection).
class Responder {
 public:
  using UDPScript = std::function<void(const Exchange&)>;
  using TCPScript = std::function<std::vector<std::string>(const std::string& query)>;
  Responder(std::string host, UDPScript udp, TCPScript tcp = {})
      : host_(std::move(host)), udp_script_(std::move(udp)), tcp_script_(std::move(tcp)) {
    for (int tries = 0; tries < 20 && tcp_ < 0; ++tries) {
      if (udp_ >= 0) close(udp_);
      udp_ = BoundSocket(host_, SOCK_DGRAM, 0);
      if (udp_ < 0) return;
      tcp_ = BoundSocket(host_, SOCK_STREAM, PortOf(udp_));
    }
    if (tcp_ >= 0) listen(tcp_, 4);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Responder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (udp_ >= 0) close(udp_);
    if (tcp_ >= 0) close(tcp_);
  }
  bool Ok() const { return udp_ >= 0 && tcp_ >= 0; }
  std::string Address() const {
    const std::string port = std::to_string(PortOf(udp_));
    return host_.find(':') != std::string::npos ? "[" + host_ + "]:" + port : host_ + ":" + port;
  }
  std::vector<std::string> Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  void Loop() {
    std::string buf(65535, '\0');
    while (!stop_) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        Exchange x{"", udp_, {}, sizeof(sockaddr_storage)};
        ssize_t n = recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&x.from), &x.from_len);
        if (n <= 0) continue;
        x.query.assign(buf.data(), static_cast<size_t>(n));
        {
          std::lock_guard lock(mu_);
          queries_.push_back(x.query);
        }
        udp_script_(x);
      }
      if (p[1].revents & POLLIN) ServeTCP();
    }
  }
  void ServeTCP() {
    int c = accept(tcp_, nullptr, nullptr);
    if (c < 0) return;
    unsigned char len[2];
    std::string query;
    if (recv(c, len, 2, MSG_WAITALL) == 2) {
      query.resize((size_t{len[0]} << 8) | len[1]);
      if (recv(c, query.data(), query.size(), MSG_WAITALL) != static_cast<ssize_t>(query.size())) query.clear();
    }
    if (!query.empty() && tcp_script_) {
      for (const auto& m : tcp_script_(query)) {
        std::string framed{static_cast<char>(m.size() >> 8), static_cast<char>(m.size() & 0xff)};
        framed += m;
        send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
      }
    }
    close(c);
  }
  std::string host_;
  UDPScript udp_script_;
  TCPScript tcp_script_;
  int udp_ = -1;
  int tcp_ = -1;
  std::mutex mu_;
  std::vector<std::string> queries_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

DnsOptions At(const std::string& address, std::chrono::milliseconds timeout = 3000ms) {
  DnsOptions o;
  o.Servers = {address};
  o.Timeout = timeout;
  return o;
}

// Every forged reply comes before the honest one; only the honest value may be taken.
TEST(DnsAnswers, ForgedRepliesAreSkippedAndTheHonestOneIsUsed) {
  struct Case {
    const char* name;
    std::function<void(const Exchange&)> forge;
  } cases[] = {
      {"wrong ID", [](const Exchange& x) { x.Send(Reply(x.query, "forged", {.id_delta = 1})); }},
      {"another port", [](const Exchange& x) { x.SendFrom("127.0.0.1", Reply(x.query, "forged")); }},
      {"another address", [](const Exchange& x) { x.SendFrom("127.0.0.9", Reply(x.query, "forged")); }},
      {"another question name", [](const Exchange& x) { x.Send(Reply(x.query, "forged", {.qname = "other.test."})); }},
      {"question cut short", [](const Exchange& x) { x.Send(Reply(x.query, "forged").substr(0, 14)); }},
      {"not a reply", [](const Exchange& x) { x.Send(x.query); }},
      {"100 junk datagrams",
       [](const Exchange& x) {
         for (int i = 0; i < 100; ++i) {
           if (i % 2 == 0) {
             x.Send(std::string(static_cast<size_t>(1 + i), static_cast<char>(i)));
           } else {
             x.Send(Reply(x.query, "forged", {.id_delta = i}));
           }
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Responder dns("127.0.0.1", [&](const Exchange& x) {
      c.forge(x);
      std::this_thread::sleep_for(20ms);  // the forgery lands first
      x.Send(Reply(x.query, "honest"));
    });
    ASSERT_TRUE(dns.Ok());
    auto start = Clock::now();
    auto txt = LookupTXT("t.test", At(dns.Address()));
    EXPECT_EQ(txt.value_or(std::vector<std::string>{txt ? "" : txt.error().text()}), std::vector<std::string>{"honest"});
    EXPECT_LT(Clock::now() - start, 1s) << "taken before the first retransmission";
    EXPECT_EQ(dns.Queries().size(), 1u);
  }
}

// Honest servers that answer unusually: a mixed-case echo (RFC 4343), an IPv6 address, a question-less
// error, a late answer to the first transmission, and a truncated answer completed over TCP.
TEST(DnsAnswers, HonestVariationsAreAccepted) {
  Responder mixed("127.0.0.1", [](const Exchange& x) { x.Send(Reply(x.query, "honest", {.qname = "T.tEsT."})); });
  ASSERT_TRUE(mixed.Ok());
  auto txt = LookupTXT("t.test", At(mixed.Address()));
  ASSERT_TRUE(txt) << txt.error().text();
  EXPECT_EQ(*txt, std::vector<std::string>{"honest"});

  Responder v6("::1", [](const Exchange& x) { x.Send(Reply(x.query, "over v6")); });
  ASSERT_TRUE(v6.Ok()) << "no IPv6 loopback";
  txt = LookupTXT("t.test", At(v6.Address()));
  ASSERT_TRUE(txt) << txt.error().text();
  EXPECT_EQ(*txt, std::vector<std::string>{"over v6"});

  Responder failing("127.0.0.1", [](const Exchange& x) {
    x.Send(Reply(x.query, "", {.id_delta = 1, .no_question = true, .rcode = LDNS_RCODE_REFUSED}));
    x.Send(Reply(x.query, "", {.no_question = true, .rcode = LDNS_RCODE_SERVFAIL}));
  });
  ASSERT_TRUE(failing.Ok());
  txt = LookupTXT("t.test", At(failing.Address()));
  ASSERT_FALSE(txt);
  EXPECT_EQ(txt.error().text(), "lookup t.test. TXT: SERVFAIL");

  // The first transmission is answered only after the second went out: the same ID still matches.
  std::string first;
  Responder late("127.0.0.1", [&first](const Exchange& x) {
    if (first.empty()) {
      first = x.query;
      return;
    }
    EXPECT_EQ(x.query, first) << "a retransmission is the same query";
    x.Send(Reply(first, "late"));
  });
  ASSERT_TRUE(late.Ok());
  txt = LookupTXT("t.test", At(late.Address(), 5000ms));
  ASSERT_TRUE(txt) << txt.error().text();
  EXPECT_EQ(*txt, std::vector<std::string>{"late"});

  Responder truncated(
      "127.0.0.1", [](const Exchange& x) { x.Send(Reply(x.query, "part", {.truncated = true})); },
      [](const std::string& q) {
        return std::vector<std::string>{Reply(q, "forged", {.id_delta = 1}), Reply(q, "forged", {.qname = "x.test."}),
                                        Reply(q, "whole")};
      });
  ASSERT_TRUE(truncated.Ok());
  txt = LookupTXT("t.test", At(truncated.Address()));
  ASSERT_TRUE(txt) << txt.error().text();
  EXPECT_EQ(*txt, std::vector<std::string>{"whole"});
}

// A refusal moves on to the next server at once; datagrams that never match do not extend the deadline.
TEST(DnsAnswers, RefusalIsAServerFailureAndTheDeadlineIsAbsolute) {
  int closed = BoundSocket("127.0.0.1", SOCK_DGRAM, 0);
  ASSERT_GE(closed, 0);
  const std::string refused = "127.0.0.1:" + std::to_string(PortOf(closed));
  close(closed);
  fixtures::FakeDNS good;
  ASSERT_TRUE(good.Ok());
  good.Add("t.test. 60 IN TXT \"ok\"");
  DnsOptions o = At(refused, 3000ms);
  o.Servers.push_back(good.Address());
  auto start = Clock::now();
  auto txt = LookupTXT("t.test", o);
  ASSERT_TRUE(txt) << txt.error().text();
  EXPECT_EQ(*txt, std::vector<std::string>{"ok"});
  EXPECT_LT(Clock::now() - start, 1s);
  o.Servers.pop_back();
  txt = LookupTXT("t.test", o);
  ASSERT_FALSE(txt);
  EXPECT_FALSE(base::Is(txt.error(), base::kTimedOut)) << txt.error().text();

  std::atomic<bool> stop{false};
  std::thread spray;
  Responder noisy("127.0.0.1", [&](const Exchange& x) {
    if (spray.joinable()) return;
    spray = std::thread([&stop, x] {
      for (int i = 1; !stop; ++i) {
        x.Send(Reply(x.query, "forged", {.id_delta = i}));
        std::this_thread::sleep_for(10ms);
      }
    });
  });
  ASSERT_TRUE(noisy.Ok());
  start = Clock::now();
  txt = LookupTXT("t.test", At(noisy.Address(), 500ms));
  auto spent = Clock::now() - start;
  stop = true;
  ASSERT_FALSE(txt);
  EXPECT_TRUE(base::Is(txt.error(), base::kTimedOut)) << txt.error().text();
  EXPECT_EQ(txt.error().text(), "lookup t.test. TXT: i/o timeout");
  EXPECT_GE(spent, 500ms);
  EXPECT_LT(spent, 800ms);
  if (spray.joinable()) spray.join();
}

TEST(DnsAnswers, MatchingRules) {
  auto query = [](const char* name) {
    ldns_pkt* p = ldns_pkt_query_new(ldns_dname_new_frm_str(name), LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN, LDNS_RD);
    uint8_t* wire = nullptr;
    size_t size = 0;
    ldns_pkt2wire(&wire, p, &size);
    std::string out(reinterpret_cast<char*>(wire), size);
    free(wire);
    ldns_pkt_free(p);
    return out;
  };
  const std::string q = query("a.Test.");
  EXPECT_TRUE(AnswersQuery(q, Reply(q, "v")));
  EXPECT_TRUE(AnswersQuery(q, Reply(q, "v", {.qname = "A.TEST."})));
  EXPECT_FALSE(AnswersQuery(q, Reply(q, "v", {.qname = "b.test."})));
  EXPECT_FALSE(AnswersQuery(q, Reply(q, "v", {.qname = "a.test.x."})));
  EXPECT_FALSE(AnswersQuery(q, Reply(q, "v", {.id_delta = 256})));
  EXPECT_FALSE(AnswersQuery(q, Reply(q, "", {.no_question = true})));  // no question and no error
  EXPECT_TRUE(AnswersQuery(q, Reply(q, "", {.no_question = true, .rcode = LDNS_RCODE_FORMERR})));
  EXPECT_FALSE(AnswersQuery(q, q));  // the query itself
  std::string other_type = Reply(q, "v");
  other_type[q.size() - 4] = 1;  // TXT (16) becomes 272
  EXPECT_FALSE(AnswersQuery(q, other_type));
  EXPECT_FALSE(AnswersQuery(q, ""));
}

}  // namespace
}  // namespace net
