// Installing a certificate on the router: the router's certificate store, the web server's SSL files with a
// TLS-handshake check and rollback, and the HTTP-01 challenge route in the web server's site configuration.
// The service holds it through this interface so tests can substitute it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/activity.h"
#include "base/error.h"
#include "cfg/config.h"

namespace deployer {

class Deployer {
 public:
  virtual ~Deployer() = default;
  // Key-pair check, backups, store installation, runtime installation with verification and rollback.
  // Success: the new pair is served and verified (the router's certificate store may have refused it; that
  // alone is no failure, noted as store_install failed). Failure: the error names the first step that failed; the served pair is the one
  // served before when a usable backup could be put back, otherwise the new pair stays (a failed restore or
  // a rollback cut short by the time limit is noted, never reported in the error). Whatever the outcome, the
  // backup pair holds the pair served before, when that was a usable pair.
  virtual base::Status Deploy(const std::string& domain, const std::string& fullchain, const std::string& key) = 0;
  // The runtime installation alone (start-up recovery): the same steps, outcomes and rollback as Deploy
  // without the router's certificate store.
  virtual base::Status DeployRuntime(const std::string& domain, const std::string& fullchain,
                                     const std::string& key) = 0;
  // Makes the web server answer /.well-known/acme-challenge/ from the web root (once per device). Success: the
  // route is in the site configuration and the web server reloaded with it (or it was there already).
  // Failure: the site configuration is as it was before (the first backup, or the text read), reloaded; a
  // restore whose write or reload fails is noted for domain as rollback/failed, never reported in the error.
  virtual base::Status EnsureHTTP01(const std::string& domain) = 0;
  // At start: completes or undoes installations that a crash interrupted and removes temporary files of
  // interrupted writes. Returns one line per repair made, for the activity log.
  virtual std::vector<std::string> RecoverInterrupted() { return {}; }

  // Where the operations send their activity-log rows about what they did beside their result (a repair
  // before it, the fate of a rollback); set once, before the first operation.
  void SetNote(base::RowSink note) { note_ = std::move(note); }

 protected:
  void note(base::Row row) const {
    if (note_) note_(std::move(row));
  }

 private:
  base::RowSink note_;
};

std::unique_ptr<Deployer> NewDeployer(const cfg::Config& cfg);

}  // namespace deployer
