#!/usr/bin/env bash
# Builds a code folder's frame.ts into frame.js beside it, for the hosted
# arbiter: a browser page runs JavaScript only. The frame's imports of its
# own files are bundled in; "/framecore.js" stays an import, since the page
# serves the worker core at that address.
#
#   scripts/build-arbiter.sh FOLDER...
#
# esbuild is the one pinned in scripts/deno/package-lock.json, installed by
# scripts/setup; nothing is fetched here.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
esbuild="$here/tools/node/deno/node_modules/@esbuild/linux-x64/bin/esbuild"
if [[ ! -x "$esbuild" ]]; then
  echo "build-arbiter: esbuild is not installed; run scripts/setup" >&2
  exit 1
fi
if [[ $# -eq 0 ]]; then
  echo "usage: scripts/build-arbiter.sh FOLDER..." >&2
  exit 2
fi
for folder in "$@"; do
  if [[ ! -f "$folder/frame.ts" ]]; then
    echo "build-arbiter: $folder has no frame.ts" >&2
    exit 1
  fi
  "$esbuild" "$folder/frame.ts" --bundle --format=esm --platform=browser --target=es2022 \
    --external:/framecore.js --log-level=warning --outfile="$folder/frame.js"
done
