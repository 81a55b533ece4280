// What every kind builds on: the message's plain text, the JSON request, and the reading of a robot's reply.
#include "base/text.h"
#include "notify/kinds.h"

namespace notify {

std::string Message::Text() const {
  std::string out = "【证书提醒】" + Title + "\n域名: " + Domain;
  if (!Error.empty()) out += "\n错误: " + Error;
  if (ExpiresAt > 0) out += "\n到期: " + base::FormatLocal(ExpiresAt);
  out += "\n时间: " + base::FormatLocal(Time);
  return out;
}

namespace detail {

net::HttpRequest JsonPost(const std::string& url, const base::OrderedJson& body) {
  net::HttpRequest req;
  req.Method = "POST";
  req.URL = url;
  req.Headers = {{"Content-Type", "application/json; charset=utf-8"}};
  req.Body = base::EncodeJSON(body);
  req.Timeout = std::chrono::milliseconds(10000);
  // A notification is one request, and the notifier's client lives as long as the process: nothing to keep.
  req.KeepConnection = false;
  return req;
}

base::OrderedJson ReplyJSON(const net::HttpResponse& resp) {
  auto v = base::ParseJSON(resp.Body);
  return v ? *v : base::OrderedJson();
}

bool ZeroCode(const net::HttpResponse& resp, const char* name) {
  if (resp.Status < 200 || resp.Status > 299) return false;
  auto j = ReplyJSON(resp);
  if (!j.is_object() || !j.contains(name) || !j[name].is_number_integer()) return false;
  return j[name].get<int64_t>() == 0;
}

}  // namespace detail
}  // namespace notify
