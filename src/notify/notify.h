// Notifications to the owner: one target per device (a generic webhook or a chat robot), stored sealed in the
// settings table, and the events worth waking someone for: a renewal that keeps failing, an installation that
// failed after issuance, a certificate about to expire that is not being renewed, and the recovery after
// failures. Sending happens on a worker thread after the work, so it never delays or fails an issuance.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/activity.h"
#include "base/error.h"
#include "base/json.h"
#include "cfg/config.h"
#include "net/http_client.h"
#include "store/keyring.h"
#include "store/store.h"

namespace notify {

// Where messages go. Which fields matter depends on the kind; url, secret and token are secrets (robot
// addresses carry their token) and never leave the process except towards the target itself.
struct Target {
  std::string Kind;  // webhook, wecom, dingtalk, feishu, telegram
  std::string URL;
  std::string Secret;  // webhook HMAC key, DingTalk or Feishu signing secret; optional
  std::string Token;   // Telegram bot token
  std::string ChatID;  // Telegram chat
};

// One message, already in words: every kind renders the same lines.
struct Message {
  std::string Title;  // what happened
  std::string Domain;
  std::string Event;  // machine word for the webhook: renew_failed, install_failed, expiring, recovered, test
  std::string Error;  // bounded, may be empty
  int64_t ExpiresAt = 0;
  int64_t Time = 0;
  // The plain-text form shared by the chat robots.
  std::string Text() const;
};

// What the target answered: its HTTP status and the start of its body.
struct Answer {
  long Status = 0;
  std::string Snippet;
  bool Accepted = false;  // the vendor's own success signal (status and, for robots, their error code)
};

// One kind of target: builds the request for a message and reads the vendor's verdict from the reply.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual base::Result<net::HttpRequest> Build(const Message& msg, int64_t now_ms) const = 0;
  virtual bool Accepted(const net::HttpResponse& resp) const = 0;
};

// The target as the API shows it: kind, host, chat id and whether each secret is set; never a secret.
base::OrderedJson PublicJSON(const Target& t);
// The address part that may be shown: scheme and host (with port), never the path or the query.
std::string HostOf(const std::string& url);
// The channel for a target; fails with a user-facing message when the target is incomplete or unknown.
base::Result<std::unique_ptr<Channel>> MakeChannel(const Target& t, const std::string& telegram_base);
// A target's fields from a decoded object (kind, url, secret, token, chat_id; a missing one is empty).
base::Result<Target> TargetFrom(const base::JsonObjectReader& r);
// Checks a target as the API receives it (kind known, required fields present, addresses http(s)).
base::Status Validate(const Target& t);

inline constexpr char kTargetKey[] = "notify_target";
inline constexpr char kStateKey[] = "notify_state";

class Notifier {
 public:
  // The store must outlive the notifier. outgoing.TelegramAPIBase replaces the Bot API address. rows is where
  // the notifier's activity-log rows go (notify/failed, notify_state/failed, notify_dropped/failed): the
  // service's own sink, called from the sending worker too; without it the rows go straight to the store.
  Notifier(store::Store& st, std::shared_ptr<const store::KeyManager> km, const cfg::Outgoing& outgoing,
           base::RowSink rows = {});
  // Stops the worker; a message still waiting is dropped (the one being sent finishes within its time limit).
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The stored target, or nullopt when none is set. Fails when the setting cannot be read or unsealed
  // ("解密通知配置失败: ...") or is damaged ("通知配置损坏: ..."); nothing is changed either way.
  base::Result<std::optional<Target>> Get();
  // Trims the fields, lower-cases the kind, keeps the stored url, secret and token where these are blank while
  // the kind stays the same, drops the fields the kind does not use, checks the result (Validate) and stores it
  // sealed; returns what was stored. On any failure the stored target is left as it was.
  base::Result<Target> Set(Target t);
  // Removes the target (none set is success); a failed delete leaves it in place. The event state is kept.
  base::Status Clear();
  // Sends a test message now and reports the target's answer (a refusal is an answer, not an error). Fails
  // with "未配置通知目标" without a target, with Get's error, or with "<kind> <host>: <reason>" when nothing
  // answers; the reply and the reason are scrubbed of the target's secrets and echoed credentials. Writes no
  // row and changes no event state. domain is the configured certificate's ("-" when there is none), so the
  // owner sees which device's messages will arrive.
  base::Result<Answer> Test(const std::string& domain = "-");

  // Events, called by the service after its work; each decides whether a message is due and queues it. The
  // event state is written back whatever happens to the message; a state that cannot be written leaves a
  // notify_state/failed row (the stored state stays the old one, so a restart may repeat a message).
  void RenewFailed(const store::Certificate& rec, const std::string& error);
  void InstallFailed(const store::Certificate& rec, const std::string& error);
  void Succeeded(const store::Certificate& rec);
  // A served certificate (known expiry) within 7 days or a third of its lifetime of expiry, whatever the status,
  // at most once a day: with automatic renewal off, or on with a last error (renewal keeps failing; the
  // message carries that error).
  void CheckExpiring(const store::Certificate& rec);

  // Waits until every queued message has been tried, or the limit has passed (tests, shutdown).
  void Flush(std::chrono::milliseconds limit = std::chrono::hours(1));
  // The clock the event rules read; tests move it.
  void SetClockForTest(std::function<int64_t()> now) { now_ = std::move(now); }

 private:
  // Hands msg to the worker unless no target is set. A target setting that cannot be read drops the message
  // with a notify_dropped/failed row ("<event>: <reason>"); a full queue drops the oldest message. A message
  // the worker cannot deliver leaves a notify/failed row naming only the kind and the host.
  void queue(Message msg);
  void loop(std::stop_token stop);
  base::Result<Answer> send(const Target& t, const Message& msg);
  void failure(const store::Certificate& rec, const std::string& title, const std::string& event,
               const std::string& error);
  Message message(const store::Certificate& rec, const std::string& title, const std::string& event,
                  const std::string& error) const;

  store::Store& st_;
  std::shared_ptr<const store::KeyManager> km_;
  net::HttpClient http_;
  std::string telegram_base_;
  base::RowSink rows_;
  std::function<int64_t()> now_;

  std::mutex state_mu_;  // the stored event state is read, changed and written back as one step

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Message> queue_;
  bool busy_ = false;
  std::jthread worker_;  // last: stopped and joined before the fields above go away
};

}  // namespace notify
