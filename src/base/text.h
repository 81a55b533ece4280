// Small exact text formats shared by messages and logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Durations as the request log writes them: "850ns", "153.2µs", "1.5ms", "2s", "1m2.5s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A text in double quotes with escapes, for messages that quote a value (%q).
std::string Quote(std::string_view text);

// Decodes the UTF-8 rune at s[i] into cp; gives its length, or 0 when the bytes there are not valid UTF-8
// (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp);

// Leading and trailing white space removed (ASCII and Unicode white space).
std::string TrimSpace(std::string_view text);
// The pieces of text between the separators, each trimmed as by TrimSpace; blank pieces are left out.
std::vector<std::string> SplitTrimmed(std::string_view text, char sep);
std::string ToLowerASCII(std::string_view text);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// An optional sign and decimal digits that fit a signed 64-bit integer; anything else is nullopt.
std::optional<int64_t> ParseInt64(std::string_view text);

// True for a textual IPv4 address (four decimal parts) or IPv6 address without a zone suffix.
bool IsIPAddress(std::string_view text);

// A URL fit to quote in an error or a log: user-info, query and fragment removed, since they may carry
// credentials or tokens ("https://u:p@h/x?token=1" reads "https://h/x").
std::string RedactURL(std::string_view url);

// A quoted reply body bounded for messages, the database and the log: at most max bytes, cut on a UTF-8
// boundary, with mark (by default "…") after the cut.
constexpr size_t kQuotedBodyMax = 300;
std::string Clip(std::string_view text, size_t max = kQuotedBodyMax, std::string_view mark = "…");

// "2006-01-02 15:04:05" in UTC for Unix seconds.
std::string FormatUTC(int64_t unix_seconds);
// The same in the device's local time zone, for texts a person reads on their phone.
std::string FormatLocal(int64_t unix_seconds);

}  // namespace base
