// One DNS query to one server, its answer matched to the question as RFC 5452 asks, so that an off-path
// sender has to guess more than a port: a UDP socket of the server's family connected to the server (the
// kernel then drops datagrams from any other address or port, and reports an ICMP refusal), a random ID and
// the kernel's random source port, both kept across retransmissions so a late answer to an earlier one still
// counts. A datagram whose ID or question (name compared case-insensitively label by label, type, class)
// differs is skipped without extending the deadline. A truncated answer is asked again over TCP, where each
// reply is checked the same way.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

struct DnsServer {
  sockaddr_storage Addr{};
  socklen_t Len = 0;
  std::string Text;  // "addr:port" for messages
};

// How long one UDP transmission waits before the same query is sent again.
inline constexpr std::chrono::milliseconds kDnsRetransmit{2000};

// query: one question in wire form and nothing after it; its ID is replaced by a random one. Returns the
// matching reply in wire form. A reply with the right ID that carries an error code and no question counts
// as the server's answer. Errors: base::kTimedOut ("i/o timeout") once deadline passes; a refusal or any
// other transport failure otherwise.
base::Result<std::string> ExchangeDns(const DnsServer& server, std::string query,
                                      std::chrono::steady_clock::time_point deadline);

// Whether reply answers query (ID, and the question or an error code without one), as above.
bool AnswersQuery(std::string_view query, std::string_view reply);

}  // namespace net
