// How the connection engine reads a request off the wire, apart from its socket and its clocks: the parser
// with the engine's limits, the checks on a request's head, which status a request that cannot be read gets,
// and the request a handler sees. The listener drives it from its connections; the fuzz target from a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "server/listener.h"

namespace server::wire {

// Bodies are read whole up to the limit; beyond it they are drained and dropped, so the connection stays in
// step and memory stays bounded whatever a client sends.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t limit = 64 * 1024;
    bool too_long = false;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& v) : v_(v) {}
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length && *length > v_.limit) v_.too_long = true;
      ec = {};
    }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      size_t n = boost::asio::buffer_size(buffers);
      if (v_.too_long) return n;
      if (v_.data.size() + n > v_.limit) {
        v_.too_long = true;
        std::string().swap(v_.data);
        return n;
      }
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b = *it;
        v_.data.append(static_cast<const char*>(b.data()), b.size());
      }
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

using Parser = boost::beast::http::request_parser<CappedBody>;

// Bytes a connection holds unread at most: a whole header and one read beyond it. A chunk header or trailer
// section that does not fit fails the read, so one request never grows the buffer past this.
constexpr size_t kReadChunk = 16 * 1024;
inline size_t BufferCapacity(const ListenerLimits& limits) { return limits.MaxHeaderBytes + kReadChunk; }

// Readies the parser for the next request: the head's byte limit, and the body's (the body type keeps at
// most the limit and drops the rest, so the parser itself sets none).
void Prepare(Parser& parser, const ListenerLimits& limits);
// While the head arrives: whether the lines seen so far (the request line and field lines) are already more
// than a head may have, so that it is refused before it is complete.
bool TooManyHeadLines(size_t lines, const ListenerLimits& limits);
// Once the head is whole, the error to refuse it with, if any: too many fields; framing whose body length
// cannot be known; an HTTP/1.1 request naming no host or two, or a Host value that is no host at all.
boost::beast::error_code CheckHead(const Parser& parser, const ListenerLimits& limits);
// A body declared beyond the limit, refused (400) before any of it is read.
bool BodyDeclaredTooLong(const Parser& parser, const ListenerLimits& limits);
// The status for a request that could not be read: 431 or 400 for broken framing or an oversized head or
// chunk header (in_body: the head was read already), 0 when the connection just ends (the client went away,
// a time-out, the stream ended mid-request).
int RefusalStatus(boost::beast::error_code ec, bool in_body);
// Fills what the handler sees from the finished message, taking the body out of the parser: the head's own
// head_fields fields (a chunked body's trailer fields follow them in the same list, and must never count as
// the request's, an Origin among them, say), method, target, its decoded path and raw query.
void Complete(Parser& parser, size_t head_fields, Request& req, RequestBody& body);

}  // namespace server::wire
