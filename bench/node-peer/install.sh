#!/usr/bin/env bash
# Installs the peer's npm packages into bench/node-peer/node_modules (not part of the product,
# so not scripts/setup's). better-sqlite3 is compiled here against the system's Node headers
# (Debian's nodejs ships them in /usr/include/node), so nothing but the npm registry is reached.
set -euo pipefail
cd "$(dirname "$0")"
if [ -d node_modules/better-sqlite3/build/Release ] && [ -d node_modules/pg ]; then exit 0; fi
export npm_config_build_from_source=true npm_config_nodedir=/usr
if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi
