#include "acme/catalogue.h"

#include <gtest/gtest.h>

#include "acme/providers/registry.h"
#include "base/json.h"

namespace acme {
namespace {

TEST(Catalogue, ResolveCAIsExact) {
  auto le = ResolveCA("letsencrypt");
  ASSERT_TRUE(le.found);
  EXPECT_FALSE(le.entry.NeedEAB);
  EXPECT_EQ(le.entry.DirURL, "https://acme-v02.api.letsencrypt.org/directory");
  auto z = ResolveCA("zerossl");
  ASSERT_TRUE(z.found);
  EXPECT_TRUE(z.entry.NeedEAB);
  EXPECT_EQ(z.entry.DirURL, "https://acme.zerossl.com/v2/DV90");
  for (const char* key : {"LetsEncrypt", " letsencrypt", "letsencrypt ", "", "ZEROSSL"}) {
    auto r = ResolveCA(key);
    EXPECT_FALSE(r.found) << key;
    EXPECT_TRUE(r.entry.Key.empty() && r.entry.DirURL.empty() && !r.entry.NeedEAB) << key;
  }
  EXPECT_FALSE(lookupSpec("Cloudflare").found);
  EXPECT_TRUE(lookupSpec("httpreq").found);
}

TEST(Catalogue, JSONFormsAndOrder) {
  std::string groups;
  for (const ProviderSpec& p : ProviderList()) groups += p.Group + ",";
  EXPECT_EQ(groups, "cn,cn,cn,cn,overseas,overseas,overseas,overseas,overseas,overseas,custom,");
  EXPECT_EQ(base::EncodeJSON(ToJSON(lookupSpec("bunny").entry)),
            R"({"name":"bunny","display":"bunny.net DNS","group":"overseas","fields":[{"key":"api_key","label":"API Key","type":"password","required":true}]})");
  EXPECT_EQ(base::EncodeJSON(ToJSON(lookupSpec("dnspod").entry)),
            "{\"name\":\"dnspod\",\"display\":\"腾讯云DNSPod\",\"group\":\"cn\",\"fields\":[{\"key\":\"api_token\","
            "\"label\":\"API Token（ID,Token）\",\"type\":\"text\",\"required\":true,\"hint\":\"格式：\\u003cID\\u003e,"
            "\\u003cToken\\u003e\"}]}");
  EXPECT_EQ(base::EncodeJSON(ToJSON(CAList()[2])),
            R"({"key":"google","display":"Google Trust Services","dir_url":"https://dv.acme-v02.api.pki.goog/directory","need_eab":true})");
  size_t counts[] = {2, 1, 3, 2, 3, 2, 3, 2, 6, 1, 4};
  ASSERT_EQ(ProviderList().size(), 11u);
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(ProviderList()[i].Fields.size(), counts[i]) << i;
  for (const FieldSpec& f : lookupSpec("cloudflare").entry.Fields) {
    EXPECT_FALSE(f.Required);
    EXPECT_TRUE(ToJSON(lookupSpec("cloudflare").entry)["fields"][0].contains("required"));
  }
}

}  // namespace
}  // namespace acme
