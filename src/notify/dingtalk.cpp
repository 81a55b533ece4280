// DingTalk custom robot: the webhook address with its access_token; a text message. With the robot's signing
// secret, "timestamp" (milliseconds) and "sign" join the query: base64 of HMAC-SHA256 keyed by the secret over
// "<timestamp>\n<secret>", percent-escaped. DingTalk refuses a timestamp more than an hour off.
#include "base/base64.h"
#include "base/text.h"
#include "notify/kinds.h"

namespace notify::detail {
namespace {

class DingTalk : public Channel {
 public:
  explicit DingTalk(Target t) : t_(std::move(t)) {}
  base::Result<net::HttpRequest> Build(const Message& m, int64_t now_ms) const override {
    base::OrderedJson body;
    body["msgtype"] = "text";
    body["text"]["content"] = base::Clip(m.Text(), kMaxChatText);
    std::string url = t_.URL;
    if (!t_.Secret.empty()) {
      const std::string ts = std::to_string(now_ms);
      const std::string sign = base::Base64Encode(base::HmacSHA256(t_.Secret, ts + "\n" + t_.Secret));
      url += (url.find('?') == std::string::npos ? "?" : "&");
      url += "timestamp=" + ts + "&sign=" + net::PercentEncode(sign);
    }
    return JsonPost(url, body);
  }
  bool Accepted(const net::HttpResponse& resp) const override { return ZeroCode(resp, "errcode"); }

 private:
  Target t_;
};

}  // namespace

std::unique_ptr<Channel> NewDingTalk(const Target& t) { return std::make_unique<DingTalk>(t); }

}  // namespace notify::detail
