#include "service/hint.h"

#include <initializer_list>
#include <string_view>

#include "acme/client.h"
#include "base/text.h"
#include "service/service.h"

namespace service {
namespace {

bool hasAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::string day(int64_t at) { return base::FormatLocal(at).substr(0, 10); }
std::string minute(int64_t at) { return base::FormatLocal(at).substr(0, 16); }

Hint noRoom() { return {"disk_space", "路由器数据目录空间不足，未向证书颁发机构申请：请清理存储空间后点击续期", "renew"}; }
Hint installedNotStored() {
  return {"install", "新证书已安装并正在使用，但未能保存到数据目录：请检查存储空间，无需重新申请", "none"};
}
Hint stillProcessing() { return {"ca_processing", "证书颁发机构仍在处理订单，订单已保留：请稍后点击续期取回证书", "renew"}; }

Hint caUnreachable(const HintContext& ctx) {
  std::string text = "暂时无法连接证书颁发机构（其服务中断或网络不通）";
  if (ctx.ExpiresAt <= 0) return {"ca_unreachable", text + "，尚无可用证书，请稍后点击申请", "renew"};
  text += "，当前证书有效至 " + day(ctx.ExpiresAt);
  if (ctx.AutoRenew && ctx.NextTryAt > 0) {
    text += "，将于 " + minute(ctx.NextTryAt) + " 自动重试，也可稍后点击续期";
  } else {
    text += "，请稍后点击续期";
  }
  return {"ca_unreachable", text, "renew"};
}

// The texts the issuing path writes, from the most specific to the most general: a DNS host's refusal is
// looked for before network words, which a CA outage and a DNS host outage share.
Hint byText(std::string_view t, const HintContext& ctx) {
  if (hasAny(t, {"空间不足"})) return noRoom();
  if (hasAny(t, {"证书已安装，但未能保存"})) return installedNotStored();
  if (hasAny(t, {"CA仍在处理订单"})) return stillProcessing();
  if (hasAny(t, {"rateLimited", "too many", "Too Many"}))
    return {"rate_limited", "证书颁发机构限制了申请频率：请等待限制解除（通常数小时）后再续期，频繁重试会延长限制", "none"};
  if (hasAny(t, {"SignatureDoesNotMatch", "InvalidAccessKeyId", "AuthFailure", "InvalidAccessKey", "HTTP 401",
                 "HTTP 403", "凭证", "Unauthorized", "Forbidden", "invalid credentials", "Authentication"}))
    return {"credentials", "DNS服务商拒绝了API密钥：请在编辑中检查密钥是否正确、未过期，并有修改DNS解析的权限", "edit"};
  if (hasAny(t, {"could not find the zone", "zone not found", "找不到", "could not find the name servers"}))
    return {"zone", "在所选DNS服务商的账户中找不到该域名：请确认域名托管在该服务商，且密钥属于该账户", "edit"};
  if (hasAny(t, {"propagation", "did not return the expected TXT"}))
    return {"propagation", "DNS验证记录尚未在权威服务器上生效（服务商同步较慢）：请稍后点击续期", "renew"};
  if (hasAny(t, {"创建ACME客户端失败", "get directory", "nonce", "注册ACME account失败", "acme:error:serverInternal"}))
    return caUnreachable(ctx);
  // The router's web server is made to answer the challenge before anything is ordered.
  if (hasAny(t, {"webman.conf"}))
    return {"http01", "未能在路由器的Web服务上准备HTTP验证，尚未向证书颁发机构申请：请检查路由器的Web服务后点击续期",
            "renew"};
  if (hasAny(t, {"HTTP-01", "http-01", "webroot"}) ||
      (ctx.HTTP01 && hasAny(t, {"acme:error:unauthorized", "acme:error:connection", "acme:error:incorrectResponse",
                                "acme:error:dns"})))
    return {"http01", "证书颁发机构无法通过HTTP访问验证文件：请确认域名解析到这台路由器、80端口可从互联网访问，然后点击续期",
            "renew"};
  if (hasAny(t, {"acme:error:unauthorized", "acme:error:incorrectResponse"}))
    return {"propagation", "证书颁发机构未查到正确的DNS验证记录：请确认域名的DNS托管在所选服务商后点击续期", "renew"};
  if (hasAny(t, {"写入证书失败", "写入私钥失败", "证书验证失败", "连接https端口失败", "证书与域名", "证书入库失败", "nginx", "证书和私钥不匹配"}))
    return {"install", "证书已签发，但安装到路由器失败，原证书仍在使用：请检查路由器的Web服务后点击续期", "renew"};
  return {"other", "申请未成功，原因见详情：请检查配置后点击续期", "edit"};
}

}  // namespace

Hint HintOf(const base::Error& err, const HintContext& ctx) {
  if (base::Is(err, kNoRoom)) return noRoom();
  if (base::Is(err, kInstalledNotStored)) return installedNotStored();
  if (base::Is(err, acme::kStillProcessing)) return stillProcessing();
  return byText(err.text(), ctx);
}

base::OrderedJson ToJSON(const Hint& hint) {
  base::OrderedJson j = base::OrderedJson::object();
  j["class"] = hint.Class;
  j["text"] = hint.Text;
  j["action"] = hint.Action;
  return j;
}

}  // namespace service
