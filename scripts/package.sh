#!/usr/bin/env bash
# Builds the Debian package of Quillora, build-package/quillora_<version>_<arch>.deb:
# a release build of the program alone, packed by CPack with the install
# rules. Install it with: apt-get install ./build-package/quillora_*.deb
# To check that package with the install and package test of a test build:
#   QUILLORA_PACKAGE=$PWD/build-package/quillora_<version>_<arch>.deb \
#       ctest --test-dir build -R tst_packaging --output-on-failure
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
install_missing "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
out="$QUILLORA_ROOT/build-package"
configure_and_build "$QUILLORA_ROOT" "$out" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    --target quillora
rm -f "$out"/*.deb
cpack -G DEB --config "$out/CPackConfig.cmake" -B "$out"
