#!/bin/sh
# Runs a test program under a private session bus with a freshly unlocked secret store,
# all state in a temporary home, so that nothing touches the user's own keyring.
set -eu
program=$1
command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null || {
  echo "SKIP: dbus-run-session or gnome-keyring-daemon missing"; exit 0; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
export ZP_EXPECT_SECRET_STORE=1 QT_QPA_PLATFORM=offscreen
exec dbus-run-session -- sh -c '
  printf "%s" "test-keyring-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec "$0"' "$program"
