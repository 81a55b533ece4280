#include "server/request_wire.h"

#include <iterator>
#include <string_view>

#include <boost/beast/http/error.hpp>

#include "net/url.h"
#include "server/host_syntax.h"

namespace server::wire {

namespace http = boost::beast::http;

void Prepare(Parser& parser, const ListenerLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.MaxHeaderBytes));
  parser.body_limit(boost::none);
  parser.get().body().limit = limits.BodyLimit;
}

bool TooManyHeadLines(size_t lines, const ListenerLimits& limits) { return lines > limits.MaxHeaderFields + 1; }

boost::beast::error_code CheckHead(const Parser& parser, const ListenerLimits& limits) {
  const auto& h = parser.get();
  if (static_cast<size_t>(std::distance(h.begin(), h.end())) > limits.MaxHeaderFields) {
    return http::make_error_code(http::error::header_limit);
  }
  // A request body's length is known only when chunked is its final coding (or from Content-Length).
  if (h.count(http::field::transfer_encoding) && !parser.chunked()) {
    return http::make_error_code(http::error::bad_transfer_encoding);
  }
  // HTTP/1.1 names exactly one host; with none or two, which name the request is for is anyone's guess. A
  // value that is not a host at all (userinfo, a path, spaces) is no better.
  if (const size_t hosts = h.count(http::field::host); hosts > 1 || (hosts == 0 && h.version() >= 11) ||
                                                      (hosts == 1 && !IsHostValue(h[http::field::host]))) {
    return http::make_error_code(http::error::bad_field);
  }
  return {};
}

bool BodyDeclaredTooLong(const Parser& parser, const ListenerLimits& limits) {
  const auto length = parser.content_length();
  return length && *length > limits.BodyLimit;
}

int RefusalStatus(boost::beast::error_code ec, bool in_body) {
  static const auto& kParseErrors = http::make_error_code(http::error::bad_target).category();
  if (ec.category() != kParseErrors || ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return 0;
  }
  // In a body, the limit was met by a chunk header or the trailer section: not the request's header.
  return ec == http::error::header_limit && !in_body ? 431 : 400;
}

void Complete(Parser& parser, size_t head_fields, Request& req, RequestBody& body) {
  auto& msg = parser.get();
  size_t copied = 0;
  for (auto f = msg.begin(); f != msg.end() && copied < head_fields; ++f, ++copied) {
    req.Headers.emplace_back(std::string(f->name_string()), std::string(f->value()));
  }
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  std::string_view target = req.Target;
  size_t q = target.find('?');
  req.Path = net::PercentDecode(target.substr(0, q));
  if (q != std::string_view::npos) req.Query = std::string(target.substr(q + 1));
  body.Data = std::move(msg.body().data);
  body.TooLong = msg.body().too_long;
}

}  // namespace server::wire
