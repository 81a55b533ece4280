// A list of HTTP header fields as both directions carry them: in arrival (or sending) order, names as
// written, repeated names kept; lookups compare names case-insensitively (RFC 9110 field names).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

class Headers : public std::vector<std::pair<std::string, std::string>> {
 public:
  using vector::vector;

  // The first value of that name; empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name by one with this value, at the end.
  void Set(std::string_view name, std::string value);
};

}  // namespace net
