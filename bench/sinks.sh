# Sourced by the bench scripts: the Python with Debian's modules, and the
# loopback sinks they start. Needs BIN (the built bench programs) and WORK
# (the run's private folder).

PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3

SINK_PID=""
# Starts a sink (extra arguments: --silent) that ends itself after $1
# seconds; sets SINK_PID and PORT. start_program_sink names the sink first.
start_sink() {
    start_program_sink smtp_sink "$@"
}
start_program_sink() {
    local program=$1 seconds=$2; shift 2
    rm -f "$WORK/port"
    "$BIN/$program" --port-file "$WORK/port" --max-seconds "$seconds" "$@" >"$WORK/sink.out" &
    SINK_PID=$!
    for _ in $(seq 100); do
        [ -s "$WORK/port" ] && break
        sleep 0.05
    done
    PORT=$(cat "$WORK/port")
}
stop_sink() {
    if [ -n "$SINK_PID" ]; then
        kill -TERM "$SINK_PID" 2>/dev/null || true
        wait "$SINK_PID" 2>/dev/null || true
        SINK_PID=""
    fi
}
