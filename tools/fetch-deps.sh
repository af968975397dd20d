#!/usr/bin/env bash
# Fetches the pinned npm packages that deps/*.lock describe with `npm pack`, verifies each
# tarball's sha512 integrity against its lock before anything is extracted, and unpacks what the
# lock names into .deps/<lock name> (applying our patches from deps/patches/<lock name>, if any).
# Idempotent: does nothing for a tree that already matches its lock.
#   fetch-deps.sh [LOCK...]            every deps/*.lock when none is given
#   fetch-deps.sh LOCK --tarball FILE  verify and extract a given tarball instead of fetching
#
# A lock holds key=value lines:
#   package=NAME@VERSION   what `npm pack` fetches
#   version=...            shown when done
#   integrity=sha512-...   the registry's integrity of the tarball
#   subdir=DIR             a directory of the tarball that becomes the tree, or
#   files=FILE...          files of the tarball copied side by side into the tree
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# fetch LOCK [TARBALL]
fetch() {
  local lock=$1 tarball=${2:-}
  local name dest
  name=$(basename "$lock" .lock)
  dest="$root/.deps/$name"
  value() { sed -n "s/^$1=//p" "$lock"; }
  local package subdir files integrity
  package=$(value package)
  subdir=$(value subdir)
  files=$(value files)
  integrity=$(value integrity)
  if [[ -z "$package" || -z "$integrity" || -z "$subdir$files" ]]; then
    echo "fetch-deps: $lock needs package, integrity and subdir or files" >&2
    return 1
  fi
  local patches=("$root/deps/patches/$name"/*.patch)
  [[ -e "${patches[0]}" ]] || patches=()
  local stamp_text
  stamp_text="$integrity $(cat "${patches[@]}" /dev/null | sha256sum | cut -d' ' -f1)${files:+ $files}"

  if [[ -z "$tarball" && -f "$dest/.stamp" && "$(cat "$dest/.stamp")" == "$stamp_text" ]]; then
    return 0
  fi

  local work="$scratch/$name"
  mkdir -p "$work"
  if [[ -z "$tarball" ]]; then
    (cd "$work" && npm pack --silent "$package" >/dev/null)
    tarball=$(ls "$work"/*.tgz)
  fi

  local actual
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [[ "$actual" != "$integrity" ]]; then
    echo "fetch-deps: integrity mismatch for $package" >&2
    echo "  expected $integrity" >&2
    echo "  actual   $actual" >&2
    return 1
  fi

  # Extracted files take the time of extraction (-m), not the tarball's fixed dates, so that
  # builds see a new version as newer than what they made from the old one.
  mkdir -p "$work/x" "$work/tree"
  if [[ -n "$subdir" ]]; then
    tar -xzmf "$tarball" -C "$work/x" "$subdir"
    rmdir "$work/tree"
    mv "$work/x/$subdir" "$work/tree"
  else
    local file
    # shellcheck disable=SC2086  # a list of tarball paths without spaces
    tar -xzmf "$tarball" -C "$work/x" $files
    for file in $files; do
      mv "$work/x/$file" "$work/tree/"
    done
  fi
  local p
  for p in "${patches[@]}"; do
    patch -d "$work/tree" -p1 --quiet < "$p"
  done
  rm -rf "$dest"
  mkdir -p "$(dirname "$dest")"
  mv "$work/tree" "$dest"
  echo "$stamp_text" > "$dest/.stamp"
  echo "fetch-deps: $package ($(value version)) ready in .deps/$name"
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if [[ "${2:-}" == --tarball ]]; then
  fetch "$1" "${3:?"--tarball needs a file"}"
  exit
fi
locks=("$@")
[[ ${#locks[@]} -gt 0 ]] || locks=("$root"/deps/*.lock)
for lock in "${locks[@]}"; do
  fetch "$lock"
done
