#include "deployer/router_deployer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "net/tls_probe.h"

namespace deployer {
namespace {

constexpr std::string_view kChallengeMarker = "/.well-known/acme-challenge/";
constexpr std::string_view kSiteAnchor = "location / {";
constexpr int64_t kFuncAPISuccess = 30000;
bool hung(const base::CommandOutcome& run) { return run.Error && base::Is(*run.Error, base::kTimedOut); }

// Writes path whole through a temporary file and a rename (in place where a rename cannot work), keeping an
// existing file's owner, group and bits; a new file gets mode.
base::Status writeFile(const std::string& path, std::string_view data, mode_t mode, bool secret = false) {
  return base::ReplaceFile(path, data, mode, secret);
}

// Whole-file copy; the target gets 0600 when it is created.
base::Status copyFile(const std::string& source, const std::string& target) {
  auto data = base::ReadFile(source);
  if (!data) return std::unexpected(data.error());
  return writeFile(target, *data, 0600);
}

// The white space of the port file's pattern: tab, line feed, form feed, carriage return and space.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string encodeMultiline(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == ' ' || c == '\t') c = '#';
    else if (c == '\n') c = '@';
  }
  return out;
}

std::string httpsPortIn(std::string_view text) {
  constexpr std::string_view word = "listen";
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    size_t i = at + word.size();
    size_t spaces = i;
    while (i < text.size() && isPatternSpace(text[i])) ++i;
    if (i == spaces) continue;
    size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits) continue;
    size_t digits_end = i;
    while (i < text.size() && isPatternSpace(text[i])) ++i;
    if (i == digits_end) continue;
    if (text.substr(i, 3) != "ssl") continue;
    return std::string(text.substr(digits, digits_end - digits));
  }
  return {};
}

std::string challengeBlock(std::string_view web_root) {
  std::string out = "location ^~ /.well-known/acme-challenge/ {\n    root ";
  out += web_root;
  out += ";\n    default_type text/plain;\n}\n";
  out += kSiteAnchor;
  return out;
}

std::unique_ptr<Deployer> NewDeployer(const cfg::Config& cfg) { return std::make_unique<RouterDeployer>(cfg); }

RouterDeployer::RouterDeployer(const cfg::Config& cfg, RouterPaths paths, TimeLimits limits)
    : cfg_(cfg), files_(cfg), paths_(std::move(paths)), limits_(limits) {}

std::string RouterDeployer::openrestyBin() const { return cfg_.Openresty.empty() ? "openresty" : cfg_.Openresty; }

base::Status RouterDeployer::Deploy(const std::string& domain, const std::string& fullchain,
                                    const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto st = files_.MakeServedDir(); !st) return st;
  if (auto st = checkKeyPair(fullchain, key); !st) return base::FailWrap("证书和私钥不匹配", st.error());
  noteRepairs(domain, recoverInterrupted(false));
  auto backed_up = files_.BackupServed();
  if (!backed_up) return std::unexpected(backed_up.error());

  std::optional<base::Error> store_error;
  if (base::PathExists(cfg_.FuncAPI)) {
    if (auto st = keyManagerSave("yes", encodeMultiline(fullchain), encodeMultiline(key)); !st) {
      store_error = st.error();
    }
  }
  auto runtime = deployRuntime(domain, fullchain, key, *backed_up);
  // The web server serves it, so the installation stands; but the router's own store (whose acceptance of an
  // EC key is not proven on every firmware) holding the previous certificate is worth a row.
  if (runtime && store_error) note({domain, base::Action::StoreInstall, base::RowStatus::Failed, store_error->text()});
  if (runtime || !store_error) return runtime;
  return base::FailWrap("Tarvo证书入库失败(" + store_error->text() + ")，运行时部署也失败", runtime.error());
}

base::Status RouterDeployer::DeployRuntime(const std::string& domain, const std::string& fullchain,
                                           const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto st = files_.MakeServedDir(); !st) return st;
  noteRepairs(domain, recoverInterrupted(false));
  auto backed_up = files_.BackupServed();
  if (!backed_up) return std::unexpected(backed_up.error());
  return deployRuntime(domain, fullchain, key, *backed_up);
}

std::vector<std::string> RouterDeployer::RecoverInterrupted() {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  for (auto& repair : recoverInterrupted(true)) lines.push_back(std::move(repair.Text));
  return lines;
}

void RouterDeployer::noteRepairs(const std::string& domain, const std::vector<Repair>& repairs) const {
  for (const auto& repair : repairs)
    note({domain, base::Action::InstallCleanup, base::SucceededIf(repair.OK), repair.Text});
}

std::vector<Repair> RouterDeployer::recoverInterrupted(bool sweep) {
  std::vector<Repair> done = files_.RecoverServed();
  if (!sweep) return done;
  int removed = files_.RemoveServedTemps();
  const std::string conf_dir = base::JoinPath(paths_.SiteConf, "..");
  const std::string site = paths_.SiteConf.substr(paths_.SiteConf.find_last_of('/') + 1);
  const std::string backup = paths_.SiteBackup.substr(paths_.SiteBackup.find_last_of('/') + 1);
  removed += base::RemoveStaleTemps(conf_dir, {site, backup});
  if (removed > 0) done.push_back({true, "已删除中断写入留下的临时文件 " + std::to_string(removed) + " 个"});
  return done;
}

base::Status RouterDeployer::deployRuntime(const std::string& domain, const std::string& chain,
                                           const std::string& key, bool backed_up) {
  // Both files change as one, so a crash never leaves a certificate beside a key that is not its own.
  int failed = 0;
  if (auto st = files_.WriteServed(chain, key, &failed); !st) {
    if (failed == 0) return base::FailWrap("写入证书失败", st.error());
    rollback(domain, backed_up, false);
    return base::FailWrap("写入私钥失败", st.error());
  }
  auto test = base::RunCommand({openrestyBin(), "-t"}, limits_.Control);
  if (test.Error) {
    rollback(domain, backed_up, hung(test));
    return base::Fail("OpenResty配置检查失败: " + test.Error->text() + ", " + test.Output);
  }
  auto reload = base::RunCommand({openrestyBin(), "-s", "reload"}, limits_.Control);
  if (reload.Error) {
    rollback(domain, backed_up, hung(reload));
    return base::Fail("OpenResty reload失败: " + reload.Error->text() + ", " + reload.Output);
  }
  const std::string port = httpsPort();
  if (port.empty()) return {};
  if (auto st = verifyCertWithRetry(port, domain, net::FirstCertificateDER(chain)); !st) {
    rollback(domain, backed_up, false);
    return base::FailWrap("证书验证失败", st.error());
  }
  return {};
}

void RouterDeployer::rollback(const std::string& domain, bool backed_up, bool after_hang) {
  // The caller reports the failure that caused the rollback; what became of the rollback itself is noted: a
  // failure always, any outcome after a hang, where the owner would otherwise wonder what is served.
  auto fate = [&](bool ok, const std::string& detail) {
    if (!ok || after_hang) note({domain, base::Action::Rollback, base::SucceededIf(ok), detail});
  };
  auto restored = backed_up ? files_.RestoreServed() : base::Result<bool>(false);
  if (!restored) return fate(false, "恢复之前的证书失败: " + restored.error().text());
  // Without a previous certificate there is nothing to go back to: the new files stay, no reload.
  if (!*restored) {
    if (after_hang)
      note({domain, base::Action::Rollback, base::RowStatus::Failed, "没有可恢复的之前的证书，新证书保留"});
    return;
  }
  auto reload = base::RunCommand({openrestyBin(), "-s", "reload"},
                                 after_hang ? std::min(limits_.AfterHang, limits_.Control) : limits_.Control);
  if (reload.Error) return fate(false, "已恢复之前的证书，reload失败: " + reload.Error->text() + ", " + reload.Output);
  fate(true, "已恢复之前的证书并reload");
}

base::Status RouterDeployer::keyManagerSave(const std::string& enabled, const std::string& ca,
                                            const std::string& key) {
  auto run = base::RunCommand({cfg_.FuncAPI, "key_manager", "save", "enabled=" + enabled, "ca=" + ca, "key=" + key},
                              limits_.FuncAPI);
  if (run.Error) return base::Fail("func_api执行失败: " + run.Error->text() + ": " + run.Output);
  auto malformed = [&](const base::Error& why) {
    return base::Fail("func_api返回格式错误: " + why.text() + ": " + run.Output);
  };
  auto value = base::ParseJSON(run.Output);
  if (!value) return malformed(value.error());
  auto reply = base::JsonObjectReader::From(*value);
  if (!reply) return malformed(reply.error());
  auto result = reply->OptionalInt("Result");
  if (!result) return malformed(result.error());
  auto message = reply->String("ErrMsg");
  if (!message) return malformed(message.error());
  const int64_t code = result->value_or(0);
  if (code == kFuncAPISuccess) return {};
  return base::Fail("Tarvo返回" + std::to_string(code) + ": " + *message);
}

std::string RouterDeployer::httpsPort() const {
  auto text = base::ReadFile(paths_.PortFile);
  if (!text) return {};
  return httpsPortIn(*text);
}

base::Status RouterDeployer::verifyCertWithRetry(const std::string& port, const std::string& domain,
                                                 const std::string& installed_leaf) {
  constexpr int kAttempts = 6;
  constexpr std::chrono::milliseconds kStep{500};
  base::Status last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The reload is asynchronous in the web server: give it a growing moment before each new look.
    if (attempt > 0) std::this_thread::sleep_for(kStep * attempt);
    last = verifyCert(port, domain, installed_leaf);
    if (last) return last;
  }
  return last;
}

base::Status RouterDeployer::verifyCert(const std::string& port, const std::string& domain,
                                        const std::string& installed_leaf) {
  auto leaf = net::FetchLeafCertificate(port, limits_.Handshake);
  if (!leaf) return base::FailWrap("连接https端口失败", leaf.error());
  if (leaf->empty()) return base::Fail("未收到证书");
  if (auto st = net::VerifyHostname(*leaf, domain); !st) {
    return base::FailWrap("证书与域名 " + domain + "不匹配", st.error());
  }
  // Right after a reload the web server's old workers may still answer with the previous certificate, which
  // can be valid for the same name: only the certificate just written proves the installation.
  if (!installed_leaf.empty() && *leaf != installed_leaf) return base::Fail("收到的证书不是新写入的证书");
  return {};
}

base::Status RouterDeployer::EnsureHTTP01(const std::string& domain) {
  std::lock_guard lock(mu_);
  auto text = base::ReadFile(paths_.SiteConf);
  if (!text) return base::FailWrap("读取webman.conf失败", text.error());
  if (text->find(kChallengeMarker) != std::string::npos) return {};
  const size_t anchor = text->find(kSiteAnchor);
  if (anchor == std::string::npos) return base::Fail("webman.conf中未找到location / 锚点，无法注入");

  // The backup keeps the file as it was before the first injection on this device; it is never refreshed.
  if (!base::PathExists(paths_.SiteBackup)) (void)copyFile(paths_.SiteConf, paths_.SiteBackup);

  std::string injected = *text;
  injected.replace(anchor, kSiteAnchor.size(), challengeBlock(paths_.WebRoot));
  if (auto st = writeFile(paths_.SiteConf, injected, 0644); !st) {
    return base::FailWrap("写入webman.conf失败", st.error());
  }
  // A failed check or reload puts the backup back; when there is no backup, the text as it was read is
  // written back instead, so the web server is not left with a configuration that just failed. The error
  // stays the one that caused the restore; a restore that fails is a rollback row.
  auto restore = [&](bool reload_after) {
    if (!copyFile(paths_.SiteBackup, paths_.SiteConf)) {
      if (auto st = writeFile(paths_.SiteConf, *text, 0644); !st) {
        note({domain, base::Action::Rollback, base::RowStatus::Failed, "恢复webman.conf失败: " + st.error().text()});
      }
    }
    if (!reload_after) return;
    auto again = base::RunCommand({openrestyBin(), "-s", "reload"}, limits_.Control);
    if (again.Error) {
      note({domain, base::Action::Rollback, base::RowStatus::Failed,
            "已恢复webman.conf，reload失败: " + again.Error->text() + ", " + again.Output});
    }
  };
  auto test = base::RunCommand({openrestyBin(), "-t"}, limits_.Control);
  if (test.Error) {
    restore(false);
    return base::Fail("注入后配置检查失败: " + test.Error->text() + ", " + test.Output);
  }
  auto reload = base::RunCommand({openrestyBin(), "-s", "reload"}, limits_.Control);
  if (reload.Error) {
    restore(true);
    return base::Fail("注入后reload失败: " + reload.Error->text() + ", " + reload.Output);
  }
  return {};
}

}  // namespace deployer
