#pragma once
// Ownership of C library objects (OpenSSL, ldns): a std::unique_ptr whose deleter is the library's own release
// function, so each object type needs no deleter struct of its own: base::Owned<BIO, BIO_free>.

#include <memory>

namespace base {

template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* p) const {
    Release(p);
  }
};

template <class T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace base
