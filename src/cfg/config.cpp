#include "cfg/config.h"

#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/text.h"

namespace cfg {

namespace {

// A comma-separated variable's items, trimmed, blanks dropped.
std::vector<std::string> envList(const char* name) { return base::SplitTrimmed(envOr(name, ""), ','); }

}  // namespace

std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  return v;
}

Config Load() {
  Config c;
  c.Port = envOr("APP_PORT_WEB", "8766");
  c.ListenAddr = envOr("APP_LISTEN_ADDR", "127.0.0.1");
  c.DataDir = envOr("APP_DATA_DIR", "/etc/log/apps/tarvo-ssl/app/data");
  c.HostIP = envOr("HOST_IP", "");
  c.Openresty = envOr("OPENRESTY_BIN", "openresty");
  c.SSLConf = envOr("SSL_CONF_DIR", "/usr/openresty/ssl");
  c.FuncAPI = envOr("TARVO_FUNC_API", "/usr/tarvo/function/func_api.sh");
  c.AllowedHosts = envList("APP_ALLOWED_HOSTS");
  return c;
}

namespace {

constexpr char kMasterKeyFile[] = "master.key";
constexpr char kAccountKeyFile[] = "acme-account.key";
constexpr char kKeptCertFile[] = "undeployed-cert.json";
constexpr char kChallengeLedgerFile[] = "challenges-pending";
constexpr char kPendingOrderFile[] = "pending-order.json";

}  // namespace

std::string Config::KeyPath() const { return base::JoinPath(DataDir, kMasterKeyFile); }
std::string Config::DatabasePath() const { return base::JoinPath(DataDir, "ssl-plugin.db"); }
std::string Config::AccountKeyPath() const { return base::JoinPath(DataDir, kAccountKeyFile); }
std::string Config::KeptCertPath() const { return base::JoinPath(DataDir, kKeptCertFile); }
std::string Config::ChallengeLedgerPath() const { return base::JoinPath(DataDir, kChallengeLedgerFile); }
std::string Config::PendingOrderPath() const { return base::JoinPath(DataDir, kPendingOrderFile); }
std::string Config::ArchiveRoot() const { return base::JoinPath(DataDir, "certs"); }
std::string Config::ArchiveDir(std::string_view domain) const { return base::JoinPath(ArchiveRoot(), domain); }

std::vector<std::string> Config::WholeDataFiles() {
  return {kMasterKeyFile, kAccountKeyFile, kKeptCertFile, kChallengeLedgerFile, kPendingOrderFile};
}

std::string DeviceID(const std::string& release_file) {
  auto content = base::ReadFile(release_file);
  if (content) {
    for (const std::string& line : base::SplitTrimmed(*content, '\n')) {
      if (line.starts_with("GWID=")) {
        std::string value = base::TrimSpace(std::string_view(line).substr(5));
        if (!value.empty()) return value;
      }
    }
  }
  return kFallbackDeviceID;
}

Outgoing LoadOutgoing() {
  Outgoing o;
  o.CADirOverride = envOr("ACME_CA_DIR_OVERRIDE", "");
  o.CABundle = envOr("SSL_CERT_FILE", "");
  o.CADir = envOr("SSL_CERT_DIR", "");
  o.TelegramAPIBase = envOr("TELEGRAM_API_BASE", o.TelegramAPIBase);
  o.DNSResolvers = envList("ACME_DNS_RESOLVERS");
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq + 1 == entry.size()) continue;
    std::string_view name = entry.substr(0, eq);
    if (name.ends_with("_API_BASE") || name.ends_with("_AUTH_BASE")) {
      o.BaseAddresses.emplace(name, entry.substr(eq + 1));
    }
  }
  return o;
}

}  // namespace cfg
