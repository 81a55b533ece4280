// The one ACME account key of the device (ECDSA P-256), kept sealed at cfg::Config::AccountKeyPath().
#pragma once

#include <string>
#include <string_view>

#include "acme/jws.h"
#include "base/error.h"
#include "cfg/config.h"
#include "store/keyring.h"

namespace acme {

// Reads the key file: absent -> a new key, written sealed (0600); an unsealed PEM (older form) -> rewritten
// sealed, then used; otherwise opened with the key manager. A file that fails authentication (sealed under
// another master key: the device cannot ever open it again) is set aside under a new name, never deleted, and
// a new key takes its place; set_aside then receives the new name. A file that cannot be read or parsed is
// never replaced: its error is returned.
base::Result<PkeyPtr> loadOrCreateAccountKey(const cfg::Config& cfg, const store::KeyManager& km,
                                             std::string* set_aside = nullptr);

}  // namespace acme
