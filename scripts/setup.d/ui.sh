#!/usr/bin/env bash
# Node.js (only when none is on PATH) and the page-test packages from the
# committed lock file. Safe to run again: npm ci runs only when the lock changed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

if ! command -v node >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing nodejs npm"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm
fi

cd "$root/tests/ui"
stamp="node_modules/.corvane-lock"
if [ -f "$stamp" ] && [ -d node_modules/playwright-core ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
echo "setup: npm ci in tests/ui"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
