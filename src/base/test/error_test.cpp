#include "base/error.h"

#include <gtest/gtest.h>

namespace {
constexpr base::ErrorKind kSample{"sample identity"};
}

TEST(Error, WrapKeepsCauseReachableThroughLayers) {
  base::Error inner = base::Error::Of(kSample);
  base::Error outer = base::Wrap("申请失败", base::Wrap("初始化数据库失败", inner));
  EXPECT_EQ(outer.text(), "申请失败: 初始化数据库失败: sample identity");
  EXPECT_TRUE(base::Is(outer, kSample));
  EXPECT_FALSE(base::Is(outer, base::kNotExist));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "初始化数据库失败: sample identity");
}

TEST(Error, SameTextIsNotSameIdentity) {
  EXPECT_FALSE(base::Is(base::Error("sample identity"), kSample));
}
