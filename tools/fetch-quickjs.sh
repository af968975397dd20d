#!/usr/bin/env bash
# Fetches the pinned QuickJS sources into .deps/quickjs (see fetch-deps.sh).
#   fetch-quickjs.sh [--tarball FILE]   verify and extract a given tarball instead of fetching
set -euo pipefail
tools=$(cd "$(dirname "$0")" && pwd)
exec "$tools/fetch-deps.sh" "$tools/../deps/quickjs.lock" "$@"
