#include "base/error.h"

namespace base {

Error Wrap(std::string_view context, Error cause) {
  Error wrapped(std::string(context) + ": " + cause.text());
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}

}  // namespace base
