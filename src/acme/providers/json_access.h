// Member access into a vendor's JSON reply that never throws, whatever the reply's shape.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json.h"

namespace acme::vendor {

const base::OrderedJson* Member(const base::OrderedJson& j, std::string_view key);
const base::OrderedJson* Path(const base::OrderedJson& j, std::initializer_list<std::string_view> keys);
// A string member as is, a number as its decimal text, anything else empty.
std::string Str(const base::OrderedJson* j);
std::string Str(const base::OrderedJson& j, std::string_view key);

}  // namespace acme::vendor
