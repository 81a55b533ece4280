#include "acme/providers/json_access.h"

namespace acme::vendor {

const base::OrderedJson* Member(const base::OrderedJson& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(std::string(key));
  return it == j.end() ? nullptr : &*it;
}

const base::OrderedJson* Path(const base::OrderedJson& j, std::initializer_list<std::string_view> keys) {
  const base::OrderedJson* cur = &j;
  for (auto k : keys) {
    cur = Member(*cur, k);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string Str(const base::OrderedJson* j) {
  if (!j) return {};
  if (j->is_string()) return j->get<std::string>();
  if (j->is_number_integer() || j->is_number_unsigned()) return j->dump();
  return {};
}

std::string Str(const base::OrderedJson& j, std::string_view key) { return Str(Member(j, key)); }

}  // namespace acme::vendor
