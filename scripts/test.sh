#!/usr/bin/env bash
# Builds Quillora with its tests and runs the whole suite, headless: the tests,
# the same tests under ASan and UBSan, and a few seconds of each fuzz target.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
# The end-to-end tests talk to real servers on loopback (TEST_PACKAGES).
install_missing "${BUILD_PACKAGES[@]}" "${PACKAGE_TEST_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
# A new warning fails the run.
configure_and_build "$QUILLORA_ROOT" "$QUILLORA_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLORA_WARNINGS_AS_ERRORS=ON
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$QUILLORA_ROOT/build" --output-on-failure -j"$BUILD_JOBS"
bash "$QUILLORA_ROOT/scripts/test-sanitized.sh"
# The targets keep building and the seed corpus keeps passing; longer runs:
# bash fuzz/run.sh 600
QUILLORA_WARNINGS_AS_ERRORS=ON bash "$QUILLORA_ROOT/fuzz/run.sh" 5
