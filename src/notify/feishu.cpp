// Feishu/Lark custom bot: the webhook address (its token in the path); a text message. With the bot's signing
// secret the body carries "timestamp" (seconds, as text) and "sign": base64 of HMAC-SHA256 keyed by
// "<timestamp>\n<secret>" over an empty message. Feishu answers "code" 0 on success.
#include "base/base64.h"
#include "base/text.h"
#include "notify/kinds.h"

namespace notify::detail {
namespace {

class Feishu : public Channel {
 public:
  explicit Feishu(Target t) : t_(std::move(t)) {}
  base::Result<net::HttpRequest> Build(const Message& m, int64_t now_ms) const override {
    base::OrderedJson body;
    if (!t_.Secret.empty()) {
      const std::string ts = std::to_string(now_ms / 1000);
      body["timestamp"] = ts;
      body["sign"] = base::Base64Encode(base::HmacSHA256(ts + "\n" + t_.Secret, ""));
    }
    body["msg_type"] = "text";
    body["content"]["text"] = base::Clip(m.Text(), kMaxChatText);
    return JsonPost(t_.URL, body);
  }
  bool Accepted(const net::HttpResponse& resp) const override { return ZeroCode(resp, "code"); }

 private:
  Target t_;
};

}  // namespace

std::unique_ptr<Channel> NewFeishu(const Target& t) { return std::make_unique<Feishu>(t); }

}  // namespace notify::detail
