#!/usr/bin/env bash
# Runs a command beside a Secret Service of its own: a private session bus
# and gnome-keyring-daemon with a fresh, unlocked login keyring in a
# temporary home, all gone when the command ends.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- bash -c '
    # A throwaway password that unlocks, and first makes, the login keyring.
    printf "unlock" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    "$@"' keyring "$@"
