// An order the CA was still processing when the wait for its certificate ended. It is kept in the data
// directory for the one configuration it was placed for, so that the next attempt of that configuration
// fetches its certificate instead of placing another order that a slow CA would keep just as long (and that
// would count again towards the CA's limits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acme/client.h"
#include "base/challenge.h"
#include "base/error.h"
#include "base/key_type.h"
#include "store/keyring.h"

namespace acme {

struct PendingOrder {
  int64_t ConfigID = 0;
  // What it was ordered for: another value in any of these makes it useless.
  std::vector<std::string> Domains;
  std::string CAKey;
  base::Challenge Challenge = base::Challenge::DNS01;
  base::KeyType KeyType = base::KeyType::RSA2048;  // of the certificate key (a file without it: RSA 2048)
  std::string DirectoryURL;  // the directory it was placed at
  ProcessingOrder Order;     // its URL and the certificate key (sealed in the file)
  int64_t KeptAt = 0;        // Unix seconds
};

// The one kept order, in a file written whole (0600) with the certificate key sealed by the key manager.
class PendingOrderFile {
 public:
  PendingOrderFile(std::string path, const store::KeyManager& km) : path_(std::move(path)), km_(km) {}
  // Writes order whole, replacing a kept one. Fails when the key cannot be sealed or the file written; the
  // file is then as it was (the order kept before, or none).
  base::Status Save(const PendingOrder& order) const;
  // The kept order; none when there is no file, or one that is not ours as written or whose key cannot be
  // opened (a lost master key).
  std::optional<PendingOrder> Load() const;
  // Removes the file; true when there was one.
  bool Drop() const;

 private:
  std::string path_;
  const store::KeyManager& km_;
};

}  // namespace acme
