#!/usr/bin/env bash
# Builds Quillora and starts it as an installed one starts: in the per-user
# data folder, which holds data.mdb, with setting.txt and connection.ini in
# the per-user settings folder and quillora.log in the per-user state folder
# (see the README). Files that earlier runs kept in the repository folder or
# beside the built program are moved there first.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
source "$QUILLORA_ROOT/scripts/move-earlier-files.sh"
install_missing "${BUILD_PACKAGES[@]}"
# Only the program: a first start does not wait for the tests.
configure_and_build "$QUILLORA_ROOT" "$QUILLORA_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    --target quillora
# The program reads these too; a relative one counts as unset for both.
for variable in XDG_CONFIG_HOME XDG_STATE_HOME XDG_DATA_HOME; do
    [[ ${!variable:-} == /* ]] || unset "$variable"
done
move_earlier_files "$QUILLORA_ROOT" "$QUILLORA_ROOT/build/src" || exit 1
cd "$QUILLORA_DATA_DIR"
exec "$QUILLORA_ROOT/build/src/quillora"
