#include "base/json.h"

#include <gtest/gtest.h>

TEST(Json, EncodesWithHtmlSafeEscapesAndKeepsUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"证书已更新，等待", "\"证书已更新，等待\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"q\"\\\n\t\x01", R"("q\"\\\n\t\u0001")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},  // overlong encodings are not valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(base::testing::EncodeJSONString(c.in), c.want) << c.in;
}

TEST(Json, OuterObjectsSortKeysRecordsKeepOrder) {
  base::Json outer = {{"time", 5}, {"ok", true}};
  EXPECT_EQ(base::EncodeJSON(outer), R"({"ok":true,"time":5})");
  base::OrderedJson rec;
  rec["zeta"] = 1;
  rec["alpha"] = nullptr;
  rec["list"] = base::OrderedJson::array({1, "x"});
  EXPECT_EQ(base::EncodeJSON(rec), R"({"zeta":1,"alpha":null,"list":[1,"x"]})");
}

TEST(Json, ParseFirstIgnoresTrailingBytes) {
  auto v = base::ParseFirstJSON(R"({"a":1} garbage {)");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 1);
  EXPECT_FALSE(base::ParseFirstJSON(""));
  EXPECT_FALSE(base::ParseFirstJSON("{\"a\":"));
  EXPECT_FALSE(base::ParseJSON(R"({"a":1} x)"));
}

TEST(Json, ObjectReaderMatchesExactThenCaseInsensitive) {
  auto v = base::ParseJSON(R"({"DOMAIN":"upper","domain":"exact","Email":"e","auto_renew":null,"n":3,"s":5})");
  ASSERT_TRUE(v);
  auto r = base::JsonObjectReader::From(*v);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->String("domain"), "exact");
  EXPECT_EQ(*r->String("email"), "e");
  EXPECT_EQ(*r->String("missing"), "");
  EXPECT_FALSE(r->OptionalInt("auto_renew")->has_value());
  EXPECT_EQ(r->OptionalInt("n")->value(), 3);
  EXPECT_FALSE(r->String("s"));       // a number where text is expected
  EXPECT_FALSE(r->OptionalInt("domain"));
  ASSERT_NE(r->Find("N"), nullptr);  // the lookup the typed readers share
  EXPECT_EQ(*r->Find("N"), 3);
  EXPECT_EQ(r->Find("nothing"), nullptr);
  EXPECT_FALSE(base::JsonObjectReader::From(base::OrderedJson::array()));
  EXPECT_TRUE(base::JsonObjectReader::From(base::OrderedJson()));
}

// Nesting is bounded while parsing, so a small hostile body cannot make a later walk recurse without end.
TEST(JsonRead, NestingDeeperThanTheLimitIsRefused) {
  auto nested = [](size_t depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); };
  EXPECT_TRUE(base::ParseFirstJSON(nested(base::kMaxJSONDepth, '[', ']')));
  EXPECT_TRUE(base::ParseJSON("{\"a\":" + nested(base::kMaxJSONDepth - 1, '[', ']') + "}"));
  for (size_t depth : {base::kMaxJSONDepth + 1, size_t{8000}, size_t{200000}}) {
    EXPECT_FALSE(base::ParseFirstJSON(nested(depth, '[', ']'))) << depth;
    EXPECT_FALSE(base::ParseJSON(std::string(depth, '[') + "1" + std::string(depth, ']'))) << depth;
  }
  std::string objects;
  for (int i = 0; i < 8000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(base::ParseFirstJSON(objects + "1" + std::string(8000, '}')));
}
