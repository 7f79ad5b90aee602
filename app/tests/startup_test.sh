#!/bin/sh
# Starts the real program on the offscreen platform with a private settings home, lets it
# run its start-up, then ends it and checks what it loaded and what it remembered: neither
# libcurl nor the keychain (nor our modules for them), the settings file named after the
# executable under "Kel", and no password in it.
set -eu
program=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/config" QT_QPA_PLATFORM=offscreen
# No secret store: the program must say so and remember no password.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus"
# Three seconds of start-up; more where a sanitizer build says its code runs slower.
seconds=$((3 * ${ZP_TEST_TIME_SCALE:-1}))
"$program" -ORBInitRef NameService=corbaloc::127.0.0.1:1/NameService >"$home/out" 2>&1 &
pid=$!
sleep "$seconds"
kill -0 "$pid" 2>/dev/null || { status=0; wait "$pid" || status=$?; echo "FAIL: the program ended by itself (status $status)"; cat "$home/out"; exit 1; }
# What only the FTP test or the secret store needs is not loaded at start.
loaded=$(grep -E -o '/[^ ]*(libcurl|keychain|varnexdiag-ftp|varnexdiag-secrets)[^ ]*' "/proc/$pid/maps" | sort -u || true)
kill -TERM "$pid"
wait "$pid" || true
[ -z "$loaded" ] || { echo "FAIL: loaded at start: $loaded"; exit 1; }
ini="$home/config/Kel/$(basename "$program").ini"
[ -f "$ini" ] || { echo "FAIL: no settings file at $ini"; find "$home" -type f; exit 1; }
grep -q '^\[Options\]' "$ini" || { echo "FAIL: no [Options] section"; cat "$ini"; exit 1; }
grep -q '^OrbixPort=1770$' "$ini" || { echo "FAIL: OrbixPort is not 1770"; cat "$ini"; exit 1; }
grep -q "^Host=$(hostname)\$" "$ini" || { echo "FAIL: Host is not the computer name"; cat "$ini"; exit 1; }
grep -q '^Port1=1570$' "$ini" && grep -q '^Port2=1770$' "$ini" || { echo "FAIL: port list"; cat "$ini"; exit 1; }
if grep -qi 'password' "$ini"; then echo "FAIL: a password key in the settings file"; cat "$ini"; exit 1; fi
echo "PASS: start-up remembered its settings in $ini"
