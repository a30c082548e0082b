#!/usr/bin/env bash
# Builds the benchmarks, runs Quillora beside its references and prints one
# table. Everything talks to sinks on loopback that this script starts and
# that stop by themselves.
#
#   bash bench/run.sh [--size full|smoke] [--rounds R] [--build-dir DIR] [--no-build] [--jobs J]
#   bash bench/run.sh --pace [--build-dir DIR] [--no-build] [--jobs J]
#   bash bench/run.sh --distant [--distant-count N] [--build-dir DIR] [--no-build] [--jobs J]
#   bash bench/run.sh --rich [--size full|smoke] [--rounds R] [--build-dir DIR] [--no-build] [--jobs J]
#   bash bench/run.sh --size million [--rounds R] [--build-dir DIR] [--no-build] [--jobs J]
# --rich: only the rich messages' rows (an attachment, a Markdown letter).
# --jobs J (or BUILD_JOBS) caps the build's parallel jobs.
#
# full (the default): 5,000 addresses a round, 10,000 for the growth row,
# 10 s of waiting, a store of 100,000, 10 start-ups, 3 rounds, an import of
# 100,000 into a list of 100,000; then the throughput rounds again and a
# growth row of 100,000 in a real window, on an X server of the script's own
# (Xvfb, with openbox as its window manager).
# smoke: a few hundred messages and small sizes, no X server; checks that
# everything runs.
# million (about 25 minutes, most of it the million's broadcast): only the
# rows of a list of a million, on an X server of the script's own: the real
# window's broadcast of 100,000 and of 1,000,000 (time per message by
# tenths, peak memory), and its CPU a message against the conversation
# alone's, R rounds of 5,000 each.
# --pace: only the paced row, 2,000 messages at 600 a minute (about 3.3 minutes).
# --distant: only row 10, a server 20 ms away with STARTTLS and a sign-in:
# the two rows of one message a connection at 200 addresses, the others at
# 1,000 (--distant-count N; the full run and the smoke run have it too).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR="$ROOT/build"
BUILD=1
JOBS=""
SIZE=full
ROUNDS=""
PACE=0
DISTANT_ONLY=0
RICH_ONLY=0
RTT_COUNT_GIVEN=""
while [ $# -gt 0 ]; do
    case "$1" in
        --size) SIZE=$2; shift 2 ;;
        --rounds) ROUNDS=$2; shift 2 ;;
        --build-dir) BUILD_DIR=$(cd "$2" && pwd); shift 2 ;;
        --no-build) BUILD=0; shift ;;
        --jobs) JOBS=$2; shift 2 ;;
        --pace) PACE=1; shift ;;
        --distant) DISTANT_ONLY=1; shift ;;
        --rich) RICH_ONLY=1; shift ;;
        --distant-count) RTT_COUNT_GIVEN=$2; shift 2 ;;
        *) echo "usage: $0 [--size full|smoke|million] [--rounds R] [--pace] [--rich] [--distant [--distant-count N]] [--build-dir DIR] [--no-build] [--jobs J]" >&2; exit 2 ;;
    esac
done
case "$SIZE" in
    full)  COUNT=5000; GROWTH=10000; WAIT=10; STORE=100000; STARTUPS=10; ROUNDS=${ROUNDS:-3}; DISTANT=300; IMPORT=100000; X_GROWTH=100000; MAILBOX=10000 ;;
    smoke) COUNT=200;  GROWTH=300;   WAIT=1;  STORE=1000;   STARTUPS=2;  ROUNDS=${ROUNDS:-1}; DISTANT=20; IMPORT=1000; X_GROWTH=0; MAILBOX=200 ;;
    # Only COUNT (the cost rounds), ROUNDS and the long sizes are used.
    million) COUNT=5000; GROWTH=0; WAIT=0; STORE=0; STARTUPS=0; ROUNDS=${ROUNDS:-3}; DISTANT=0; IMPORT=0; X_GROWTH=1; MAILBOX=0
             LONG_SIZES="100000 1000000" ;;
    *) echo "unknown size: $SIZE" >&2; exit 2 ;;
esac
# Row 10: a round trip of 20 ms. One message a connection costs about ten
# round trips, so those two rows send fewer; messages a second do not depend
# on the count.
RTT_MS=20
case "$SIZE" in
    full|million) RTT_COUNT=1000; RTT_SINGLE=200 ;;
    smoke) RTT_COUNT=10;   RTT_SINGLE=4 ;;
esac
RTT_COUNT=${RTT_COUNT_GIVEN:-$RTT_COUNT}
# Rich messages: a file attached to RICH_COUNT addresses, a Markdown letter
# with two placeholders to MD_COUNT.
case "$SIZE" in
    full|million) RICH_COUNT=1000; RICH_BYTES=1000000; MD_COUNT=5000; MD_BYTES=5000 ;;
    smoke) RICH_COUNT=10;   RICH_BYTES=100000;  MD_COUNT=20;   MD_BYTES=5000 ;;
esac

if [ "$BUILD" = 1 ]; then
    source "$ROOT/scripts/setup.sh"
    install_missing "${BUILD_PACKAGES[@]}" python3 openssl
    # The real window's rows: an X server and a window manager, as a user has.
    [ "$X_GROWTH" = 0 ] || install_missing "${BENCH_X_PACKAGES[@]}"
    [ -z "$JOBS" ] || BUILD_JOBS=$JOBS
    configure_and_build "$ROOT" "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        --target smtp_sink --target rtt_sink --target minimal_client --target quillora_bench \
        --target import_bench --target mailbox_check --target long_broadcast --target lists_bench \
        --target addresslist_bench --target report_bench --target record_bench --target bulk_bench >/dev/null
fi
BIN="$BUILD_DIR/bench"
WORK=$(mktemp -d)
chmod 700 "$WORK"
source "$ROOT/bench/sinks.sh"
X_PIDS=()
stop_x() {
    local pid
    for pid in "${X_PIDS[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    X_PIDS=()
}
trap 'stop_sink; stop_x; rm -rf "$WORK"' EXIT
# An X server of the run's own on a display number it picks itself, and a
# window manager; sets XDISPLAY.
start_x() {
    exec 3>"$WORK/display"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset >"$WORK/xvfb.log" 2>&1 &
    X_PIDS+=($!)
    exec 3>&-
    for _ in $(seq 100); do
        [ -s "$WORK/display" ] && break
        sleep 0.05
    done
    XDISPLAY=":$(head -n1 "$WORK/display")"
    if command -v openbox >/dev/null; then
        DISPLAY=$XDISPLAY openbox >"$WORK/openbox.log" 2>&1 &
        X_PIDS+=($!)
        sleep 0.5
    fi
}

export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="$WORK"

RESULTS="$WORK/results"
: >"$RESULTS"
# Runs one program and files its figures under a label.
record() {
    local label=$1; shift
    local line
    if ! line=$("$@"); then
        echo "failed: $label: $line" >&2
        exit 1
    fi
    echo "$label $line" >>"$RESULTS"
}
# The same for a program that prints a table first: its last line.
record_last() {
    local label=$1; shift
    local out
    if ! out=$("$@"); then
        echo "failed: $label: $out" >&2
        exit 1
    fi
    echo "$label $(printf '%s\n' "$out" | tail -n1)" >>"$RESULTS"
}

# Row 10's certificate: an authority of this run's own and a server
# certificate for 127.0.0.1 signed by it, in the run's private folder, gone
# with it.
make_bench_certificate() {
    local dir=$WORK/tls
    mkdir -p "$dir"
    if ! ( cd "$dir"
           openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
               -keyout ca.key -out ca.pem -subj "/CN=Quillora Bench Authority" \
               -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign"
           openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
               -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
           printf 'basicConstraints=CA:false\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n' >server.ext
           openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
               -extfile server.ext -out server.pem ) >"$WORK/openssl.log" 2>&1; then
        cat "$WORK/openssl.log" >&2
        echo "openssl could not make the bench's certificate" >&2
        exit 1
    fi
}

# One row of row 10 against a sink of its own, so that the sink's count of
# round trips is the row's:
#   distant_row LABEL COUNT [sink option...] -- [quillora_bench distant option...]
# LABEL smtplib runs the smtplib loop instead of Quillora.
distant_row() {
    local label=$1 count=$2; shift 2
    local sink=()
    while [ "$1" != -- ]; do sink+=("$1"); shift; done
    shift
    start_program_sink rtt_sink 1800 --rtt-ms "$RTT_MS" --cert "$WORK/tls/server.pem" \
        --key "$WORK/tls/server.key" "${sink[@]}"
    if [ "$label" = smtplib ]; then
        record "rtt_$label" "$PYTHON" "$ROOT/bench/smtplib_one_connection.py" --port "$PORT" \
            --count "$count" --message "$WORK/message.txt" --ca "$WORK/tls/ca.pem" --user bench
    else
        record "rtt_$label" "$BIN/quillora_bench" distant --port "$PORT" --count "$count" \
            --ca "$WORK/tls/ca.pem" "$@"
    fi
    stop_sink
    echo "rtt_sink_$label $(cat "$WORK/sink.out") expected=$count rtt_ms=$RTT_MS" >>"$RESULTS"
}

run_distant() {
    echo "A server $RTT_MS ms away, STARTTLS and a sign-in: $RTT_SINGLE addresses one a connection, $RTT_COUNT kept open ..." >&2
    make_bench_certificate
    # A password of this run's own, handed to the sinks, Quillora and
    # smtplib through the environment only; never printed.
    BENCH_SIGN_IN_PASSWORD=$(head -c 24 /dev/urandom | base64)
    export BENCH_SIGN_IN_PASSWORD
    echo "machine nproc=$(nproc) memory_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo) load=$(cut -d' ' -f1 /proc/loadavg)" >>"$RESULTS"
    # The defaults' row: an EHLO conversation with no PIPELINING offered, so
    # MAIL, RCPT and DATA each wait their reply, as the plain one does.
    distant_row defaults "$RTT_SINGLE" -- --per-connection 1 --connections 1
    distant_row pipelining "$RTT_SINGLE" --pipelining -- --per-connection 1 --connections 1
    distant_row 20x1 "$RTT_COUNT" --pipelining -- --per-connection 20 --connections 1
    distant_row 20x4 "$RTT_COUNT" --pipelining -- --per-connection 20 --connections 4
    distant_row 50x4 "$RTT_COUNT" --pipelining --chunking -- --per-connection 50 --connections 4
    distant_row smtplib "$RTT_COUNT" --pipelining --
    unset BENCH_SIGN_IN_PASSWORD
}

# The rich messages' rows, interleaved: each round starts with the other
# one of each pair.
run_rich() {
    echo "Rich messages: $RICH_BYTES bytes attached to $RICH_COUNT addresses, $MD_BYTES bytes of Markdown to $MD_COUNT ..." >&2
    start_sink 1800
    for round in $(seq "$ROUNDS"); do
        if [ $(( round % 2 )) = 1 ]; then order=(attachment sized plain markdown markdown_plain)
        else order=(sized attachment plain markdown_plain markdown); fi
        for kind in "${order[@]}"; do
            case $kind in
                markdown*) record "rich_$kind.$round" "$BIN/quillora_bench" rich --port "$PORT" --count "$MD_COUNT" --kind "$kind" --bytes "$MD_BYTES" ;;
                *) record "rich_$kind.$round" "$BIN/quillora_bench" rich --port "$PORT" --count "$RICH_COUNT" --kind "$kind" --bytes "$RICH_BYTES" ;;
            esac
        done
    done
    stop_sink
    echo "rich_sink $(cat "$WORK/sink.out") expected=$(( ROUNDS * (RICH_COUNT * 3 + MD_COUNT * 2) ))" >>"$RESULTS"
}

# The rows of a list of a million (--size million). The cost rounds: the
# real window's broadcast and the conversation alone, each round starting
# with the other; then the long broadcasts, one at each size.
run_million() {
    if ! command -v Xvfb >/dev/null; then
        echo "No Xvfb: the rows of a million need a real window" >&2
        exit 1
    fi
    start_x
    local sizes=0 size
    for size in $LONG_SIZES; do sizes=$(( sizes + size )); done
    start_sink 7200
    echo "The cost around the conversation: $ROUNDS round(s) of $COUNT addresses ..." >&2
    for round in $(seq "$ROUNDS"); do
        if [ $(( round % 2 )) = 1 ]; then order=(window conversation); else order=(conversation window); fi
        for kind in "${order[@]}"; do
            case $kind in
                window) record "m_cost.$round" env QT_QPA_PLATFORM=xcb DISPLAY="$XDISPLAY" "$BIN/long_broadcast" --port "$PORT" --count "$COUNT" ;;
                conversation) record "m_conversation.$round" "$BIN/quillora_bench" conversation --port "$PORT" --count "$COUNT" ;;
            esac
        done
    done
    for size in $LONG_SIZES; do
        echo "A broadcast of $size addresses in the real window ..." >&2
        record "m_long.$size" env QT_QPA_PLATFORM=xcb DISPLAY="$XDISPLAY" "$BIN/long_broadcast" --port "$PORT" --count "$size"
    done
    stop_sink
    echo "m_sink $(cat "$WORK/sink.out") expected=$(( ROUNDS * COUNT * 2 + sizes ))" >>"$RESULTS"
    million_more_rows
    stop_x
}

# The other rows of a million go here, each filed with record under a label
# of its own and turned into rows by million_rows in bench/table.py: the main
# window shown, the Users window, Refresh, the Address List, the Delivery
# Report, import, export and removal, the record's bytes per delivered
# address. XDISPLAY names the run's X server.
million_more_rows() {
    local size dir
    # The windows' rows in the real window too.
    local X=(env QT_QPA_PLATFORM=xcb DISPLAY="$XDISPLAY")
    for size in 100000 1000000; do
        dir=$WORK/m$size
        mkdir -p "$dir/lists" "$dir/alist" "$dir/report"
        echo "The windows and the record over $size addresses ..." >&2
        record "m_main.$size" "${X[@]}" "$BIN/lists_bench" main --count "$size" --dir "$dir/lists"
        record "m_users.$size" "${X[@]}" "$BIN/lists_bench" users --count "$size" --dir "$dir/lists"
        record "m_refresh.$size" "$BIN/lists_bench" refresh --count "$size" --changed "$size" --dir "$dir/lists"
        record_last "m_alist.$size" "${X[@]}" "$BIN/addresslist_bench" --count "$size" --dir "$dir/alist"
        record_last "m_report.$size" "${X[@]}" "$BIN/report_bench" --count "$size" --dir "$dir/report"
        record "m_record.$size" "$BIN/record_bench" --count "$size" --forget
        record "m_import.$size" "${X[@]}" "$BIN/bulk_bench" import --list "$size" --rows "$size"
        record "m_export.$size" "${X[@]}" "$BIN/bulk_bench" export --list "$size"
        record "m_remove.$size" "${X[@]}" "$BIN/bulk_bench" remove --list "$size" --remove $(( size / 10 ))
        rm -rf "$dir"
    done
}
if [ "$SIZE" = million ]; then
    run_million
    "$PYTHON" "$ROOT/bench/table.py" "$RESULTS"
    exit 0
fi

if [ "$RICH_ONLY" = 1 ]; then
    run_rich
    "$PYTHON" "$ROOT/bench/table.py" "$RESULTS"
    exit 0
fi

if [ "$DISTANT_ONLY" = 1 ]; then
    "$BIN/quillora_bench" message --out "$WORK/message.txt"
    run_distant
    "$PYTHON" "$ROOT/bench/table.py" "$RESULTS"
    exit 0
fi

if [ "$PACE" = 1 ]; then
    echo "Paced broadcast: 2000 addresses at 600 a minute (about 3.3 minutes) ..." >&2
    start_sink 600
    record pace "$BIN/quillora_bench" pace --port "$PORT" --count 2000 --per-minute 600
    stop_sink
    echo "sink $(cat "$WORK/sink.out") expected=2000" >>"$RESULTS"
    cat "$RESULTS"
    exit 0
fi

"$BIN/quillora_bench" message --out "$WORK/message.txt"

echo "Broadcast: $ROUNDS round(s) of $COUNT addresses, then $GROWTH addresses ..." >&2
start_sink 1800
# Besides the references, the two bounds of an event loop: the
# minimal client waiting in poll() before each read, and Quillora's
# conversation alone in Qt's event loop (no window, record or log); and
# Quillora's broadcast alone, without its window.
clients=(minimal smtplib quillora quillora_norecord minimal_poll conversation core)
for round in $(seq "$ROUNDS"); do
    # Each round starts with another program, so that none always runs first.
    for k in 0 1 2 3 4 5 6; do
        client=${clients[$(( (round + k) % 7 ))]}
        case $client in
            minimal) record "minimal.$round" "$BIN/minimal_client" --port "$PORT" --count "$COUNT" --message "$WORK/message.txt" ;;
            minimal_poll) record "minimal_poll.$round" "$BIN/minimal_client" --poll --port "$PORT" --count "$COUNT" --message "$WORK/message.txt" ;;
            conversation) record "conversation.$round" "$BIN/quillora_bench" conversation --port "$PORT" --count "$COUNT" ;;
            core) record "core.$round" "$BIN/quillora_bench" core --port "$PORT" --count "$COUNT" ;;
            smtplib) record "smtplib.$round" "$PYTHON" "$ROOT/bench/smtplib_client.py" --port "$PORT" --count "$COUNT" --message "$WORK/message.txt" ;;
            quillora) record "quillora.$round" "$BIN/quillora_bench" broadcast --port "$PORT" --count "$COUNT" ;;
            quillora_norecord) record "quillora_norecord.$round" "$BIN/quillora_bench" broadcast --port "$PORT" --count "$COUNT" --no-record ;;
        esac
    done
done
# The minimal client at the same size tells what the machine itself adds
# over a long run (sockets waiting out their close, say).
record growth_minimal "$BIN/minimal_client" --port "$PORT" --count "$GROWTH" --message "$WORK/message.txt"
record growth "$BIN/quillora_bench" broadcast --port "$PORT" --count "$GROWTH"
stop_sink
echo "sink $(cat "$WORK/sink.out") expected=$(( ROUNDS * COUNT * 7 + GROWTH * 2 ))" >>"$RESULTS"

echo "A server 2 ms away: $DISTANT addresses, pipelined and not ..." >&2
start_sink 600 --round-trip-ms 2 --pipelining
for round in $(seq "$ROUNDS"); do
    if [ $(( round % 2 )) = 1 ]; then
        record "distant_quillora.$round" "$BIN/quillora_bench" broadcast --port "$PORT" --count "$DISTANT" --pipelining
        record "distant_smtplib.$round" "$PYTHON" "$ROOT/bench/smtplib_client.py" --port "$PORT" --count "$DISTANT" --message "$WORK/message.txt"
    else
        record "distant_smtplib.$round" "$PYTHON" "$ROOT/bench/smtplib_client.py" --port "$PORT" --count "$DISTANT" --message "$WORK/message.txt"
        record "distant_quillora.$round" "$BIN/quillora_bench" broadcast --port "$PORT" --count "$DISTANT" --pipelining
    fi
done
stop_sink
echo "distant_sink $(cat "$WORK/sink.out") expected=$(( ROUNDS * DISTANT * 2 ))" >>"$RESULTS"

run_rich

run_distant

echo "Waiting on a silent server for $WAIT s ..." >&2
start_sink $(( WAIT * 3 + 30 )) --silent
record wait "$BIN/quillora_bench" wait --port "$PORT" --seconds "$WAIT"
stop_sink

echo "Store of $STORE addresses, then $STARTUPS start-ups ..." >&2
record store "$BIN/quillora_bench" store --count "$STORE"
record startup "$BIN/quillora_bench" startup --runs "$STARTUPS"

echo "Import of $IMPORT addresses into a list of $IMPORT ..." >&2
record import "$BIN/import_bench" --list "$IMPORT" --rows "$IMPORT"

echo "Mailbox check: $MAILBOX messages in a Dovecot of its own ..." >&2
record mailbox "$BIN/mailbox_check" --messages "$MAILBOX"

# The same rounds in a real window: an X server of its own on a display
# number it picks itself, and a window manager, so every title change and
# repaint costs what it costs a user.
if [ "$X_GROWTH" != 0 ] && command -v Xvfb >/dev/null; then
    echo "A real window (Xvfb): $ROUNDS round(s) of $COUNT addresses, then $X_GROWTH addresses ..." >&2
    start_x
    start_sink 1800
    clients=(minimal smtplib quillora)
    for round in $(seq "$ROUNDS"); do
        for k in 0 1 2; do
            client=${clients[$(( (round + k) % 3 ))]}
            case $client in
                minimal) record "x_minimal.$round" "$BIN/minimal_client" --port "$PORT" --count "$COUNT" --message "$WORK/message.txt" ;;
                smtplib) record "x_smtplib.$round" "$PYTHON" "$ROOT/bench/smtplib_client.py" --port "$PORT" --count "$COUNT" --message "$WORK/message.txt" ;;
                quillora) record "x_quillora.$round" env QT_QPA_PLATFORM=xcb DISPLAY="$XDISPLAY" "$BIN/quillora_bench" broadcast --port "$PORT" --count "$COUNT" ;;
            esac
        done
    done
    record x_growth env QT_QPA_PLATFORM=xcb DISPLAY="$XDISPLAY" "$BIN/quillora_bench" broadcast --port "$PORT" --count "$X_GROWTH"
    stop_sink
    echo "x_sink $(cat "$WORK/sink.out") expected=$(( ROUNDS * COUNT * 3 + X_GROWTH ))" >>"$RESULTS"
    stop_x
elif [ "$X_GROWTH" != 0 ]; then
    echo "No Xvfb: the real window's rows are left out" >&2
fi

"$PYTHON" "$ROOT/bench/table.py" "$RESULTS"
