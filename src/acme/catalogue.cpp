#include "acme/catalogue.h"

namespace acme {
namespace {

const std::vector<CAEntry>& CAs() {
  static const std::vector<CAEntry> list = {
      {"letsencrypt", "Let's Encrypt", "https://acme-v02.api.letsencrypt.org/directory", false},
      {"zerossl", "ZeroSSL", "https://acme.zerossl.com/v2/DV90", true},
      {"google", "Google Trust Services", "https://dv.acme-v02.api.pki.goog/directory", true},
  };
  return list;
}

}  // namespace

std::span<const CAEntry> CAList() { return CAs(); }

CALookup ResolveCA(std::string_view key) {
  for (const CAEntry& ca : CAs()) {
    if (ca.Key == key) return {ca, true};
  }
  return {};
}

base::OrderedJson ToJSON(const CAEntry& ca) {
  base::OrderedJson j = base::OrderedJson::object();
  j["key"] = ca.Key;
  j["display"] = ca.Display;
  j["dir_url"] = ca.DirURL;
  j["need_eab"] = ca.NeedEAB;
  return j;
}

base::OrderedJson ToJSON(const ProviderEntry& provider) {
  base::OrderedJson fields = base::OrderedJson::array();
  for (const FieldEntry& f : provider.Fields) {
    base::OrderedJson jf = base::OrderedJson::object();
    jf["key"] = f.Key;
    jf["label"] = f.Label;
    jf["type"] = f.Type;
    jf["required"] = f.Required;
    if (!f.Hint.empty()) jf["hint"] = f.Hint;
    fields.push_back(std::move(jf));
  }
  base::OrderedJson j = base::OrderedJson::object();
  j["name"] = provider.Name;
  j["display"] = provider.Display;
  j["group"] = provider.Group;
  j["fields"] = std::move(fields);
  return j;
}

}  // namespace acme
