// Settings from the environment, read once at start and then shared read-only; the device identity.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cfg {

// The router's web root: its web server serves it, HTTP-01 tokens are written below it unless a
// configuration names another directory, and the challenge route points at it.
inline constexpr char kRouterWebRoot[] = "/usr/tarvo/www";

struct Config {
  std::string Port;        // APP_PORT_WEB, API port
  std::string ListenAddr;  // APP_LISTEN_ADDR, API host
  std::string DataDir;     // APP_DATA_DIR
  std::string HostIP;      // HOST_IP, carried only
  std::string Openresty;   // OPENRESTY_BIN, the web server's control program
  std::string SSLConf;     // SSL_CONF_DIR, the web server's certificate directory
  std::string FuncAPI;     // TARVO_FUNC_API, the router's function-API script
  // APP_ALLOWED_HOSTS: comma-separated further names the API answers to (a fronting server's public name)
  std::vector<std::string> AllowedHosts;

  // The data directory's layout: each path is DataDir joined with its fixed name, cleaned.
  std::string KeyPath() const;              // "master.key", the sealed master key
  std::string DatabasePath() const;         // "ssl-plugin.db"
  std::string AccountKeyPath() const;       // "acme-account.key", the sealed ACME account key
  std::string KeptCertPath() const;         // "undeployed-cert.json", an issued certificate not installed yet
  std::string ChallengeLedgerPath() const;  // "challenges-pending", what running orders published
  std::string PendingOrderPath() const;     // "pending-order.json", an order the CA was still processing
  std::string ArchiveRoot() const;          // "certs", one directory per domain below it
  // The archive directory of one domain (ArchiveRoot()/domain); the caller makes sure domain is one element.
  std::string ArchiveDir(std::string_view domain) const;
  // The names of the files directly in DataDir that are written whole through a temporary file, whose
  // leftovers of an interrupted write the start-up clean-up removes.
  static std::vector<std::string> WholeDataFiles();
};

// The settings above, each from its variable or its default. Cannot fail.
Config Load();
// The variable's value when non-empty, else def.
std::string envOr(const char* name, const std::string& def);

inline constexpr char kReleaseFile[] = "/etc/release";
inline constexpr char kFallbackDeviceID[] = "moqent-dorvay-xhun";
// The first non-empty "GWID=" value of the release file, or the fallback identity. Reads the file every call.
std::string DeviceID(const std::string& release_file = kReleaseFile);

// Settings for staging CAs and tests, beside the seven: read once at start like them.
struct Outgoing {
  std::string CADirOverride;  // ACME_CA_DIR_OVERRIDE: every order uses this directory when non-empty
  std::string CABundle;       // SSL_CERT_FILE: trust anchors for outgoing HTTPS, empty = located (net/trust_anchors.h)
  std::string CADir;          // SSL_CERT_DIR: a hashed directory of trust anchors, used when CABundle is empty
  std::vector<std::string> DNSResolvers;  // ACME_DNS_RESOLVERS: "host:port" list, empty = system resolvers
  std::string TelegramAPIBase = "https://api.telegram.org";  // TELEGRAM_API_BASE: the Bot API's address
  // The service base addresses set in the environment ("<NAME>_API_BASE", "<NAME>_AUTH_BASE"), by variable
  // name; only those set and not empty.
  std::map<std::string, std::string> BaseAddresses;
};
Outgoing LoadOutgoing();

}  // namespace cfg
