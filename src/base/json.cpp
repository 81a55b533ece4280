#include "base/json.h"

#include <cctype>

#include "base/text.h"

namespace base {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n;
  uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void appendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") out += "\\u2028";
    else if (seq == "\xE2\x80\xA9") out += "\\u2029";
    else out += seq;
    i += n;
  }
  out += '"';
}

template <typename J>
void appendValue(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendString(out, it.key());
        out += ':';
        appendValue(out, it.value());
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string:
      appendString(out, v.template get_ref<const std::string&>());
      break;
    default:
      out += v.dump();
  }
}

// Stops the parser after the first complete top-level value.
Result<OrderedJson> parse(std::string_view text, bool first_only) {
  OrderedJson out;
  try {
    if (first_only) {
      nlohmann::detail::json_sax_dom_parser<OrderedJson> sax(out, true);
      OrderedJson::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
    } else {
      out = OrderedJson::parse(text.begin(), text.end());
    }
  } catch (const nlohmann::json::exception& e) {
    if (TrimSpace(text).empty()) return Fail("unexpected end of JSON input");
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest says where and why.
    std::string_view what = e.what();
    if (size_t close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return Fail("invalid JSON: " + std::string(what));
  }
  return out;
}

}  // namespace

std::string EncodeJSON(const Json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string EncodeJSON(const OrderedJson& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string EncodeJSONString(std::string_view text) {
  std::string out;
  appendString(out, text);
  return out;
}

Result<OrderedJson> ParseFirstJSON(std::string_view text) { return parse(text, true); }
Result<OrderedJson> ParseJSON(std::string_view text) { return parse(text, false); }

Result<JsonObjectReader> JsonObjectReader::From(const OrderedJson& value) {
  if (value.is_null()) return JsonObjectReader(nullptr);
  if (!value.is_object()) return Fail(std::string("json: cannot unmarshal ") + value.type_name() + " into object");
  return JsonObjectReader(&value);
}

const OrderedJson* JsonObjectReader::Find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  auto exact = object_->find(std::string(key));
  if (exact != object_->end()) return &exact.value();
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

namespace {
Error typeError(const OrderedJson& v, std::string_view key, std::string_view want) {
  return Error(std::string("json: cannot unmarshal ") + v.type_name() + " into field \"" + std::string(key) +
               "\" of type " + std::string(want));
}
}  // namespace

Result<std::string> JsonObjectReader::String(std::string_view key) const {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(typeError(*v, key, "string"));
  return v->get<std::string>();
}

Result<std::optional<int64_t>> JsonObjectReader::OptionalInt(std::string_view key) const {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return std::optional<int64_t>();
  if (v->is_number_integer()) return std::optional<int64_t>(v->get<int64_t>());
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return std::optional<int64_t>(static_cast<int64_t>(u));
  }
  return Fail(typeError(*v, key, "int"));
}

Result<bool> JsonObjectReader::Bool(std::string_view key) const {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) return Fail(typeError(*v, key, "bool"));
  return v->get<bool>();
}

std::string JsonObjectReader::Raw(std::string_view key) const {
  const OrderedJson* v = Find(key);
  if (v == nullptr) return std::string();
  return EncodeJSON(*v);
}

}  // namespace base
