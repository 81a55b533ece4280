#include "acme/catalogue.h"

#include <gtest/gtest.h>

#include "acme/providers/registry.h"
#include "base/json.h"

namespace acme {
namespace {

using testing::lookupEntry;

TEST(Catalogue, ResolveCAIsExact) {
  auto le = ResolveCA("letsencrypt");
  ASSERT_TRUE(le.Found);
  EXPECT_FALSE(le.Entry.NeedEAB);
  EXPECT_EQ(le.Entry.DirURL, "https://acme-v02.api.letsencrypt.org/directory");
  auto z = ResolveCA("zerossl");
  ASSERT_TRUE(z.Found);
  EXPECT_TRUE(z.Entry.NeedEAB);
  EXPECT_EQ(z.Entry.DirURL, "https://acme.zerossl.com/v2/DV90");
  for (const char* key : {"LetsEncrypt", " letsencrypt", "letsencrypt ", "", "ZEROSSL"}) {
    auto r = ResolveCA(key);
    EXPECT_FALSE(r.Found) << key;
    EXPECT_TRUE(r.Entry.Key.empty() && r.Entry.DirURL.empty() && !r.Entry.NeedEAB) << key;
  }
  EXPECT_FALSE(lookupEntry("Cloudflare").Found);
  EXPECT_TRUE(lookupEntry("httpreq").Found);
}

TEST(Catalogue, JSONFormsAndOrder) {
  std::string groups;
  for (const ProviderEntry& p : ProviderList()) groups += p.Group + ",";
  EXPECT_EQ(groups, "cn,cn,cn,cn,overseas,overseas,overseas,overseas,overseas,overseas,custom,");
  EXPECT_EQ(base::EncodeJSON(ToJSON(lookupEntry("bunny").Entry)),
            R"({"name":"bunny","display":"bunny.net DNS","group":"overseas","fields":[{"key":"api_key","label":"API Key","type":"password","required":true}]})");
  EXPECT_EQ(base::EncodeJSON(ToJSON(lookupEntry("dnspod").Entry)),
            "{\"name\":\"dnspod\",\"display\":\"腾讯云DNSPod\",\"group\":\"cn\",\"fields\":[{\"key\":\"api_token\","
            "\"label\":\"API Token（ID,Token）\",\"type\":\"text\",\"required\":true,\"hint\":\"格式：\\u003cID\\u003e,"
            "\\u003cToken\\u003e\"}]}");
  EXPECT_EQ(base::EncodeJSON(ToJSON(CAList()[2])),
            R"({"key":"google","display":"Google Trust Services","dir_url":"https://dv.acme-v02.api.pki.goog/directory","need_eab":true})");
  size_t counts[] = {2, 1, 3, 2, 3, 2, 3, 2, 6, 1, 4};
  ASSERT_EQ(ProviderList().size(), 11u);
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(ProviderList()[i].Fields.size(), counts[i]) << i;
  for (const FieldEntry& f : lookupEntry("cloudflare").Entry.Fields) {
    EXPECT_FALSE(f.Required);
    EXPECT_TRUE(ToJSON(lookupEntry("cloudflare").Entry)["fields"][0].contains("required"));
  }
}

}  // namespace
}  // namespace acme
