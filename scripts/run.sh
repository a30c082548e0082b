#!/usr/bin/env bash
# Builds Quillora and starts it. data.mdb is used from the folder you start
# this in; setting.txt and quillora.log live beside the executable
# (build/src/) unless a per-user setting.txt exists (see the README).
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
install_missing "${BUILD_PACKAGES[@]}"
# Only the program: a first start does not wait for the tests.
configure_and_build "$QUILLORA_ROOT" "$QUILLORA_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    --target quillora
exec "$QUILLORA_ROOT/build/src/quillora"
