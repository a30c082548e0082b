#!/usr/bin/env bash
# Runs a command in a network of its own where only loopback exists: the
# tests that ask a DNS server of their own can reach nothing else, even if a
# resolver went past the server they named.
set -euo pipefail
if ! unshare --net true 2>/dev/null; then
    echo "$0: cannot make a network of its own (unshare --net needs root)" >&2
    exit 1
fi
exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' loopback "$@"
