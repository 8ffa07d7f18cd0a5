#!/usr/bin/env bash
# Checks the Debian package with lintian (when installed), then installs it on a clean
# Debian 12 system (a chroot made with debootstrap), runs both programs, checks the example
# systemd unit against the installed files, removes the package and lists what it left.
# Needs root. Usage: check_deb.sh CHROOT_DIR PACKAGE.deb
#   debootstrap --variant=minbase bookworm /var/tmp/deb12 http://deb.debian.org/debian
set -euo pipefail
root=$1 deb=$2
name=$(basename "$deb")
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  rm -f "$root/tmp/$name"
}
trap cleanup EXIT
for m in proc dev dev/pts; do
  mount --bind "/$m" "$root/$m"
  mounted+=("$root/$m")
done
cp "$deb" "$root/tmp/$name"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin:/usr/games \
  HOME=/root TERM=dumb DEBIAN_FRONTEND=noninteractive "$@"; }

echo "== lintian"
if command -v lintian >/dev/null; then
  lintian --pedantic --display-info --tag-display-limit 0 "$deb" || echo "(lintian exited $?)"
else
  echo "(lintian is not installed: apt-get install lintian)"
fi

echo "== the package's declared dependencies, from the system's own archive"
deps=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/,/ /g')
echo "$deps"
# python3 runs the example bot and man-db renders the pages; neither belongs to the package.
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends $deps python3 man-db >/dev/null
snapshot() {
  in_root find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /var/cache/man \
    -o -path /var/lib/dpkg -o -path /var/log -o -path /var/cache/debconf \) -prune \
    -o -print | sort
}
snapshot >"$root/tmp/before.txt"

echo "== dpkg -i $name"
in_root dpkg -i "/tmp/$name"
in_root dpkg -s quadrel | grep -E '^(Status|Version|Depends):'
echo "== the programs, in /usr/games"
for p in $(dpkg-deb -c "$deb" | awk '$6 ~ /^\.\/usr\/games\/./ {sub("./usr/games/", "", $6); print $6}'); do
  echo "\$ $p --version"
  in_root "$p" --version
done
echo "== the client on a terminal (script gives it a pty), ended by SIGTERM after 3 s"
in_root sh -c 'printf "name: Ada\n" >/tmp/client.yaml; TERM=xterm-256color script -qec \
  "timeout --foreground --preserve-status 3 quadrel --config /tmp/client.yaml" /dev/null >/tmp/client.screen; \
  echo "exit status $?"; echo "screen output: $(wc -c </tmp/client.screen) bytes"; \
  echo "configuration saved at exit:"; cat /tmp/client.yaml'
echo "== a server and the example bot"
in_root sh -c 'quadrel-server --listen-socket /tmp/q.sock 2>/tmp/server.log & echo $! >/tmp/server.pid'
for _ in $(seq 100); do [ -S "$root/tmp/q.sock" ] && break; sleep 0.1; done
in_root sh -c 'python3 /usr/share/doc/quadrel/examples/quadrel_bot.py --connect /tmp/q.sock \
  --name alpha --give-up-after 3 >/tmp/alpha.out 2>&1 & \
  python3 /usr/share/doc/quadrel/examples/quadrel_bot.py --connect /tmp/q.sock --name beta; \
  wait; cat /tmp/alpha.out'
kill -TERM "$(cat "$root/tmp/server.pid")"
for _ in $(seq 100); do [ -S "$root/tmp/q.sock" ] || break; sleep 0.1; done
echo "server log:"; cat "$root/tmp/server.log"
echo "== the example systemd unit against the installed tree"
unit=$root/usr/share/doc/quadrel/examples/quadrel-server.service
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
if [ -x "$root$exec_start" ]; then echo "ExecStart runs $exec_start, installed"; else
  echo "FAIL: ExecStart runs $exec_start, which the package does not install"; fi
if command -v systemd-analyze >/dev/null; then
  # The host's systemd reads a copy whose programs are the chroot's.
  units=$(mktemp -d)
  sed "s#/usr/games/#$root/usr/games/#g" "$unit" >"$units/quadrel-server.service"
  systemd-analyze verify "$units/quadrel-server.service" 2>&1 | grep -v "man quadrel-server(6)" ||
    echo "systemd-analyze verify: no complaints"
  systemd-analyze security --offline=yes "$units/quadrel-server.service" | tail -1
  rm -r "$units"
else
  echo "(systemd-analyze is not installed)"
fi
echo "== man -l"
for page in $(dpkg-deb -c "$deb" | awk '$6 ~ /man6/ && $6 ~ /gz$/ {sub("^\\.", "", $6); print $6}'); do
  echo "\$ man -l $page | head -5"
  in_root sh -c "MANWIDTH=80 man --warnings=w -l $page 2>&1 | head -5"
done

echo "== dpkg -r quadrel"
in_root dpkg -r quadrel
in_root dpkg -l quadrel 2>&1 | tail -1 || true
snapshot >"$root/tmp/after.txt"
echo "== files that differ from before the install (none expected):"
diff "$root/tmp/before.txt" "$root/tmp/after.txt" && echo "(none)"
rm -f "$root"/tmp/{before,after}.txt "$root"/tmp/{server.log,server.pid,alpha.out,client.yaml,client.screen}
