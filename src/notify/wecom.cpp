// WeCom group robot: the whole webhook address (its key in the query) as the owner copied it; a text message.
// WeCom answers 200 with "errcode" 0 on success and a non-zero code (bad key, rate limit) otherwise.
#include "notify/kinds.h"
#include "base/text.h"

namespace notify::detail {
namespace {

class WeCom : public Channel {
 public:
  explicit WeCom(Target t) : t_(std::move(t)) {}
  base::Result<net::HttpRequest> Build(const Message& m, int64_t) const override {
    base::OrderedJson body;
    body["msgtype"] = "text";
    body["text"]["content"] = base::Clip(m.Text(), kMaxChatText);
    return JsonPost(t_.URL, body);
  }
  bool Accepted(const net::HttpResponse& resp) const override { return ZeroCode(resp, "errcode"); }

 private:
  Target t_;
};

}  // namespace

std::unique_ptr<Channel> NewWeCom(const Target& t) { return std::make_unique<WeCom>(t); }

}  // namespace notify::detail
