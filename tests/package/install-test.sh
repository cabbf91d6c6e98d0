#!/usr/bin/env bash
# `cmake --install` of a build folder into staging folders, with a prefix other than /usr:
#   - a plain install brings the client only, none of the server's files;
#   - the server component's units start the programs where that install put them, with the
#     configuration files it put under the configuration folder, and declare the system user
#     the units run as;
#   - the repeater runs as a user and with a state folder of its own, reaches the broker's
#     records only through their shared folder, and the broker's key (made by the installed
#     broker) is readable by the broker's user alone;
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
tmpfiles_dir=$(sed -n 's/^LUMORA_TMPFILES_DIR:PATH=//p' "$build/CMakeCache.txt")

echo "== plain install: the client only"
client="$work/client"
install_into "$client"
[ -x "$client$prefix/bin/lumora" ] || fail "the plain install has no bin/lumora"
[ -x "$client$prefix/bin/lumora-cli" ] || fail "the plain install has no bin/lumora-cli"
server_files=$(cd "$client" && find . \( -name 'lumora-broker*' -o -name 'lumora-repeater*' \
    -o -name 'broker.conf' -o -name 'repeater.conf' -o -name '*.service' \
    -o -path '*sysusers.d*' -o -path '*tmpfiles.d*' -o -name 'lumora-server' \) -print)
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

echo "== the repeater apart from the broker's key"
# setting FILE KEY: the value of KEY= in FILE (a unit or a configuration file).
setting() { sed -n "s/^$2=//p" "$1" 2>/dev/null || true; }
broker_unit="$server$unit_dir/lumora-broker.service"
repeater_unit="$server$unit_dir/lumora-repeater.service"
broker_user=$(setting "$broker_unit" User)
repeater_user=$(setting "$repeater_unit" User)
if [ -z "$repeater_user" ] || [ "$repeater_user" = root ] || [ "$repeater_user" = "$broker_user" ]; then
    fail "lumora-repeater.service runs as '$repeater_user', the broker as '$broker_user'"
fi
[ "$(setting "$repeater_unit" Group)" != "$(setting "$broker_unit" Group)" ] ||
    fail "the repeater's unit has the broker's group as its own"
broker_state=$(setting "$broker_unit" StateDirectory)
repeater_state=$(setting "$repeater_unit" StateDirectory)
if [ -z "$repeater_state" ] || [ "$repeater_state" = "$broker_state" ]; then
    fail "lumora-repeater.service has the state folder '$repeater_state' (the broker's: '$broker_state')"
fi
# The records: one SQLite file for both, in the folder the repeater's unit may write to, which
# the tmpfiles.d file makes set-group-ID for a group the repeater joins.
database=$(setting "$server$config_dir/broker.conf" Database)
[ "$(setting "$server$config_dir/repeater.conf" Database)" = "$database" ] ||
    fail "repeater.conf's Database= is not the broker's '$database'"
records_dir=$(dirname "$database")
setting "$repeater_unit" ReadWritePaths | tr ' ' '\n' | sed 's/^-//' | grep -qxF "$records_dir" ||
    fail "lumora-repeater.service may not write to $records_dir"
tmpfiles="$server$tmpfiles_dir/lumora.conf"
records_group=$(awk -v d="$records_dir" '$1 == "d" && $2 == d && $3 == "2770" { print $5 }' "$tmpfiles" 2>/dev/null)
[ -n "$records_group" ] || fail "$tmpfiles does not make $records_dir with mode 2770"
setting "$repeater_unit" SupplementaryGroups | tr ' ' '\n' | grep -qxF "${records_group:-none}" ||
    fail "the repeater is not in the group '$records_group' of $records_dir"
# The broker's key: in the broker's own state folder, which its group may not write to, and
# readable by the broker's user alone, also when it was found readable by others.
key_file=$(setting "$server$config_dir/broker.conf" KeyFile)
[ "$(dirname "$key_file")" = "/var/lib/$broker_state" ] ||
    fail "the broker's key $key_file is outside its state folder /var/lib/$broker_state"
awk -v d="/var/lib/$broker_state" '$1 == "d" && $2 == d && $3 == "0750"' "$tmpfiles" 2>/dev/null |
    grep -q . || fail "$tmpfiles does not make /var/lib/$broker_state with mode 0750"
broker="$server$prefix/bin/lumora-broker"
key="$work/key/broker-key.pem"
mkdir -p "$work/key"
key_mode() { stat -c %a "$1" 2>/dev/null || echo missing; }
if "$broker" --config "$server$config_dir/broker.conf" --stderr --key-file "$key" --generate-key \
    >"$work/key.log" 2>&1; then
    [ "$(key_mode "$key")" = 600 ] || fail "the broker's new key has mode $(key_mode "$key")"
    [ "$(key_mode "$key.pub")" = 644 ] || fail "the public half has mode $(key_mode "$key.pub")"
    chmod 0640 "$key"
    "$broker" --config "$server$config_dir/broker.conf" --stderr --key-file "$key" --generate-key \
        >>"$work/key.log" 2>&1 || fail "the broker did not take its existing key"
    [ "$(key_mode "$key")" = 600 ] || fail "a key readable by the group stays $(key_mode "$key")"
else
    cat "$work/key.log"
    fail "the installed broker could not make its key"
fi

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
