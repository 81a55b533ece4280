#include "base/json.h"

#include <cctype>

#include "base/text.h"

namespace base {
namespace {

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
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028) out += "\\u2028";
    else if (cp == 0x2029) out += "\\u2029";
    else out += s.substr(i, n);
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

// Builds the value like the library's own DOM builder but refuses nesting deeper than kMaxJSONDepth, so no
// later walk over the value (writing, copying) can recurse as deep as the input likes.
class DepthLimited {
 public:
  using B = nlohmann::detail::json_sax_dom_parser<OrderedJson>;
  explicit DepthLimited(OrderedJson& out) : dom_(out, true) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(OrderedJson::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(OrderedJson::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(OrderedJson::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(OrderedJson::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool key(std::string& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class E>
  bool parse_error(std::size_t pos, const std::string& tok, const E& ex) { return dom_.parse_error(pos, tok, ex); }
  bool too_deep = false;

 private:
  bool deeper() {
    if (++depth_ <= kMaxJSONDepth) return true;
    too_deep = true;
    return false;
  }
  B dom_;
  size_t depth_ = 0;
};

// Stops the parser after the first complete top-level value when first_only is set.
Result<OrderedJson> parse(std::string_view text, bool first_only) {
  OrderedJson out;
  try {
    DepthLimited sax(out);
    OrderedJson::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, !first_only);
    if (sax.too_deep) return Fail("invalid JSON: nested deeper than " + std::to_string(kMaxJSONDepth) + " levels");
  } catch (const nlohmann::json::exception& e) {
    if (TrimSpace(text).empty()) return Fail(std::string(kEndOfJSONInput));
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

std::string StringMember(const OrderedJson& obj, const char* name) {
  if (!obj.is_object()) return "";
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

namespace testing {
std::string EncodeJSONString(std::string_view text) {
  std::string out;
  appendString(out, text);
  return out;
}
}  // namespace testing

Result<OrderedJson> ParseFirstJSON(std::string_view text) { return parse(text, true); }
Result<OrderedJson> ParseJSON(std::string_view text) { return parse(text, false); }

Result<JsonObjectReader> JsonObjectReader::From(const OrderedJson& value) {
  if (value.is_null()) return JsonObjectReader(nullptr);
  if (!value.is_object()) return Fail(std::string("json: cannot unmarshal ") + value.type_name() + " into object");
  return JsonObjectReader(&value);
}

Result<JsonObjectReader> JsonObjectReader::FirstOf(std::string_view text) {
  auto value = ParseFirstJSON(text);
  if (!value) return Fail(value.error());
  auto owned = std::make_shared<const OrderedJson>(std::move(*value));
  auto reader = From(*owned);
  if (!reader) return reader;
  reader->owned_ = std::move(owned);
  return reader;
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

}  // namespace base
