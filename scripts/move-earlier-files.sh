#!/usr/bin/env bash
# Makes the per-user folders run.sh starts Quillora with, and moves into them
# the files earlier runs kept elsewhere: setting.txt, connection.ini and
# quillora.log beside the built program, data.mdb (with its -wal and -shm) in
# the repository folder. Nothing moves over an existing file, nor while a copy
# of Quillora runs; one line says what moved where.
#   bash scripts/move-earlier-files.sh <repository folder> <built program's folder>
# Exits 1, having moved nothing, when a copy runs. Sourced, it only defines
# the functions (run.sh uses quillora_user_folders).

# The folders as the program finds them (src/store/settingslocation.cpp); a
# relative XDG value counts as unset, as the XDG rules say.
quillora_user_folders() {
    local config=${XDG_CONFIG_HOME:-} state=${XDG_STATE_HOME:-} data=${XDG_DATA_HOME:-}
    if [[ $config != /* || $state != /* || $data != /* ]] && [[ ${HOME:-} != /* ]]; then
        echo "HOME is not set to a folder, so there is no per-user folder for Quillora's files; set HOME and try again." >&2
        return 1
    fi
    [[ $config == /* ]] || config=$HOME/.config
    [[ $state == /* ]] || state=$HOME/.local/state
    [[ $data == /* ]] || data=$HOME/.local/share
    QUILLORA_CONFIG_DIR=$config/Quillora
    QUILLORA_STATE_DIR=$state/Quillora
    QUILLORA_DATA_DIR=$data/Quillora
}

# "a", "a and b", "a, b and c".
_quillora_join() {
    local out=$1
    shift
    while [ $# -gt 1 ]; do out+=", $1"; shift; done
    [ $# -eq 1 ] && out+=" and $1"
    printf '%s' "$out"
}

# "a; b; c", for items that hold "and" themselves.
_quillora_semicolons() {
    local out=$1
    shift
    for item in "$@"; do out+="; $item"; done
    printf '%s' "$out"
}

# Why nothing may move now, or nothing: a running copy by its name, or one
# holding the broadcast lock (an OFD lock, which /proc/locks lists by device
# and inode) beside either data.mdb.
_quillora_running_copy() {
    local pid lock_file key
    if pid=$(pgrep -x quillora | head -n 1) && [ -n "$pid" ]; then
        echo "Quillora is running (process $pid)"
        return
    fi
    [ -r /proc/locks ] || return 0
    for lock_file in "$@"; do
        [ -e "$lock_file" ] || continue
        key=$(stat -L -c '%Hd %Ld %i' -- "$lock_file" | { read -r major minor inode; printf '%02x:%02x:%s' "$major" "$minor" "$inode"; })
        if grep -q " $key " /proc/locks; then
            echo "a copy of Quillora is sending from $lock_file"
            return
        fi
    done
}

move_earlier_files() {
    local repository=$1 program_dir=$2
    quillora_user_folders || return 1

    # Each group moves whole or not at all: the settings beside each other,
    # and the database with its journal.
    # A journal without its database is a leftover, not a file in use;
    # connection.ini is in use beside the folder's setting.txt even before
    # that file is first saved.
    local groups=(
        "$program_dir|$QUILLORA_CONFIG_DIR|setting.txt connection.ini|"
        "$program_dir|$QUILLORA_STATE_DIR|quillora.log|"
        "$repository|$QUILLORA_DATA_DIR|data.mdb data.mdb-wal data.mdb-shm|data.mdb"
    )
    local group from to names needs name found=() existing moved=() left=() all_found=()
    local group_from=() group_to=() group_names=() group_found=()
    for group in "${groups[@]}"; do
        IFS='|' read -r from to names needs <<<"$group"
        [ -z "$needs" ] || [ -f "$from/$needs" ] || continue
        found=()
        for name in $names; do
            [ -f "$from/$name" ] && found+=("$name")
        done
        [ ${#found[@]} -gt 0 ] || continue
        group_from+=("$from"); group_to+=("$to"); group_names+=("$names"); group_found+=("${found[*]}")
        all_found+=("${found[@]/#/$from/}")
    done

    if [ ${#group_found[@]} -gt 0 ]; then
        local why
        why=$(_quillora_running_copy "$repository/data.mdb-broadcast" "$QUILLORA_DATA_DIR/data.mdb-broadcast")
        if [ -n "$why" ]; then
            echo "Moved nothing, as $why: $(_quillora_join "${all_found[@]}") stay where they are. Close Quillora and run bash scripts/run.sh again."
            return 1
        fi
    fi

    local i done_names moved_name
    for i in "${!group_found[@]}"; do
        from=${group_from[i]} to=${group_to[i]}
        read -ra found <<<"${group_found[i]}"
        existing=()
        for name in ${group_names[i]}; do
            [ -e "$to/$name" ] || [ -L "$to/$name" ] && existing+=("$name")
        done
        if [ ${#existing[@]} -gt 0 ]; then
            left+=("$(_quillora_join "${found[@]}") in $from, as $to already has $(_quillora_join "${existing[@]}")")
            continue
        fi
        mkdir -p -- "$to"
        done_names=()
        for name in "${found[@]}"; do
            if ! mv -n -- "$from/$name" "$to/$name" || [ -e "$from/$name" ]; then
                # Put back what went, so the group stays together.
                for moved_name in "${done_names[@]}"; do mv -n -- "$to/$moved_name" "$from/$moved_name"; done
                echo "Could not move $from/$name to $to; $(_quillora_join "${found[@]}") stay in $from. Mend that and run bash scripts/run.sh again." >&2
                return 1
            fi
            done_names+=("$name")
        done
        moved+=("$(_quillora_join "${found[@]}") to $to")
    done

    local line=""
    [ ${#moved[@]} -gt 0 ] && line="Moved $(_quillora_semicolons "${moved[@]}")."
    [ ${#left[@]} -gt 0 ] && line+="${line:+ }Left $(_quillora_semicolons "${left[@]}") (nothing moves over an existing file)."
    [ -n "$line" ] && echo "$line"

    # The settings and the log are the per-user ones only once those files
    # exist; an empty setting.txt holds no values, and the Users window fills it.
    mkdir -p -- "$QUILLORA_CONFIG_DIR" "$QUILLORA_STATE_DIR" "$QUILLORA_DATA_DIR"
    [ -e "$QUILLORA_CONFIG_DIR/setting.txt" ] || : >"$QUILLORA_CONFIG_DIR/setting.txt"
    [ -e "$QUILLORA_STATE_DIR/quillora.log" ] || : >"$QUILLORA_STATE_DIR/quillora.log"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    set -euo pipefail
    move_earlier_files "$@"
fi
