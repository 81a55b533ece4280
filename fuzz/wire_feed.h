// Feeds a connection's bytes, as one buffer, through the connection engine's request reader the way its
// connections do: in pieces (their size follows from the input's length, so an input always splits the same
// way), with the engine's cap on unread bytes, one request after another while the client keeps the
// connection. Time limits are the engine's business and not modelled here.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <boost/beast/http/error.hpp>

#include "server/request_wire.h"

namespace fuzzwire {

// Calls on_request(req, body) for each request read whole; returns the status the engine would refuse the
// rest with (400 or 431), or 0 when the connection just ends.
template <typename OnRequest>
int Feed(std::string_view in, const server::ListenerLimits& limits, OnRequest on_request) {
  namespace http = boost::beast::http;
  const size_t cap = server::wire::BufferCapacity(limits);
  const size_t step = 1 + in.size() % 61;
  size_t used = 0, avail = 0;
  while (used < in.size()) {
    server::wire::Parser parser;
    server::wire::Prepare(parser, limits);
    server::Request req;
    bool in_body = false;
    boost::beast::error_code ec;
    for (;;) {
      if (avail == used) {
        if (avail == in.size()) return server::wire::RefusalStatus(http::error::partial_message, in_body);
        avail = std::min(in.size(), avail + step);
      }
      used += parser.put(boost::asio::buffer(in.data() + used, avail - used), ec);
      if (ec == http::error::need_more) {
        if (avail == in.size()) {
          parser.put_eof(ec);
          if (!ec) ec = http::error::partial_message;
          break;
        }
        if (avail - used >= cap) {
          ec = http::error::buffer_overflow;
          break;
        }
        avail = std::min({in.size(), avail + step, used + cap});
        ec = {};
        continue;
      }
      if (ec) break;
      if (!in_body && parser.is_header_done()) {
        if ((ec = server::wire::AcceptHead(parser, limits, req.Headers))) break;
        in_body = true;
      }
      if (parser.is_done()) break;
    }
    if (ec) {
      const int status = server::wire::RefusalStatus(ec, in_body);
      if (status != 0 && status != 400 && status != 431) std::abort();
      return status;
    }
    const bool keep_alive = parser.get().keep_alive();
    server::RequestBody body;
    server::wire::Complete(parser, req, body);
    // The body limit holds whatever was sent, and a body over it reaches the handler empty.
    if (body.Data.size() > limits.BodyLimit || (body.TooLong && !body.Data.empty())) std::abort();
    on_request(req, body);
    if (!keep_alive) return 0;
  }
  return 0;
}

}  // namespace fuzzwire
