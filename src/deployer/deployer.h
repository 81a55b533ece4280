// Installing a certificate on the router: the router's certificate store, the web server's SSL files with a
// TLS-handshake check and rollback, and the HTTP-01 challenge route in the web server's site configuration.
// The service holds it through this interface so tests can substitute it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cfg/config.h"

namespace deployer {

class Deployer {
 public:
  virtual ~Deployer() = default;
  // Key-pair check, backups, store installation, runtime installation with verification and rollback.
  virtual base::Status Deploy(const std::string& domain, const std::string& fullchain, const std::string& key) = 0;
  // The runtime installation alone (start-up recovery).
  virtual base::Status DeployRuntime(const std::string& domain, const std::string& fullchain,
                                     const std::string& key) = 0;
  // Makes the web server answer /.well-known/acme-challenge/ from the web root (once per device).
  virtual base::Status EnsureHTTP01() = 0;
  // At start: completes or undoes installations that a crash interrupted and removes temporary files of
  // interrupted writes. Returns one line per repair made, for the activity log.
  virtual std::vector<std::string> RecoverInterrupted() { return {}; }
};

std::unique_ptr<Deployer> NewDeployer(const cfg::Config& cfg);

}  // namespace deployer
