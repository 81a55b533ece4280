// Telegram bot: sendMessage with the chat id and the text; the token is part of the path. The Bot API answers
// {"ok": true, ...} on success.
#include "notify/kinds.h"
#include "base/text.h"

namespace notify::detail {
namespace {

class Telegram : public Channel {
 public:
  Telegram(Target t, std::string base) : t_(std::move(t)), base_(std::move(base)) {}
  base::Result<net::HttpRequest> Build(const Message& m, int64_t) const override {
    base::OrderedJson body;
    body["chat_id"] = t_.ChatID;
    body["text"] = base::Clip(m.Text(), kMaxChatText);
    return JsonPost(base_ + "/bot" + t_.Token + "/sendMessage", body);
  }
  bool Accepted(const net::HttpResponse& resp) const override {
    if (resp.Status < 200 || resp.Status > 299) return false;
    auto j = ReplyJSON(resp);
    return j.is_object() && j.contains("ok") && j["ok"] == true;
  }

 private:
  Target t_;
  std::string base_;
};

}  // namespace

std::unique_ptr<Channel> NewTelegram(const Target& t, const std::string& base) {
  return std::make_unique<Telegram>(t, base);
}

}  // namespace notify::detail
