// The hint of a failure: the errors the issuing path writes, each to its class and next step.
#include "service/hint.h"

#include <gtest/gtest.h>

#include "acme/client.h"
#include "base/text.h"
#include "service/service.h"

namespace service {
namespace {

TEST(Hint, TextsTheIssuingPathWritesFindTheirClass) {
  const struct {
    std::string error;
    bool http01;
    std::string klass, action;
  } cases[] = {
      {"申请失败: 申请证书失败: alidns: DescribeDomains 失败 (HTTP 403): SignatureDoesNotMatch: string to sign", false,
       "credentials", "edit"},
      {"申请失败: 申请证书失败: cloudflare: could not find the zone of _acme-challenge.a.example.com", false, "zone",
       "edit"},
      {"申请失败: 申请证书失败: propagation: time limit exceeded: last error: NS a.ns did not return the expected TXT "
       "record",
       false, "propagation", "renew"},
      {"申请失败: 创建ACME客户端失败: get directory at 'https://ca/dir': connection refused", false, "ca_unreachable",
       "renew"},
      {"申请失败: 申请证书失败: urn:ietf:params:acme:error:rateLimited: too many certificates", false, "rate_limited",
       "none"},
      {"申请失败: 申请证书失败: acme: authorization for a.example.com: urn:ietf:params:acme:error:connection: "
       "Fetching http://a.example.com/.well-known/acme-challenge/x: Timeout",
       true, "http01", "renew"},
      {"申请失败: 申请证书失败: acme: authorization for a.example.com: urn:ietf:params:acme:error:unauthorized: "
       "Incorrect TXT record",
       false, "propagation", "renew"},
      {"申请失败: 证书验证失败: 连接https端口失败: handshake", false, "install", "renew"},
      {"申请失败: 读取webman.conf失败: open /usr/openresty/conf/webman.conf: no such file or directory", true, "http01",
       "renew"},
      {"申请失败: 数据目录 /data 空间不足: 剩余 12 KiB", false, "disk_space", "renew"},
      {"申请失败: 订单被拒绝 <b>", false, "other", "edit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Hint h = HintOf(base::Error(c.error), HintContext{.HTTP01 = c.http01});
    EXPECT_EQ(h.Class, c.klass);
    EXPECT_EQ(h.Action, c.action);
    EXPECT_FALSE(h.Text.empty());
    EXPECT_EQ(h.Text.find('\n'), std::string::npos);
  }
}

// By identity, whatever the text around it.
TEST(Hint, KindsWinOverTexts) {
  const struct {
    base::Error error;
    std::string klass;
  } cases[] = {
      {base::Wrap("申请失败", base::Error::Of(acme::kStillProcessing)), "ca_processing"},
      {base::Wrap("申请失败", base::Error("HTTP 403", &kNoRoom)), "disk_space"},
      {base::Error("证书已安装，但未能保存: disk full", &kInstalledNotStored), "install"},
  };
  for (const auto& c : cases) EXPECT_EQ(HintOf(c.error, {}).Class, c.klass) << c.error.text();
}

// An outage names the date the certificate runs to, and the next automatic try only when there will be one.
TEST(Hint, CAOutageNamesTheNextTryOnlyWithAutomaticRenewal) {
  const base::Error outage("申请失败: 创建ACME客户端失败: connection refused");
  const int64_t expires = 1900000000, next = 1890000000;
  const std::string day = base::FormatLocal(expires).substr(0, 10), at = base::FormatLocal(next).substr(0, 16);
  const Hint automatic = HintOf(outage, {.AutoRenew = true, .ExpiresAt = expires, .NextTryAt = next});
  EXPECT_NE(automatic.Text.find("当前证书有效至 " + day), std::string::npos) << automatic.Text;
  EXPECT_NE(automatic.Text.find(at), std::string::npos) << automatic.Text;
  const Hint manual = HintOf(outage, {.AutoRenew = false, .ExpiresAt = expires, .NextTryAt = next});
  EXPECT_TRUE(manual.Text.ends_with("当前证书有效至 " + day + "，请稍后点击续期")) << manual.Text;
}

}  // namespace
}  // namespace service
