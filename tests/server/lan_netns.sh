#!/usr/bin/env bash
# Runs a command in a network and mount namespace of its own: only a
# loopback, and a /run of its own, so the rpcbind, dbus and avahi-daemon a
# test starts there meet nothing of the host's and the host sees none of it.
# Needs root (rpcbind and avahi-daemon change to their own users, which a
# user namespace cannot map); exits 77 (skipped) without it.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "lan_netns: needs root for a private network namespace; skipped" >&2
  exit 77
fi
if [ "${1:-}" != "--inside" ]; then
  if ! unshare --net --mount --propagation private true 2>/dev/null; then
    echo "lan_netns: this machine gives no network namespace (unshare --net --mount); skipped" >&2
    exit 77
  fi
  exec unshare --net --mount --propagation private "$0" --inside "$@"
fi
shift
ip link set lo up
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/rpcbind /run/dbus /run/avahi-daemon
exec "$@"
