#include "server/request_wire.h"

#include <string_view>

#include <boost/beast/http/error.hpp>

#include "net/url.h"

namespace server::wire {

namespace http = boost::beast::http;

void Prepare(Parser& parser, const ListenerLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.MaxHeaderBytes));
  parser.body_limit(boost::none);  // the body type keeps at most the limit and drops the rest
}

boost::beast::error_code AcceptHead(Parser& parser, const ListenerLimits& limits, net::Headers& fields) {
  // A request body's length is known only when chunked is its final coding (or from Content-Length).
  if (parser.get().count(http::field::transfer_encoding) && !parser.chunked()) {
    return http::make_error_code(http::error::bad_transfer_encoding);
  }
  // HTTP/1.1 names exactly one host; with none or two, which name the request is for is anyone's guess.
  if (const size_t hosts = parser.get().count(http::field::host);
      hosts > 1 || (hosts == 0 && parser.get().version() >= 11)) {
    return http::make_error_code(http::error::bad_field);
  }
  parser.get().body().limit = limits.BodyLimit;
  fields.clear();
  for (const auto& f : parser.get()) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return {};
}

int RefusalStatus(boost::beast::error_code ec, bool in_body) {
  static const auto& kParseErrors = http::make_error_code(http::error::bad_target).category();
  if (ec.category() != kParseErrors || ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return 0;
  }
  // In a body, the limit was met by a chunk header or the trailer section: not the request's header.
  return ec == http::error::header_limit && !in_body ? 431 : 400;
}

void Complete(Parser& parser, Request& req, RequestBody& body) {
  auto& msg = parser.get();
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
