// The compiled-in catalogue of certificate authorities, and the form of a DNS provider's entry with its
// credential fields as the API and the console show it (the entries themselves are the provider registry's).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace acme {

struct CAEntry {
  std::string Key;
  std::string Display;
  std::string DirURL;
  bool NeedEAB = false;
};

struct FieldEntry {
  std::string Key;
  std::string Label;
  std::string Type;  // "text" or "password"
  bool Required = false;
  std::string Hint;  // left out of the JSON form when empty
};

struct ProviderEntry {
  std::string Name;
  std::string Display;
  std::string Group;  // "cn", "overseas" or "custom"
  std::vector<FieldEntry> Fields;
};

std::span<const CAEntry> CAList();

// Exact, case-sensitive; Found is false (and Entry empty) when nothing matches.
struct CALookup {
  CAEntry Entry;
  bool Found = false;
};
CALookup ResolveCA(std::string_view key);

// The JSON forms the API replies with (records keep their field order).
base::OrderedJson ToJSON(const CAEntry& ca);
base::OrderedJson ToJSON(const ProviderEntry& provider);

}  // namespace acme
