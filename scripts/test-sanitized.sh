#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-asan/ (a debug build, so Qt's inline assertions run too). Any
# finding, in a test or in a child process it starts, lands in
# build-asan/sanitizer-logs/ and fails the run.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
install_missing "${BUILD_PACKAGES[@]}" "${PACKAGE_TEST_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

out="$QUILLORA_ROOT/build-asan"
configure_and_build "$QUILLORA_ROOT" "$out" -DCMAKE_BUILD_TYPE=Debug -DQUILLORA_WARNINGS_AS_ERRORS=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

logs="$out/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
export ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen

status=0
ctest --test-dir "$out" --output-on-failure -j"$BUILD_JOBS" || status=1
findings=$(find "$logs" -type f | wc -l)
if [ "$findings" -gt 0 ]; then
    head -n 40 "$logs"/*
    status=1
fi
echo "Sanitizer findings: $findings"
exit $status
