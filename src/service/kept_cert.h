// A certificate the CA issued that could not be installed yet. It is kept in the data directory
// (deployer::CertFiles) for the one configuration it was ordered for, so that the next automatic attempt
// installs it instead of ordering again: a lasting installation fault must not use up the CA's limit of
// duplicate certificates.
#pragma once

#include <cstdint>
#include <string>

#include "acme/engine.h"
#include "deployer/cert_files.h"
#include "store/store.h"

namespace service {

// What is kept of result, issued for rec: the certificate and what it was ordered for (a change of any of
// these makes it useless).
deployer::KeptCertificate keptFor(const store::Certificate& rec, const acme::ObtainResult& result);
// The issued certificate a kept one holds.
acme::ObtainResult keptResult(deployer::KeptCertificate kept);

// Why a kept certificate may not be installed for rec at now (empty: it may): ordered for another
// configuration (names, CA, challenge or key type changed), or no longer valid beyond the renewal window.
std::string keptCertUnusable(const deployer::KeptCertificate& kept, const store::Certificate& rec, int64_t now);

}  // namespace service
