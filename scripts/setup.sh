#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then configures and builds.
# Usage: scripts/setup.sh [build-dir] [build-type] [ON: warnings are errors]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libsqlite3-dev libssl-dev libsodium-dev
  libmd4c-dev libutf8proc-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev libvterm-dev tmux
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

build_dir=${1:-build}
build_type=${2:-RelWithDebInfo}
werror=${3:-OFF}  # ON: warnings in our own code fail the build
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DTAVIK_WERROR="$werror" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
