// The target as the API sees it: its checks on saving, its public form, and the channel that speaks its kind.
#include <algorithm>

#include "net/url.h"
#include "notify/kinds.h"

namespace notify {
namespace {

// Control bytes and spaces would reach the request line, so an address with one is refused outright.
bool plainText(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

bool httpURL(const std::string& url) {
  return (url.starts_with("https://") || url.starts_with("http://")) && !HostOf(url).empty() && plainText(url);
}

}  // namespace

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
    if (t.Token.find_first_of("/?#%") != std::string::npos || !plainText(t.Token)) {
      return base::Fail("Telegram Bot Token格式错误");
    }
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

}  // namespace notify
