#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache clang-14 libclang-rt-14-dev clang-format
  libboost1.81-dev libboost-json1.81-dev libfmt-dev libyaml-cpp-dev libutf8proc-dev
  libtermkey-dev libgoogle-perftools-dev libcpp-httplib-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  tmux netcat-openbsd
  kitty xvfb xdotool libgl1 libgl1-mesa-dri fonts-dejavu-core
  python3 man-db
  libsimdjson-dev
  libssh-dev openssh-client procps
  redis-server libhiredis-dev
  zlib1g-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
