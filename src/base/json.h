// The JSON wire rules every reply and stored object follows. Writing: compact; "<", ">", "&", U+2028 and
// U+2029 inside strings escaped as \u003c \u003e \u0026 \u2028 \u2029; other UTF-8 as is; invalid UTF-8
// written as \ufffd. ordered_json keeps a record's field order; plain json sorts keys (outer reply objects).
// Reading: the first complete value only (trailing bytes ignored); members looked up by exact name first,
// then case-insensitively; a member of the wrong type is an error; null for an optional integer is "not given".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::json;                // objects with sorted keys
using OrderedJson = nlohmann::ordered_json;  // objects in insertion order

std::string EncodeJSON(const Json& value);
std::string EncodeJSON(const OrderedJson& value);

// The string member name of obj, exact name only; empty when obj is not an object or the member is missing or
// not a string.
std::string StringMember(const OrderedJson& obj, const char* name);

// Objects and arrays nested deeper than this are refused by the parsers below; no record here comes close.
constexpr size_t kMaxJSONDepth = 64;

// The parsers' error for text with no value in it.
constexpr std::string_view kEndOfJSONInput = "unexpected end of JSON input";

// Parses the first complete JSON value of text; anything after it is ignored.
Result<OrderedJson> ParseFirstJSON(std::string_view text);
// Parses text that must hold exactly one JSON value (white space around it allowed).
Result<OrderedJson> ParseJSON(std::string_view text);

// Reads members of one decoded JSON object into record fields.
class JsonObjectReader {
 public:
  // Fails when value is neither an object nor null (null reads as an object without members).
  static Result<JsonObjectReader> From(const OrderedJson& value);
  // A request body's object: the first JSON value of text (what follows it is ignored), which must be an
  // object or null; the reader keeps the value. Fails on anything else.
  static Result<JsonObjectReader> FirstOf(std::string_view text);

  // A missing member or null leaves the default; a value of another type is an error.
  Result<std::string> String(std::string_view key) const;
  Result<std::optional<int64_t>> OptionalInt(std::string_view key) const;
  const OrderedJson* Find(std::string_view key) const;

 private:
  explicit JsonObjectReader(const OrderedJson* object) : object_(object) {}
  const OrderedJson* object_;
  std::shared_ptr<const OrderedJson> owned_;  // the value behind object_ when the reader parsed it itself
};

namespace testing {
// A JSON string literal for text, with the escaping rules above (quotes included).
std::string EncodeJSONString(std::string_view text);
}  // namespace testing

}  // namespace base
