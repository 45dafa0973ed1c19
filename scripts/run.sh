#!/usr/bin/env bash
# Sets up, builds and starts tavik. Arguments are passed to tavik (e.g. --doctor).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build RelWithDebInfo
exec build/apps/tui/tavik "$@"
