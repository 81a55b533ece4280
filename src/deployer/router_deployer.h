// The deployer that works on the router itself: the certificate store through the function-API script, the web
// server's "server.crt"/"server.key" with a configuration test, a reload, a TLS-handshake check and rollback,
// and the one-time HTTP-01 challenge route in the web server's site configuration.
//
// The router's own places are fixed; they are constructor parameters only so tests can point them at
// temporary directories. The settings (SSL directory, control program, function-API script) are read from
// the shared settings record each time an operation needs them.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cfg/config.h"
#include "deployer/cert_files.h"
#include "deployer/deployer.h"

namespace deployer {

struct RouterPaths {
  // The web server's port file; its first "listen <digits> ssl" names the HTTPS port to verify.
  std::string PortFile = "/usr/openresty/conf/https_port.conf";
  // The web server's site configuration that receives the challenge route, and its one-time backup.
  std::string SiteConf = "/usr/openresty/conf/webman.conf";
  std::string SiteBackup = "/usr/openresty/conf/webman.conf.bak-ssl";
  // The directory the challenge route serves; the ACME engine writes tokens below it.
  std::string WebRoot = cfg::kRouterWebRoot;
};

// Upper bounds so that a hung control program, script or web server cannot hold an issuance for ever. A
// time-out is reported like the failure it stands for.
struct TimeLimits {
  std::chrono::milliseconds Control{60000};    // each run of the web server's control program
  std::chrono::milliseconds FuncAPI{60000};    // the function-API script
  std::chrono::milliseconds Handshake{10000};  // connection and handshake of one verification attempt
  // The rollback's reload after a check or reload that ran into its limit: the web server that just hung
  // would most likely hang again, and a second full limit would double what a failed installation costs.
  std::chrono::milliseconds AfterHang{5000};
};

class RouterDeployer final : public Deployer {
 public:
  explicit RouterDeployer(const cfg::Config& cfg, RouterPaths paths = {}, TimeLimits limits = {});

  base::Status Deploy(const std::string& domain, const std::string& fullchain, const std::string& key) override;
  base::Status DeployRuntime(const std::string& domain, const std::string& fullchain,
                             const std::string& key) override;
  base::Status EnsureHTTP01(const std::string& domain) override;
  std::vector<std::string> RecoverInterrupted() override;

 private:
  // Completes interrupted pair replacements in the SSL directory; sweep also removes temporary files of
  // interrupted writes there and beside the site configuration (only at start, when no write of ours runs).
  std::vector<Repair> recoverInterrupted(bool sweep);
  // The repairs an installation made before it started, as "install_cleanup" notes.
  void noteRepairs(const std::string& domain, const std::vector<Repair>& repairs) const;
  base::Status deployRuntime(const std::string& domain, const std::string& chain, const std::string& key,
                             bool backed_up);
  base::Status keyManagerSave(const std::string& enabled, const std::string& ca, const std::string& key);
  // Puts the pair served before back and reloads; after_hang: a check or reload ran into its limit, so the
  // reload gets limits_.AfterHang, not another full limit.
  void rollback(const std::string& domain, bool backed_up, bool after_hang);
  std::string httpsPort() const;
  base::Status verifyCertWithRetry(const std::string& port, const std::string& domain,
                                   const std::string& installed_leaf);
  base::Status verifyCert(const std::string& port, const std::string& domain, const std::string& installed_leaf);
  std::string openrestyBin() const;

  const cfg::Config& cfg_;
  const CertFiles files_;
  const RouterPaths paths_;
  const TimeLimits limits_;
  // Installations and the route injection reload the same web server and rewrite the same files: one at a time.
  std::mutex mu_;
};

// Multi-line PEM text as one word for the script's command line: space and tab become "#", line feed "@".
std::string encodeMultiline(std::string_view text);
// The port of the first "listen\s+(\d+)\s+ssl" in a port file's text, or empty.
std::string httpsPortIn(std::string_view text);
// The text EnsureHTTP01 puts in front of the first "location / {": the challenge route and the anchor itself.
std::string challengeBlock(std::string_view web_root);

}  // namespace deployer
