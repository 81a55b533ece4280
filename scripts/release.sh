#!/usr/bin/env bash
# release.sh [x86_64|aarch64 ...]: builds the router files dist/ssl-plugin-<version>-linux-<arch>, each fully
# static and stripped, with a .sha256 beside it. Needs scripts/install-deps.sh --release first (Debian 12).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(x86_64 aarch64)

# The version is the project's (the project() line of CMakeLists.txt); passed on so the stamp and the name agree.
version=$(sed -n 's/^project(ssl_plugin VERSION \([^ )]*\).*/\1/p' "$here/CMakeLists.txt")
[ -n "$version" ] || { echo "release.sh: no version in the project() line of CMakeLists.txt" >&2; exit 1; }
commit=$(git -C "$here" rev-parse --short=12 HEAD 2>/dev/null || echo local)
# The commit's own time, so the same sources give the same file.
built=$(TZ=UTC git -C "$here" log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ 2>/dev/null ||
        date -u +%Y-%m-%dT%H:%M:%SZ)
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$here"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# Each machine's compiler and the static archives the file is linked from, checked before anything is built so
# that a machine without them is told what to install rather than shown CMake's compiler-not-found text.
missing=()
for arch in "${arches[@]}"; do
  case "$arch" in
    x86_64) cxx=g++ triplet=x86_64-linux-gnu ;;
    aarch64) cxx=aarch64-linux-gnu-g++ triplet=aarch64-linux-gnu ;;
    *) echo "release.sh: unknown architecture $arch (x86_64 or aarch64)" >&2; exit 2 ;;
  esac
  command -v "$cxx" >/dev/null || missing+=("$cxx")
  for lib in ssl crypto sqlite3 ldns; do
    [ -e "/usr/lib/$triplet/lib$lib.a" ] || missing+=("/usr/lib/$triplet/lib$lib.a")
  done
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "release.sh: missing ${missing[*]}; install them with: scripts/install-deps.sh --release" >&2
  exit 1
fi

mkdir -p "$here/dist"
for arch in "${arches[@]}"; do
  toolchain=()
  [ "$arch" = aarch64 ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$here/cmake/aarch64-linux-gnu.cmake")
  dir="$here/build-release-$arch"
  cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DSSL_STATIC_RELEASE=ON -DSSL_TESTS=OFF \
    -DSSL_VERSION="$version" -DSSL_COMMIT="$commit" -DSSL_BUILD_TIME="$built" "${toolchain[@]}" "${launcher[@]}" >/dev/null
  # The static C library warns about every name-service function linked in; none of them is reached for a
  # name (net/resolve.h resolves names; the library calls left are for numeric addresses or unused record
  # types), so those lines are dropped to keep real warnings visible.
  cmake --build "$dir" -j "$(nproc)" --target ssl-plugin 2>&1 |
    { grep -v -e 'in statically linked applications requires at runtime' -e ': in function `' || true; }
  name="ssl-plugin-$version-linux-$arch"
  # Written beside the final name and renamed, so an interrupted build never leaves half a release file.
  cp "$dir/src/app/ssl-plugin" "$here/dist/.$name.tmp"
  mv -f "$here/dist/.$name.tmp" "$here/dist/$name"
  (cd "$here/dist" && sha256sum "$name" > ".$name.sha256.tmp" && mv -f ".$name.sha256.tmp" "$name.sha256")
  echo "dist/$name $(stat -c %s "$here/dist/$name") bytes"
done
