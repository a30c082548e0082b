# Sourced by every script: installs the Debian packages the project needs
# that are not there yet, and configures and builds. BUILD_JOBS caps parallel
# jobs on a shared machine (default: nproc).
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
        # The tests start Dovecot and Postfix of their own on loopback: the
        # system's must not be started, nor asked about.
        local policy=/usr/sbin/policy-rc.d made_policy=
        if [ ! -e "$policy" ]; then
            printf '#!/bin/sh\nexit 101\n' >"$policy"
            chmod +x "$policy"
            made_policy=1
        fi
        echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
        local status=0
        { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null; } || status=$?
        [ -n "$made_policy" ] && rm -f "$policy"
        return $status
    fi
}

# QtKeychain keeps the sign-in's password in the keyring, through libsecret,
# which it loads at run time; Send Test reads the public suffix list; the
# Address List reads data.mdb through SQLite's own interface (libsqlite3-dev);
# what comes back to the mailbox is read with GMime; a message typed as
# Markdown becomes HTML through cmark.
BUILD_PACKAGES=(cmake make g++ pkg-config qt6-base-dev libqt6sql6-sqlite libsqlite3-dev qt6-qpa-plugins qtkeychain-qt6-dev libssl-dev
                libsecret-1-0 publicsuffix libgmime-3.0-dev libcmark-dev)
# The tests' servers and tools: aiosmtpd (a real SMTP server), openssl for the
# test certificates, a Secret Service of their own (a session bus and
# gnome-keyring-daemon), dnslib (a DNS server) in a network of loopback only
# (unshare, ip); an IMAP server (Dovecot) and Postfix, for the bounces it
# writes, each started by the tests on loopback with a folder of their own.
TEST_PACKAGES=(python3 python3-aiosmtpd openssl dbus-daemon gnome-keyring python3-dnslib
               util-linux iproute2 dovecot-imapd postfix)
# CPack's Debian package: dpkg-shlibdeps for the dependencies, file to find
# the binaries it reads.
PACKAGE_PACKAGES=(dpkg-dev file)
# The install and package test adds the desktop entry's and the metadata's
# validators, and gio to start the entry as a desktop does.
PACKAGE_TEST_PACKAGES=("${PACKAGE_PACKAGES[@]}" desktop-file-utils appstream libglib2.0-bin)
# bench/run.sh's real-window rows: an X server and a window manager. Not
# CI's: no test needs them.
BENCH_X_PACKAGES=(xvfb openbox)
BUILD_JOBS=${BUILD_JOBS:-$(nproc)}

# The one way every script configures and builds:
#   configure_and_build <source folder> <build folder> [cmake option...] [--target <name>...]
# Without --target everything is built.
configure_and_build() {
    local source=$1 build=$2
    shift 2
    local options=() targets=()
    while [ $# -gt 0 ]; do
        case $1 in
            --target) targets+=(--target "$2"); shift 2 ;;
            *) options+=("$1"); shift ;;
        esac
    done
    cmake -S "$source" -B "$build" "${options[@]}" >/dev/null
    cmake --build "$build" -j"$BUILD_JOBS" "${targets[@]}"
}
