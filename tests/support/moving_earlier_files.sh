#!/usr/bin/env bash
# Runs scripts/move-earlier-files.sh on a fake repository and build folder
# with a home folder of its own, one case a row. It runs in a process
# namespace of its own where it can, so that a Quillora running elsewhere on
# the machine does not count as a running copy.
#   bash moving_earlier_files.sh <scripts folder>
set -uo pipefail
scripts=$(cd "$1" && pwd)
if [ -z "${QUILLORA_OWN_PIDS:-}" ] && unshare --pid --fork --mount-proc true 2>/dev/null; then
    QUILLORA_OWN_PIDS=1 exec unshare --pid --fork --mount-proc bash "$0" "$@"
fi
if [ -z "${QUILLORA_OWN_PIDS:-}" ] && pgrep -x quillora >/dev/null; then
    echo "skipped: a Quillora runs on this machine and no process namespace can be made"
    exit 77
fi

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
repo=$work/repo program=$work/repo/build/src
config=$work/home/.config/Quillora state=$work/home/.local/state/Quillora data=$work/home/.local/share/Quillora
output=$work/output

fresh() {
    rm -rf "$work/repo" "$work/home"
    mkdir -p "$program" "$work/home"
}
earlier_files() {
    echo server >"$program/setting.txt"
    echo '[Pace]' >"$program/connection.ini"
    echo line >"$program/quillora.log"
    echo list >"$repo/data.mdb"
    echo journal >"$repo/data.mdb-wal"
    echo index >"$repo/data.mdb-shm"
}
move() {
    env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_DATA_HOME HOME="$work/home" \
        bash "$scripts/move-earlier-files.sh" "$repo" "$program" >"$output" 2>&1
}
fail() {
    echo "FAIL ${case#case_}: $*"
    [ "$case_failed" = 1 ] || sed 's/^/    /' "$output"
    case_failed=1
}
holds() { # file, content
    [ -f "$1" ] && [ "$(cat "$1")" = "$2" ] || fail "$1 does not hold '$2'"
}
absent() {
    local file
    for file; do [ ! -e "$file" ] || fail "$file is there"; done
}
said() {
    grep -qF -- "$1" "$output" || fail "the line does not say '$1'"
}

case_first_run_moves_all() {
    earlier_files
    move || fail "exit $?"
    holds "$config/setting.txt" server
    holds "$config/connection.ini" '[Pace]'
    holds "$state/quillora.log" line
    holds "$data/data.mdb" list
    holds "$data/data.mdb-wal" journal
    holds "$data/data.mdb-shm" index
    absent "$program/setting.txt" "$program/connection.ini" "$program/quillora.log" \
        "$repo/data.mdb" "$repo/data.mdb-wal" "$repo/data.mdb-shm"
    [ "$(wc -l <"$output")" = 1 ] || fail "not one line"
    said "Moved setting.txt and connection.ini to $config; quillora.log to $state; data.mdb, data.mdb-wal and data.mdb-shm to $data."
}

case_second_run_moves_nothing() {
    earlier_files
    move && move || fail "exit $?"
    [ ! -s "$output" ] || fail "the second run said something"
    holds "$config/setting.txt" server
    holds "$data/data.mdb" list
}

case_nothing_earlier_makes_the_per_user_files() {
    move || fail "exit $?"
    [ ! -s "$output" ] || fail "it said something"
    # The program uses the per-user setting.txt and log only once they exist.
    [ -f "$config/setting.txt" ] && [ ! -s "$config/setting.txt" ] || fail "no empty setting.txt"
    [ -f "$state/quillora.log" ] && [ ! -s "$state/quillora.log" ] || fail "no empty quillora.log"
    [ -d "$data" ] || fail "no data folder"
}

case_existing_destination_is_not_overwritten() {
    earlier_files
    mkdir -p "$config"
    echo mine >"$config/setting.txt"
    move || fail "exit $?"
    holds "$config/setting.txt" mine
    absent "$config/connection.ini"
    holds "$program/setting.txt" server
    holds "$program/connection.ini" '[Pace]'
    holds "$data/data.mdb" list
    said "Left setting.txt and connection.ini in $program, as $config already has setting.txt"
}

case_stray_journal_at_destination_keeps_all_three() {
    earlier_files
    mkdir -p "$data"
    echo stray >"$data/data.mdb-wal"
    move || fail "exit $?"
    holds "$data/data.mdb-wal" stray
    absent "$data/data.mdb" "$data/data.mdb-shm"
    holds "$repo/data.mdb" list
    holds "$repo/data.mdb-wal" journal
    holds "$repo/data.mdb-shm" index
    said "data.mdb, data.mdb-wal and data.mdb-shm in $repo, as $data already has data.mdb-wal"
}

case_running_copy_blocks_the_move() {
    earlier_files
    cp "$(command -v sleep)" "$work/quillora"
    "$work/quillora" 60 &
    local copy=$!
    move && fail "exit 0"
    kill "$copy"
    wait "$copy" 2>/dev/null
    holds "$program/setting.txt" server
    holds "$repo/data.mdb" list
    absent "$config/setting.txt" "$data/data.mdb"
    said "Moved nothing, as Quillora is running (process $copy)"
}

case_broadcast_lock_blocks_the_move() {
    earlier_files
    : >"$repo/data.mdb-broadcast"
    mkfifo "$work/locked"
    # The lock a broadcast holds: an OFD write lock on the whole file. The
    # pipe says when it is held (or that taking it failed).
    python3 - "$repo/data.mdb-broadcast" "$work/locked" <<'EOF' &
import fcntl, os, struct, sys, time
try:
    descriptor = os.open(sys.argv[1], os.O_RDWR)
    fcntl.fcntl(descriptor, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 0, 0))
    answer = "locked"
except OSError as error:
    answer = str(error)
with open(sys.argv[2], "w") as pipe:
    print(answer, file=pipe)
time.sleep(60)
EOF
    local holder=$! answer
    read -r answer <"$work/locked"
    [ "$answer" = locked ] || fail "no lock: $answer"
    move && fail "exit 0"
    kill "$holder"
    wait "$holder" 2>/dev/null
    holds "$repo/data.mdb" list
    absent "$data/data.mdb"
    said "a copy of Quillora is sending from $repo/data.mdb-broadcast"
}

status=0
for case in $(declare -F | awk '{print $3}' | grep '^case_'); do
    fresh
    : >"$output"
    case_failed=0
    "$case"
    if [ "$case_failed" = 0 ]; then echo "PASS ${case#case_}"; else status=1; fi
done
exit $status
