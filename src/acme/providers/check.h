// The credential check with the host: a provider signs in and finds the zone that would hold a name's
// challenge record, reading only, and says why when it cannot. Its failures fall into five classes, each an
// error identity that the vendor clients set and the API turns into a reason word and a sentence.
#pragma once

#include <string>

#include "acme/dns_provider.h"
#include "base/error.h"

namespace acme {

// The host refused the credentials themselves (a wrong key or signature), whatever status it used.
inline constexpr base::ErrorKind kCheckRejected{"credentials rejected"};
// The host took the credentials but does not allow them what is asked.
inline constexpr base::ErrorKind kCheckForbidden{"not permitted"};
// No zone of the account holds the challenge record (or its CNAME chain cannot be followed).
inline constexpr base::ErrorKind kCheckNoZone{"zone not found"};
// No usable answer: no connection, a time-out, a server error or a reply that is not the vendor's.
inline constexpr base::ErrorKind kCheckUnreachable{"host unreachable"};
// The provider could not be built from the credentials (its construction error, unchanged).
inline constexpr base::ErrorKind kCheckInvalid{"credentials invalid"};

// A DNS-01 provider that can also be tried without changing anything.
class CheckableProvider : public DnsProvider {
 public:
  // The zone's name that would hold the challenge record of domain (a wildcard's base name), after the
  // challenge name's CNAME chain as an order follows it; "" where the provider has no zones (the custom
  // endpoint, which only has to answer). Read-only calls; a failure carries one of the identities above.
  virtual base::Result<std::string> CheckZone(const std::string& domain) = 0;
};

// A failure's class: its identity, reason word and sentence ("" for invalid, whose text stands alone).
struct CheckClass {
  const base::ErrorKind* Kind;
  const char* Reason;
  const char* Sentence;
};
// The class of a failure of the check; one without a class identity counts as unreachable: the host gave
// no verdict.
const CheckClass& CheckClassOf(const base::Error& err);
// The class whose identity err itself has, or null.
const CheckClass* CheckClassNamed(const base::Error& err);

}  // namespace acme
