#!/usr/bin/env bash
# Builds OCI images of quadrel-server (and, with --redis, of a Redis for the game directory)
# from Debian packages on a minimal Debian 12 root, with buildah (Debian's package
# `buildah`; `debootstrap` makes the root). Run as root, or inside `buildah unshare`.
# Not run by CI.
#
#   make package
#   sudo contrib/fleet/build-image.sh [--redis] [build/package/quadrel_VERSION_ARCH.deb]
#   # then push: buildah push quadrel-server:VERSION docker://REGISTRY/quadrel-server:VERSION
set -euo pipefail

with_redis=0
if [ "${1:-}" = "--redis" ]; then
  with_redis=1
  shift
fi
deb=${1:-$(ls build/package/quadrel_*.deb 2>/dev/null | sort -V | tail -1)}
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  echo "no package: run 'make package' first, or name the .deb" >&2
  exit 2
fi
version=$(dpkg-deb -f "$deb" Version)
for tool in buildah debootstrap dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install buildah debootstrap)" >&2; exit 2; }
done

# A minimal bookworm root with the given packages installed, committed as an image.
# $1 image name, $2 entrypoint (JSON list), $3.. what to install (paths of .deb or names).
make_image() {
  local name=$1 entrypoint=$2
  shift 2
  local ctr mnt
  ctr=$(buildah from scratch)
  mnt=$(buildah mount "$ctr")
  trap 'buildah umount "$ctr" >/dev/null 2>&1 || true; buildah rm "$ctr" >/dev/null 2>&1 || true' RETURN
  debootstrap --variant=minbase bookworm "$mnt"
  local installs=()
  for p in "$@"; do
    if [ -f "$p" ]; then
      cp "$p" "$mnt/tmp/"
      installs+=("/tmp/$(basename "$p")")
    else
      installs+=("$p")
    fi
  done
  chroot "$mnt" apt-get update -qq
  chroot "$mnt" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${installs[@]}"
  chroot "$mnt" apt-get clean
  rm -rf "$mnt"/var/lib/apt/lists/* "$mnt"/tmp/*.deb "$mnt"/var/cache/debconf/*-old
  buildah umount "$ctr" >/dev/null
  # Nobody: the server needs no privileges and no files of its own.
  buildah config --user 65534:65534 --entrypoint "$entrypoint" --cmd '' \
    --label org.opencontainers.image.title="$name" \
    --label org.opencontainers.image.version="$version" "$ctr"
  buildah commit --rm "$ctr" "$name:$version"
  trap - RETURN
  echo "built $name:$version"
}

make_image quadrel-server '["/usr/games/quadrel-server"]' "$deb"
if [ "$with_redis" = 1 ]; then
  make_image quadrel-redis '["/usr/bin/redis-server"]' redis-server
fi
