#!/usr/bin/env bash
# Builds the Debian packages of a build folder into a temporary folder and checks them:
#   - each package's file list holds the files it must ship, with the links of the supported
#     edition's program folder and stripped programs;
#   - the control fields (shlibdeps ran, x11vnc is a dependency, section and priority);
#   - the desktop entries, the metainfo and the changelog agree with the package;
#   - the unpacked programs start in the edition their folder implies: the supported edition
#     from its program folder sends the broker the supported person's connect request, the
#     program from the bin folder the supporter's (checked in the log, level 4);
#   - lintian reports no errors and appstreamcli validates the metainfo, when they are there.
# Usage: package-test.sh BUILD_DIR BROKER_PROGRAM
# Exit status 77 (skipped) when the Debian tools to build packages are missing.
set -euo pipefail

build=$1
broker_program=$2

for tool in cpack dpkg-deb dpkg-shlibdeps; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is not installed (scripts/setup.sh installs dpkg-dev)"
        exit 77
    fi
done

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

echo "== cpack"
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAILED: cpack could not build the packages"
    exit 1
fi
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb() { echo "$work/debs/$1_${version}-1_$(dpkg --print-architecture).deb"; }
for package in lumora lumora-cli; do
    [ -f "$(deb "$package")" ] || { fail "no package $package in $(ls "$work/debs")"; exit 1; }
done
ls -l "$work/debs"/*.deb

# expect_files PACKAGE LINE...: each line ("path" or "path -> target") is in the file list.
expect_files() {
    local package=$1
    shift
    local list
    list=$(dpkg-deb -c "$(deb "$package")" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' |
        sed 's|^\./||')
    for line in "$@"; do
        grep -qxF -- "$line" <<<"$list" || fail "$package lacks $line"
    done
}

echo "== file lists"
expect_files lumora \
    usr/bin/lumora \
    usr/libexec/lumora/supported/lumora \
    usr/libexec/lumora/supported/ssvnc/lumora-dev-dsm-helper \
    "usr/libexec/lumora/supported/ssvnc/ultravnc_dsm_helper -> lumora-dev-dsm-helper" \
    "usr/libexec/lumora/supported/ssvnc/x11vnc -> ../../../../bin/x11vnc" \
    usr/share/applications/lumora.desktop \
    usr/share/applications/lumora-supported.desktop \
    usr/share/icons/hicolor/scalable/apps/lumora.svg \
    usr/share/icons/hicolor/{16x16,32x32,48x48,64x64,128x128,256x256}/apps/lumora.png \
    usr/share/metainfo/io.lumora.Lumora.metainfo.xml \
    usr/share/man/man1/lumora.1.gz \
    usr/share/doc/lumora/copyright \
    usr/share/doc/lumora/changelog.Debian.gz
expect_files lumora-cli \
    usr/bin/lumora-cli \
    usr/share/man/man1/lumora-cli.1.gz \
    usr/share/doc/lumora-cli/copyright \
    usr/share/doc/lumora-cli/changelog.Debian.gz
if [ -f "$(deb lumora-server)" ]; then
    expect_files lumora-server usr/share/doc/lumora-server/copyright \
        usr/share/doc/lumora-server/changelog.Debian.gz
fi

echo "== control fields"
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
for package in lumora lumora-cli; do
    [ "$(field $package Section)" = net ] || fail "$package: section $(field $package Section)"
    [ "$(field $package Priority)" = optional ] || fail "$package: priority $(field $package Priority)"
    field $package Depends | grep -q 'libc6 (>=' || fail "$package: no shared-library dependencies"
done
field lumora Depends | grep -Eq '(^|, )x11vnc(,|$)' || fail "lumora does not depend on x11vnc"
field lumora Depends | grep -q 'libqt6widgets6' || fail "lumora does not depend on Qt Widgets"

root="$work/root"
for package in "$work/debs"/*.deb; do dpkg-deb -x "$package" "$root"; done
for program in usr/bin/lumora usr/bin/lumora-cli usr/libexec/lumora/supported/lumora \
    usr/libexec/lumora/supported/ssvnc/lumora-dev-dsm-helper; do
    if readelf -S "$root/$program" | grep -Eq '\.(symtab|debug_info|comment)\b'; then
        fail "$program is not stripped"
    fi
done
cmp -s "$root/usr/bin/lumora" "$root/usr/libexec/lumora/supported/lumora" ||
    fail "the supported edition's program differs from usr/bin/lumora"

echo "== desktop entries, metainfo, changelog"
grep -qx 'Exec=/usr/libexec/lumora/supported/lumora' "$root/usr/share/applications/lumora-supported.desktop" ||
    fail "lumora-supported.desktop does not start the supported edition's program"
grep -qx 'Categories=Network;RemoteAccess;' "$root/usr/share/applications/lumora.desktop" ||
    fail "lumora.desktop lacks the categories Network;RemoteAccess;"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$root"/usr/share/applications/*.desktop || fail "desktop-file-validate"
fi
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/io.lumora.Lumora.metainfo.xml" ||
    fail "the metainfo names no release $version"
zcat "$root/usr/share/doc/lumora/changelog.Debian.gz" | head -n 1 | grep -qF "lumora ($version-1)" ||
    fail "the changelog's latest entry is not $version-1"

echo "== editions of the unpacked programs"
# The unpacked tree stands for an installed system: its usr/bin/x11vnc is the system's.
if x11vnc=$(command -v x11vnc); then
    ln -s "$x11vnc" "$root/usr/bin/x11vnc"
    # A free port, and no system configuration file for the broker: a private test broker.
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    own_config=()
    broker_help=$("$broker_program" --help 2>&1 || true)
    [[ $broker_help == *--no-config* ]] && own_config=(--no-config)
    "$broker_program" "${own_config[@]}" --port "$port" --repeater 127.0.0.1 \
        --key-out "$work/broker.pem" >"$work/broker.log" 2>&1 &
    pids+=($!)
    ready=""
    for _ in $(seq 100); do
        if [ -s "$work/broker.pem" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            ready=yes
            break
        fi
        sleep 0.1
    done
    if [ -z "$ready" ]; then
        cat "$work/broker.log"
        fail "the broker did not start"
        port=""
    fi
    # start_edition NAME PROGRAM REQUEST: PROGRAM sends REQUEST to the broker within 15 s.
    start_edition() {
        local home="$work/home-$1"
        mkdir -p "$home"
        printf '[Tarnwick]\nHost=127.0.0.1\nPort=%s\nBrokerKey=%s\nLog=4\n' "$port" \
            "$work/broker.pem" >"$home/tarnwick.ini"
        LUMORA_HOME="$home" QT_QPA_PLATFORM=offscreen "$2" >"$home/out.txt" 2>&1 &
        local pid=$!
        pids+=($pid)
        for _ in $(seq 150); do
            grep -aq "comm_out $3" "$home/lumora.log" 2>/dev/null && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if grep -aq "comm_out $3" "$home/lumora.log" 2>/dev/null; then
            echo "$1: sent $3"
        else
            tail -n 20 "$home/out.txt" "$home/lumora.log" 2>/dev/null || true
            fail "$1 did not send $3"
        fi
        kill "$pid" 2>/dev/null || true
    }
    [ -n "$port" ] && start_edition supported "$root/usr/libexec/lumora/supported/lumora" \
        LUMORA_USER_CONNECT_REQ
    [ -n "$port" ] && start_edition supporter "$root/usr/bin/lumora" LUMORA_ADMIN_CONNECT_REQ
else
    echo "x11vnc is not installed: the editions are not started (scripts/setup.sh installs it)"
fi

echo "== lintian"
if command -v lintian >/dev/null; then
    # Only errors fail the test; warnings and notes are printed.
    status=0
    lintian --fail-on error --info "$work/debs"/*.deb >"$work/lintian.txt" 2>&1 || status=$?
    grep -v 'running with root privileges' "$work/lintian.txt" || true
    [ "$status" -eq 0 ] || fail "lintian reports errors (exit status $status)"
else
    echo "lintian is not installed: skipped (scripts/setup.sh installs it)"
fi

echo "== appstreamcli"
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$root/usr/share/metainfo/io.lumora.Lumora.metainfo.xml" ||
        fail "appstreamcli validate"
else
    echo "appstreamcli is not installed: skipped (scripts/setup.sh installs appstream)"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all package checks passed"
