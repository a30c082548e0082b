#!/usr/bin/env bash
# Runs a command in a network of its own where only loopback exists: the
# tests that ask a DNS server of their own can reach nothing else, even if a
# resolver went past the server they named.
set -euo pipefail
exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' loopback "$@"
