#include <algorithm>
#include <chrono>
#include <vector>

#include "base/json.h"
#include "base/scrub.h"
#include "base/text.h"
#include "base/time.h"
#include "notify/kinds.h"

namespace notify {
namespace {

constexpr int64_t kDay = 86400;
constexpr size_t kMaxQueued = 32;
constexpr size_t kMaxError = 400;     // error text inside a message
constexpr size_t kMaxSnippet = 200;   // the target's reply, in a log row or the test answer
constexpr char kNoTarget[] = "未配置通知目标";
constexpr size_t kMinSecretPart = 6;  // shorter parts of an address ("1", "send") would mangle ordinary words

std::string encodeTarget(const Target& t) {
  base::OrderedJson j;
  j["kind"] = t.Kind;
  j["url"] = t.URL;
  j["secret"] = t.Secret;
  j["token"] = t.Token;
  j["chat_id"] = t.ChatID;
  return base::EncodeJSON(j);
}

base::Result<Target> decodeTarget(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v) return base::Fail(v.error());
  auto r = base::JsonObjectReader::From(*v);
  if (!r) return base::Fail(r.error());
  return TargetFrom(*r);
}

// The texts that give a target away: the whole address, its path and query (robots keep their token there,
// and vendors echo the request address in refusals), the path alone, each query value and a long last path
// segment.
std::vector<std::string> secretsOf(const Target& t) {
  std::vector<std::string> out = {t.URL, t.Token, t.Secret};
  const std::string host = HostOf(t.URL);
  if (size_t at = t.URL.find(host); !host.empty() && at != std::string::npos) {
    const std::string target = t.URL.substr(at + host.size());
    out.push_back(target);
    const std::string path = target.substr(0, target.find('?'));
    out.push_back(path);
    out.push_back(path.substr(path.rfind('/') + 1));
    if (size_t q = target.find('?'); q != std::string::npos) {
      std::string query = target.substr(q + 1);
      for (size_t start = 0; start <= query.size();) {
        size_t amp = query.find('&', start);
        std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (size_t eq = pair.find('='); eq != std::string::npos) out.push_back(pair.substr(eq + 1));
        if (amp == std::string::npos) break;
        start = amp + 1;
      }
    }
  }
  std::erase_if(out, [](const std::string& part) { return part.size() < kMinSecretPart; });
  return out;
}

// A text from the target or the client about it, fit to quote: the target's secrets and any echoed
// credentials replaced, control characters flattened.
std::string scrub(std::string_view text, const Target& t) { return base::Scrub(text, secretsOf(t)); }

// Where a message went, as logs and errors may name it: the kind and the host, never the path or query.
std::string where(const Target& t, const std::string& telegram_base) {
  return t.Kind + " " + HostOf(t.Kind == "telegram" ? telegram_base : t.URL);
}

// The per-domain memory of what was sent, kept in the settings table so a restart does not repeat a message.
struct DomainState {
  bool failing = false;
  int64_t failure_alert = 0;
  int64_t expiry_alert = 0;
};

DomainState readState(store::Store& st, const std::string& domain) {
  DomainState s;
  auto text = st.GetSetting(kStateKey);
  if (!text || !text->has_value()) return s;
  auto v = base::ParseJSON(**text);
  if (!v || !v->is_object() || !v->contains(domain)) return s;
  const auto& d = (*v)[domain];
  if (!d.is_object()) return s;
  s.failing = d.value("failing", false);
  s.failure_alert = d.value("failure_alert", int64_t{0});
  s.expiry_alert = d.value("expiry_alert", int64_t{0});
  return s;
}

// Only the domain at hand is kept: the device has one configuration, and a renamed one starts afresh. A state
// that cannot be written leaves the old one, so a restart may repeat a message: that is worth a row.
void writeState(store::Store& st, const base::RowSink& rows, const std::string& domain, const DomainState& s) {
  base::OrderedJson d;
  d["failing"] = s.failing;
  d["failure_alert"] = s.failure_alert;
  d["expiry_alert"] = s.expiry_alert;
  base::OrderedJson all;
  all[domain] = d;
  if (auto put = st.PutSetting(kStateKey, base::EncodeJSON(all)); !put) {
    rows({domain, base::Action::NotifyState, base::RowStatus::Failed, put.error().text()});
  }
}

}  // namespace

base::Result<Target> TargetFrom(const base::JsonObjectReader& r) {
  Target t;
  for (auto [key, field] : {std::pair{"kind", &t.Kind}, std::pair{"url", &t.URL}, std::pair{"secret", &t.Secret},
                            std::pair{"token", &t.Token}, std::pair{"chat_id", &t.ChatID}}) {
    auto s = r.String(key);
    if (!s) return base::Fail(s.error());
    *field = std::move(*s);
  }
  return t;
}

Notifier::Notifier(store::Store& st, std::shared_ptr<const store::KeyManager> km, const cfg::Outgoing& outgoing,
                   base::RowSink rows)
    : st_(st),
      km_(std::move(km)),
      http_(outgoing),
      telegram_base_(outgoing.TelegramAPIBase),
      rows_(rows ? std::move(rows) : [&st](base::Row row) {
        store::LogEntry e{std::move(row)};
        (void)st.AppendLog(e);
      }),
      now_(base::UnixNow),
      worker_([this](std::stop_token stop) { loop(stop); }) {}

Notifier::~Notifier() {
  worker_.request_stop();
  {
    std::lock_guard lock(mu_);
    queue_.clear();
  }
  cv_.notify_all();
}

base::Result<std::optional<Target>> Notifier::Get() {
  auto sealed = st_.GetSetting(kTargetKey);
  if (!sealed) return base::Fail(sealed.error());
  if (!sealed->has_value()) return std::optional<Target>();
  auto opened = km_->Decrypt(**sealed);
  if (!opened) return base::FailWrap("解密通知配置失败", opened.error());
  auto t = decodeTarget(*opened);
  if (!t) return base::FailWrap("通知配置损坏", t.error());
  return std::optional<Target>(std::move(*t));
}

base::Result<Target> Notifier::Set(Target t) {
  for (std::string* f : {&t.Kind, &t.URL, &t.Secret, &t.Token, &t.ChatID}) *f = base::TrimSpace(*f);
  t.Kind = base::ToLowerASCII(t.Kind);
  auto old = Get();
  if (old && old->has_value() && (*old)->Kind == t.Kind) {
    const Target& o = **old;
    if (t.URL.empty()) t.URL = o.URL;
    if (t.Secret.empty()) t.Secret = o.Secret;
    if (t.Token.empty()) t.Token = o.Token;
    if (t.ChatID.empty()) t.ChatID = o.ChatID;
  }
  // Fields of other kinds are not kept: what is stored is exactly what this kind sends with.
  if (t.Kind == "telegram") {
    t.URL.clear();
    t.Secret.clear();
  } else {
    t.Token.clear();
    t.ChatID.clear();
    if (t.Kind == "wecom") t.Secret.clear();
  }
  if (auto st = Validate(t); !st) return base::Fail(st.error());
  auto sealed = km_->Encrypt(encodeTarget(t));
  if (!sealed) return base::FailWrap("加密通知配置失败", sealed.error());
  if (auto st = st_.PutSetting(kTargetKey, *sealed); !st) return base::Fail(st.error());
  return t;
}

base::Status Notifier::Clear() { return st_.DeleteSetting(kTargetKey); }

base::Result<Answer> Notifier::Test(const std::string& domain) {
  auto t = Get();
  if (!t) return base::Fail(t.error());
  if (!t->has_value()) return base::Fail(kNoTarget);
  Message m;
  m.Title = "测试消息：证书通知已配置";
  m.Domain = domain.empty() ? "-" : domain;
  m.Event = "test";
  m.Time = base::UnixNow();
  return send(**t, m);
}

base::Result<Answer> Notifier::send(const Target& t, const Message& msg) {
  auto channel = MakeChannel(t, telegram_base_);
  if (!channel) return base::Fail(channel.error());
  auto req = (*channel)->Build(msg, base::UnixMillis());
  if (!req) return base::Fail(req.error());
  auto resp = http_.Do(*req);
  if (!resp) {
    // The client's text starts with the method and the address it quotes; only the reason after it is kept.
    std::string reason = resp.error().text();
    const std::string prefix = "\"" + base::RedactURL(req->URL) + "\": ";
    if (size_t at = reason.find(prefix); at != std::string::npos) reason = reason.substr(at + prefix.size());
    return base::Fail(where(t, telegram_base_) + ": " + scrub(reason, t));
  }
  Answer a;
  a.Status = resp->Status;
  a.Snippet = base::Clip(scrub(resp->Body, t), kMaxSnippet);
  a.Accepted = (*channel)->Accepted(*resp);
  return a;
}

Message Notifier::message(const store::Certificate& rec, const std::string& title, const std::string& event,
                          const std::string& error) const {
  Message m;
  m.Title = title;
  m.Domain = rec.Domain;
  m.Event = event;
  m.Error = base::Clip(error, kMaxError);
  m.ExpiresAt = rec.ExpiresAt;
  m.Time = now_();
  return m;
}

void Notifier::failure(const store::Certificate& rec, const std::string& title, const std::string& event,
                       const std::string& error) {
  std::lock_guard lock(state_mu_);
  const int64_t now = now_();
  DomainState s = readState(st_, rec.Domain);
  // The first failure at once, then at most one reminder a day while it keeps failing.
  const bool due = !s.failing || now - s.failure_alert >= kDay;
  s.failing = true;
  if (due) {
    s.failure_alert = now;
    queue(message(rec, title, event, error));
  }
  writeState(st_, rows_, rec.Domain, s);
}

void Notifier::RenewFailed(const store::Certificate& rec, const std::string& error) {
  failure(rec, "自动续期失败", "renew_failed", error);
}

void Notifier::InstallFailed(const store::Certificate& rec, const std::string& error) {
  failure(rec, "证书已签发，但安装到路由器失败", "install_failed", error);
}

void Notifier::Succeeded(const store::Certificate& rec) {
  std::lock_guard lock(state_mu_);
  DomainState s = readState(st_, rec.Domain);
  if (!s.failing) return;
  s.failing = false;
  s.failure_alert = 0;
  queue(message(rec, "证书已恢复正常（签发并安装成功）", "recovered", ""));
  writeState(st_, rows_, rec.Domain, s);
}

void Notifier::CheckExpiring(const store::Certificate& rec) {
  // A certificate that automatic renewal has not failed on is still in its hands (its window may be shorter).
  const bool renewal_off = rec.AutoRenew != 1;
  if (rec.ExpiresAt == 0 || (!renewal_off && rec.LastError.empty())) return;
  const int64_t now = now_();
  // A third of the lifetime, at most seven days: a six-day IP certificate is flagged two days ahead.
  int64_t window = 7 * kDay;
  if (rec.IssuedAt > 0 && rec.IssuedAt < rec.ExpiresAt) window = std::min(window, (rec.ExpiresAt - rec.IssuedAt) / 3);
  if (now < rec.ExpiresAt - window || now >= rec.ExpiresAt) return;
  std::lock_guard lock(state_mu_);
  DomainState s = readState(st_, rec.Domain);
  if (s.expiry_alert != 0 && now - s.expiry_alert < kDay) return;
  s.expiry_alert = now;
  queue(message(rec, renewal_off ? "证书即将到期，且未开启自动续期" : "证书即将到期，自动续期持续失败", "expiring",
                renewal_off ? "" : rec.LastError));
  writeState(st_, rows_, rec.Domain, s);
}

void Notifier::queue(Message msg) {
  // Without a target there is nobody to tell; the event state above is still kept.
  auto t = st_.GetSetting(kTargetKey);
  if (!t) {
    rows_({msg.Domain, base::Action::NotifyDropped, base::RowStatus::Failed, msg.Event + ": " + t.error().text()});
    return;
  }
  if (!t->has_value()) return;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back(std::move(msg));
  }
  cv_.notify_all();
}

void Notifier::loop(std::stop_token stop) {
  for (;;) {
    Message msg;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [this] { return !queue_.empty(); });
      if (stop.stop_requested()) return;
      msg = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    std::string failed;
    auto t = Get();
    if (!t) {
      failed = t.error().text();
    } else if (t->has_value()) {
      auto answer = send(**t, msg);
      if (!answer) {
        failed = answer.error().text();
      } else if (!answer->Accepted) {
        failed = where(**t, telegram_base_) + ": HTTP " + std::to_string(answer->Status) + " " + answer->Snippet;
      }
    }
    if (!failed.empty()) rows_({msg.Domain, base::Action::Notify, base::RowStatus::Failed, failed});
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }
}

void Notifier::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [this] { return queue_.empty() && !busy_; });
}

}  // namespace notify
