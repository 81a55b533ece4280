// What an owner should do about a failed issuance: the kind of trouble, one line in Chinese with the cause and
// the next step, and the console's first button. Read from the error's identity where it has one, else from
// its text (a last error read back from the database has only its text).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace service {

struct Hint {
  std::string Class;   // credentials, zone, propagation, ca_unreachable, rate_limited, http01, ca_processing,
                       // disk_space, install, other
  std::string Text;    // cause and next step, one line
  std::string Action;  // renew, edit, none
};

// What the hint may name about the configuration the error belongs to.
struct HintContext {
  bool AutoRenew = false;
  bool HTTP01 = false;     // the configuration validates over HTTP (a CA's refusal then means port 80)
  int64_t ExpiresAt = 0;   // the served certificate's expiry; 0 when none
  int64_t NextTryAt = 0;   // the next scheduled renewal pass; 0 when unknown
};

Hint HintOf(const base::Error& err, const HintContext& ctx);

// {"class","text","action"}
base::OrderedJson ToJSON(const Hint& hint);

}  // namespace service
