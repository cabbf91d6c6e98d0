#!/usr/bin/env bash
# `cmake --install` of a build folder into staging folders, with a prefix other than /usr:
#   - a plain install brings the client only, none of the server's files;
#   - the server component's units start the programs where that install put them, with the
#     configuration files it put under the configuration folder, and declare the system user
#     the units run as;
#   - a second install keeps an edited configuration file and still installs the rest.
# Usage: install-test.sh CMAKE BUILD_DIR
set -euo pipefail

cmake=$1
build=$2
prefix=/opt/lumora-install-test
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
install_into() { # DESTDIR [cmake --install arguments...]
    local destdir=$1
    shift
    if ! DESTDIR="$destdir" "$cmake" --install "$build" --prefix "$prefix" "$@" >"$work/install.log" 2>&1; then
        cat "$work/install.log"
        fail "cmake --install $* into $destdir"
        return 1
    fi
}
config_dir=$(sed -n 's/^LUMORA_SERVER_CONFIG_DIR:PATH=//p' "$build/CMakeCache.txt")
unit_dir=$(sed -n 's/^LUMORA_SYSTEMD_UNIT_DIR:PATH=//p' "$build/CMakeCache.txt")
sysusers_dir=$(sed -n 's/^LUMORA_SYSUSERS_DIR:PATH=//p' "$build/CMakeCache.txt")

echo "== plain install: the client only"
client="$work/client"
install_into "$client"
[ -x "$client$prefix/bin/lumora" ] || fail "the plain install has no bin/lumora"
[ -x "$client$prefix/bin/lumora-cli" ] || fail "the plain install has no bin/lumora-cli"
server_files=$(cd "$client" && find . \( -name 'lumora-broker*' -o -name 'lumora-repeater*' \
    -o -name 'broker.conf' -o -name 'repeater.conf' -o -name '*.service' \
    -o -path '*sysusers.d*' -o -name 'lumora-server' \) -print)
[ -z "$server_files" ] || fail "the plain install brings server files: $server_files"

echo "== server component"
server="$work/server"
install_into "$server" --component server
for program in lumora-broker lumora-repeater; do
    [ -x "$server$prefix/bin/$program" ] || fail "no $prefix/bin/$program"
    name=${program#lumora-}
    unit="$server$unit_dir/$program.service"
    start=$(sed -n 's/^ExecStart=//p' "$unit" 2>/dev/null || true)
    [ "$start" = "$prefix/bin/$program --config $config_dir/$name.conf" ] ||
        fail "$program.service starts '$start'"
    [ -f "$server$config_dir/$name.conf" ] || fail "no $config_dir/$name.conf"
    user=$(sed -n 's/^User=//p' "$unit" 2>/dev/null || true)
    grep -Eq "^u $user " "$server$sysusers_dir/lumora.conf" 2>/dev/null ||
        fail "$program.service runs as '$user', whom no sysusers.d file declares"
done
[ -f "$server$prefix/share/man/man1/lumora-broker.1.gz" ] || fail "no lumora-broker(1)"

echo "== second install over an edited configuration"
printf '\n# edited by the administrator\nRepeater=repeater.example.org\n' >>"$server$config_dir/broker.conf"
cp "$server$config_dir/broker.conf" "$work/edited.conf"
rm "$server$prefix/bin/lumora-repeater"
install_into "$server" --component server
cmp -s "$server$config_dir/broker.conf" "$work/edited.conf" ||
    fail "the second install replaced the edited broker.conf"
grep -q "Kept: .*broker.conf" "$work/install.log" || fail "the kept broker.conf is not mentioned"
[ -x "$server$prefix/bin/lumora-repeater" ] || fail "the second install left out the rest"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all install checks passed"
