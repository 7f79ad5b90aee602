#!/bin/sh
# Runs a test program under a private session bus with a keyring daemon, all state in a
# temporary home, so that nothing touches the user's own keyring. The daemon's keyring is
# made and unlocked first ("unlocked", the default), or the daemon has none yet
# ("no-keyring": started by the bus when first asked, as on a desktop where no keyring was
# ever set up).
set -eu
program=$1
mode=${2:-unlocked}
command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null || {
  echo "SKIP: dbus-run-session or gnome-keyring-daemon missing"; exit 0; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
export QT_QPA_PLATFORM=offscreen
case $mode in
unlocked)
  export ZP_EXPECT_SECRET_STORE=1
  exec dbus-run-session -- sh -c '
    printf "%s" "test-keyring-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    exec "$0"' "$program" ;;
no-keyring)
  export ZP_EXPECT_SECRET_STORE=no-keyring
  exec dbus-run-session -- "$program" ;;
*)
  echo "run_with_keyring.sh: unknown mode $mode" >&2; exit 2 ;;
esac
