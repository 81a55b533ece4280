// Inside the notify module: the constructor of each kind and the pieces they share.
#pragma once

#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "notify/notify.h"

namespace notify::detail {

std::unique_ptr<Channel> NewWebhook(const Target& t);
std::unique_ptr<Channel> NewWeCom(const Target& t);
std::unique_ptr<Channel> NewDingTalk(const Target& t);
std::unique_ptr<Channel> NewFeishu(const Target& t);
std::unique_ptr<Channel> NewTelegram(const Target& t, const std::string& base);

// A JSON POST of body to url.
net::HttpRequest JsonPost(const std::string& url, const base::OrderedJson& body);
// The reply body as JSON, or a null value when it is not JSON.
base::OrderedJson ReplyJSON(const net::HttpResponse& resp);
// True for a 2xx reply whose JSON member name holds the number 0 (the robots' "errcode"/"code").
bool ZeroCode(const net::HttpResponse& resp, const char* name);

// Chat messages are short: vendors cap text at 2 to 4 KiB.
inline constexpr size_t kMaxChatText = 2000;

}  // namespace notify::detail
