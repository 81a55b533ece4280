// A certificate the CA issued that could not be installed yet. It is kept in the data directory (0600, it
// holds the private key) for the one configuration it was ordered for, so that the next automatic attempt
// installs it instead of ordering again: a lasting installation fault must not use up the CA's limit of
// duplicate certificates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "acme/engine.h"
#include "base/error.h"
#include "store/store.h"

namespace service {

struct KeptCert {
  // What the certificate was ordered for: a change of any of these makes it useless.
  int64_t id = 0;
  std::string domain, ca, challenge;
  acme::ObtainResult result;
};

class KeptCertFile {
 public:
  explicit KeptCertFile(const std::string& data_dir);
  // Written whole before an installation is tried, so a crash during it loses nothing.
  base::Status Save(const store::Certificate& rec, const acme::ObtainResult& result) const;
  std::optional<KeptCert> Load() const;
  void Drop() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Why a kept certificate may not be installed for rec at now (empty: it may): ordered for another
// configuration (names, CA or challenge changed), or no longer valid beyond the renewal window.
std::string keptCertUnusable(const KeptCert& kept, const store::Certificate& rec, int64_t now);

}  // namespace service
