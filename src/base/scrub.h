// Text that a peer sent back (a DNS hosting API, the custom endpoint, the CA, a notification target) made fit
// to quote in a reply, last_error, an activity-log row or a message. Proxy error pages and debug frameworks
// echo the request they got, its Authorization header included, so a quoted body may carry the very
// credentials the request was sent with; and its line breaks would split a log line or a message.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace base {

inline constexpr char kScrubbed[] = "***";

// text with each of secrets (the request's own secret values; empty ones ignored), the credentials of any
// "Basic" authorization (base64 of "user:password") and any "Bearer" token replaced by kScrubbed, and every
// control character (below 0x20, and 0x7f) replaced by a space. The length is not bounded: clip afterwards,
// so that a secret is never cut in two with its first half left standing.
std::string Scrub(std::string_view text, std::span<const std::string> secrets = {});

}  // namespace base
