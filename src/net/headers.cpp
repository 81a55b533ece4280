#include "net/headers.h"

#include <algorithm>

#include "base/text.h"

namespace net {

std::string Headers::Get(std::string_view name) const {
  auto it = std::find_if(begin(), end(), [&](const auto& h) { return base::EqualFoldASCII(h.first, name); });
  return it == end() ? std::string() : it->second;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(begin(), end(), [&](const auto& h) { return base::EqualFoldASCII(h.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  std::erase_if(*this, [&](const auto& h) { return base::EqualFoldASCII(h.first, name); });
  emplace_back(std::string(name), std::move(value));
}

}  // namespace net
