#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) in build-fuzz/ and
# runs each for the given number of seconds, all at once, one process each.
#   bash fuzz/run.sh [seconds] [target...]     (default 60 s, every target)
# Seeds come from fuzz/corpus/<target>/ and are never written; what the
# fuzzer adds goes to build-fuzz/corpus/<target>/, crashes to
# build-fuzz/artifacts/<target>/. Exits non-zero when any target fails.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
install_missing cmake make pkg-config qt6-base-dev libgmime-3.0-dev libcmark-dev clang-14 libclang-rt-14-dev

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(replyreader imapreader message command settings import placeholders classify htmlfile richmessage)

out="$QUILLORA_ROOT/build-fuzz"
configure_and_build "$QUILLORA_ROOT/fuzz" "$out" -DCMAKE_CXX_COMPILER=clang++-14 \
    -DQUILLORA_WARNINGS_AS_ERRORS="${QUILLORA_WARNINGS_AS_ERRORS:-OFF}" >/dev/null

# Longest input per target: long enough to reach every bound the code has
# (a 2048-byte reply line, a 64 KiB IMAP line, 512-octet commands, 1000-octet
# message lines).
declare -A max_len=([replyreader]=8192 [imapreader]=70000 [message]=8192 [command]=2048 [settings]=4096 [import]=8192
                 [placeholders]=4096 [classify]=16384 [htmlfile]=8192 [richmessage]=16384)

# Allocation stacks cost half the speed of the message target; a saved
# crash input, run again by hand, shows them in full.
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=0}

pids=()
for target in "${targets[@]}"; do
    mkdir -p "$out/corpus/$target" "$out/artifacts/$target" "$out/logs"
    "$out/fuzz_$target" "$out/corpus/$target" "$QUILLORA_ROOT/fuzz/corpus/$target" \
        -max_total_time="$seconds" -max_len="${max_len[$target]:-4096}" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$out/artifacts/$target/" \
        >"$out/logs/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    log="$out/logs/$target.log"
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        cov=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+')
        echo "fuzz_$target: ok, $runs runs in ${seconds}s, $cov"
    else
        failed=1
        echo "fuzz_$target: FAILED, see $log"
        grep -E 'property broken|ERROR: (AddressSanitizer|libFuzzer)|runtime error|Test unit written' "$log" | head -5
    fi
done
exit $failed
