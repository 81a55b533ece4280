#include <openssl/hmac.h>

#include "base/text.h"
#include "net/url.h"
#include "notify/kinds.h"

namespace notify {
namespace {

bool httpURL(const std::string& url) {
  return (url.starts_with("https://") || url.starts_with("http://")) && !HostOf(url).empty() &&
         url.find_first_of(" \r\n\t") == std::string::npos;
}

}  // namespace

std::string Message::Text() const {
  std::string out = "【证书提醒】" + Title + "\n域名: " + Domain;
  if (!Error.empty()) out += "\n错误: " + Error;
  if (ExpiresAt > 0) out += "\n到期: " + base::FormatLocal(ExpiresAt);
  out += "\n时间: " + base::FormatLocal(Time);
  return out;
}

base::OrderedJson PublicJSON(const Target& t) {
  base::OrderedJson j;
  j["kind"] = t.Kind;
  j["host"] = HostOf(t.URL);
  j["url_set"] = !t.URL.empty();
  j["secret_set"] = !t.Secret.empty();
  j["token_set"] = !t.Token.empty();
  j["chat_id"] = t.ChatID;
  return j;
}

std::string HostOf(const std::string& url) { return net::HostOf(url); }

base::Status Validate(const Target& t) {
  if (t.Kind == "telegram") {
    if (t.Token.empty() || t.ChatID.empty()) return base::Fail("Telegram通知需要填写Bot Token和Chat ID");
    if (t.Token.find_first_of("/?#% \r\n") != std::string::npos) return base::Fail("Telegram Bot Token格式错误");
    return {};
  }
  if (t.Kind != "webhook" && t.Kind != "wecom" && t.Kind != "dingtalk" && t.Kind != "feishu") {
    return base::Fail("不支持的通知类型: " + t.Kind);
  }
  if (t.URL.empty()) return base::Fail("请填写通知地址");
  if (!httpURL(t.URL)) return base::Fail("通知地址必须以http://或https://开头");
  return {};
}

base::Result<std::unique_ptr<Channel>> MakeChannel(const Target& t, const std::string& telegram_base) {
  if (auto st = Validate(t); !st) return base::Fail(st.error());
  if (t.Kind == "webhook") return detail::NewWebhook(t);
  if (t.Kind == "wecom") return detail::NewWeCom(t);
  if (t.Kind == "dingtalk") return detail::NewDingTalk(t);
  if (t.Kind == "feishu") return detail::NewFeishu(t);
  return detail::NewTelegram(t, telegram_base);
}

namespace detail {

net::HttpRequest JsonPost(const std::string& url, const base::OrderedJson& body) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  req.body = base::EncodeJSON(body);
  req.timeout = std::chrono::milliseconds(10000);
  // A notification is one request, and the notifier's client lives as long as the process: nothing to keep.
  req.keep_connection = false;
  return req;
}

std::string HmacSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

base::OrderedJson ReplyJSON(const net::HttpResponse& resp) {
  auto v = base::ParseJSON(resp.body);
  return v ? *v : base::OrderedJson();
}

bool ZeroCode(const net::HttpResponse& resp, const char* name) {
  if (resp.status < 200 || resp.status > 299) return false;
  auto j = ReplyJSON(resp);
  if (!j.is_object() || !j.contains(name) || !j[name].is_number_integer()) return false;
  return j[name].get<int64_t>() == 0;
}

}  // namespace detail
}  // namespace notify
