// Feeds a connection's bytes, as one buffer, through the connection engine's request reader the way its
// connections do: in pieces (their size follows from the input's length, so an input always splits the same
// way), with the engine's cap on unread bytes, one request after another while the client keeps the
// connection. Time limits and the memory budget shared by all connections are the engine's business and not
// modelled here.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <iterator>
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
    const size_t head_start = used;
    size_t head_fields = 0;
    bool in_body = false;
    boost::beast::error_code ec;
    for (;;) {
      if (avail == used) {
        if (avail == in.size()) return server::wire::RefusalStatus(http::error::partial_message, in_body);
        avail = std::min(in.size(), avail + step);
      }
      used += parser.put(boost::asio::buffer(in.data() + used, avail - used), ec);
      if (ec && ec != http::error::need_more) break;
      if (!in_body && !parser.is_header_done()) {
        // The lines of the head seen so far, as the engine counts them while the head arrives.
        const auto head = in.substr(head_start, avail - head_start);
        if (server::wire::TooManyHeadLines(static_cast<size_t>(std::count(head.begin(), head.end(), '\n')), limits)) {
          ec = http::error::header_limit;
          break;
        }
      }
      if (!in_body && parser.is_header_done()) {
        const auto& h = parser.get();
        head_fields = static_cast<size_t>(std::distance(h.begin(), h.end()));
        if ((ec = server::wire::CheckHead(parser, limits))) break;
        // Refused before any of the body is read, and the connection ends.
        if (server::wire::BodyDeclaredTooLong(parser, limits)) return 400;
        in_body = true;
      }
      if (parser.is_done()) break;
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
      }
    }
    if (ec) {
      const int status = server::wire::RefusalStatus(ec, in_body);
      if (status != 0 && status != 400 && status != 431) std::abort();
      return status;
    }
    const bool keep_alive = parser.get().keep_alive();
    server::Request req;
    server::RequestBody body;
    server::wire::Complete(parser, head_fields, req, body);
    // The body limit holds whatever was sent, a body over it reaches the handler empty, and no trailer field
    // joins the request's own.
    const bool body_over = body.Data.size() > limits.BodyLimit || (body.TooLong && !body.Data.empty());
    if (body_over || req.Headers.size() != head_fields) std::abort();
    on_request(req, body);
    if (!keep_alive) return 0;
  }
  return 0;
}

}  // namespace fuzzwire
