// The owner's own endpoint: a small JSON document; with a shared secret, the body's HMAC-SHA256 in hex in
// "X-Signature-256: sha256=<hex>", so the receiver can check the sender and that nothing was changed.
#include "notify/kinds.h"

namespace notify::detail {
namespace {

class Webhook : public Channel {
 public:
  explicit Webhook(Target t) : t_(std::move(t)) {}
  base::Result<net::HttpRequest> Build(const Message& m, int64_t) const override {
    base::OrderedJson body;
    body["event"] = m.Event;
    body["title"] = m.Title;
    body["domain"] = m.Domain;
    body["error"] = m.Error;
    body["expires_at"] = m.ExpiresAt;
    body["time"] = m.Time;
    body["text"] = m.Text();
    auto req = JsonPost(t_.URL, body);
    if (!t_.Secret.empty()) {
      req.Headers.emplace_back("X-Signature-256", "sha256=" + base::HexEncode(base::HmacSHA256(t_.Secret, req.Body)));
    }
    return req;
  }
  bool Accepted(const net::HttpResponse& resp) const override { return resp.Status >= 200 && resp.Status <= 299; }

 private:
  Target t_;
};

}  // namespace

std::unique_ptr<Channel> NewWebhook(const Target& t) { return std::make_unique<Webhook>(t); }

}  // namespace notify::detail
