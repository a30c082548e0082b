# Sourced by run.sh, test.sh and fuzz/run.sh: installs the Debian packages
# the project needs that are not there yet, then configures and builds it in
# build/. BUILD_JOBS caps parallel jobs on a shared machine (default: nproc).
set -euo pipefail

QUILLORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

install_missing() {
    local missing=()
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
    fi
}

BUILD_PACKAGES=(cmake make g++ qt6-base-dev libqt6sql6-sqlite qt6-qpa-plugins)

build_quillora() {
    cmake -S "$QUILLORA_ROOT" -B "$QUILLORA_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$QUILLORA_ROOT/build" -j"${BUILD_JOBS:-$(nproc)}"
}
