#!/usr/bin/env bash
# Runs a command in a network of its own where only loopback exists: the
# tests that ask a DNS server of their own can reach nothing else, even if a
# resolver went past the server they named. Where no such network can be
# made (a container without the right), the tests still name only their own
# loopback server.
set -euo pipefail
if ! unshare --net true 2>/dev/null; then
    echo "$0: no network of its own here; running on the host's loopback" >&2
    exec "$@"
fi
exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' loopback "$@"
