#!/usr/bin/env bash
# Fetches the pinned QuickJS sources with `npm pack`, verifies the tarball's sha512 integrity
# against deps/quickjs.lock before anything is extracted, and unpacks the sources into
# .deps/quickjs (applying our patches from deps/patches/quickjs, if any).
# Idempotent: does nothing when the extracted tree matches the lock.
#   fetch-quickjs.sh [--tarball FILE]   verify and extract a given tarball instead of fetching
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lock="$root/deps/quickjs.lock"
dest="$root/.deps/quickjs"

value() { sed -n "s/^$1=//p" "$lock"; }
package=$(value package)
subdir=$(value subdir)
integrity=$(value integrity)
patches=("$root"/deps/patches/quickjs/*.patch)
[[ -e "${patches[0]}" ]] || patches=()
stamp_text="$integrity $(cat "${patches[@]}" /dev/null | sha256sum | cut -d' ' -f1)"

tarball=""
if [[ "${1:-}" == --tarball ]]; then
  tarball=${2:?"--tarball needs a file"}
elif [[ -f "$dest/.stamp" && "$(cat "$dest/.stamp")" == "$stamp_text" ]]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ -z "$tarball" ]]; then
  (cd "$work" && npm pack --silent "$package" >/dev/null)
  tarball=$(ls "$work"/*.tgz)
fi

actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [[ "$actual" != "$integrity" ]]; then
  echo "fetch-quickjs: integrity mismatch for $package" >&2
  echo "  expected $integrity" >&2
  echo "  actual   $actual" >&2
  exit 1
fi

mkdir -p "$work/x"
tar -xzf "$tarball" -C "$work/x" "$subdir"
for p in "${patches[@]}"; do
  patch -d "$work/x/$subdir" -p1 --quiet < "$p"
done
rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
mv "$work/x/$subdir" "$dest"
echo "$stamp_text" > "$dest/.stamp"
echo "fetch-quickjs: QuickJS $(value version) ready in .deps/quickjs"
