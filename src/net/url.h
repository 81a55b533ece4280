// URLs as both directions of HTTP meet them: one parser (RFC 3986 references, checked as strictly as a
// careful client checks what a user typed), the parts a connection needs (host, port, request target), the
// form error texts may quote, and the percent codec.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

// A URL reference in its parts. Path, query and fragment keep their escapes as written.
struct URL {
  std::string Scheme;  // lower case; empty for a relative reference
  bool HasAuthority = false;
  std::string Authority;  // as written, user-info included
  std::string UserInfo;   // without the '@'
  std::string Host;      // as written; an IPv6 literal without its brackets
  std::string Port;      // digits as written; may be empty
  std::string Path;
  bool HasQuery = false;
  std::string Query;
  bool HasFragment = false;
  std::string Fragment;

  // host[:port] without user-info, IPv6 in brackets: what a Host header carries.
  std::string HostPort() const;
  // The port, or the scheme's default (80 for http, 443 for https).
  std::string PortOrDefault() const;
  // Path and query for a request line: "/" at least, never the fragment.
  std::string Target() const;
  // The reference written out again (user-info included).
  std::string String() const;
};

// Splits raw into its parts. Refused: control bytes, a malformed %XX escape, a scheme-less reference whose
// first segment holds a colon, a bad port or bracket, characters no host may hold. The error text names
// what is wrong in English.
base::Result<URL> ParseURL(std::string_view raw);

// An absolute http or https URL with a host and a port within 1-65535, as outgoing requests need; the
// errors read like Go's ("unsupported protocol scheme", "no host in request URL", "invalid port ...").
base::Result<URL> ParseHTTPURL(std::string_view raw);

// The authority of an absolute URL text without its user-info ("h:8080"), or empty when it has none; looser
// than ParseURL so that texts it refuses can still be named by their host.
std::string HostOf(std::string_view url);

// Percent-encodes text for a query value, a form value or a path segment: the unreserved characters of
// RFC 3986 (A-Z a-z 0-9 - _ . ~) kept, every other byte %XX in upper case.
std::string PercentEncode(std::string_view text);
// Decodes %XX escapes; a malformed escape is kept as it was written. With plus_is_space (form and query
// values) '+' reads as a space.
std::string PercentDecode(std::string_view text, bool plus_is_space = false);

}  // namespace net
