#!/usr/bin/env bash
# The launcher never takes a running site away: a second start on its folder is refused
# and names it, two starts at once give one site, a site whose processes have ended (or
# whose ctest run has ended) is started anew, and a folder holding anything else is never
# cleared. Sites without the stand-in server, each in a folder of this test's own.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
launcher=$here/site.py
dir=$(mktemp -d /tmp/zp-launcher.XXXXXX)
cleanup() {
  for site in "$dir"/*/; do
    "$launcher" stop --dir "$site" >/dev/null 2>&1 || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }
running() { kill -0 "$1" 2>/dev/null && ! grep -q '^State:.*zombie' "/proc/$1/status" 2>/dev/null; }
pids_of() { awk '{print $2}' "$1/pids"; }
naming_pid() { awk '$1 == "naming" {print $2}' "$1/pids"; }
port_of() { sed -n 's/^ZP_SITE_NAMING_PORT=//p' "$1/site.env"; }
answers() { nameclt -ORBInitRef "NameService=corbaloc::127.0.0.1:$(port_of "$1")/NameService" list >/dev/null 2>&1; }

# The launcher runs as the README prints it: the file itself is the command.
[[ -x $launcher ]] || fail "$launcher is not executable"

# A running site is refused, named, and left as it was.
site=$dir/a
"$launcher" start --dir "$site" --server "" >/dev/null
before=$(cat "$site/site.env")
status=0
"$launcher" start --dir "$site" --server "" >/dev/null 2>"$dir/refused" || status=$?
((status == 3)) || fail "a second start on a running site exited with $status, not 3"
expected="site: a site is already running in $site (naming service pid $(naming_pid "$site") on port $(port_of "$site")); stop it with $launcher stop --dir $site"
[[ $(cat "$dir/refused") == "$expected" ]] || fail "refusal reads: $(cat "$dir/refused") (expected: $expected)"
for pid in $(pids_of "$site"); do
  running "$pid" || fail "process $pid of the running site was stopped"
done
[[ $(cat "$site/site.env") == "$before" ]] || fail "the running site's site.env changed"
answers "$site" || fail "the running site's naming service no longer answers"

# A site whose processes have all ended is cleared and started anew.
old=$(pids_of "$site")
for pid in $old; do kill -KILL "$pid"; done
for pid in $old; do
  for _ in $(seq 100); do running "$pid" || break; sleep 0.05; done
done
"$launcher" start --dir "$site" --server "" >/dev/null || fail "start after the site's processes had ended"
[[ $(pids_of "$site") != "$old" ]] || fail "the ended site's processes were kept"
answers "$site" || fail "the site started anew does not answer"
"$launcher" stop --dir "$site" >/dev/null

# Two starts on one folder at once: one site, and the other start says so.
site=$dir/b
"$launcher" start --dir "$site" --server "" >/dev/null 2>&1 & first=$!
"$launcher" start --dir "$site" --server "" >/dev/null 2>&1 & second=$!
s1=0; wait "$first" || s1=$?
s2=0; wait "$second" || s2=$?
[[ "$s1 $s2" == "0 3" || "$s1 $s2" == "3 0" ]] || fail "two starts at once exited with $s1 and $s2"
[[ $(awk '$1 == "naming"' "$site/pids" | wc -l) == 1 ]] || fail "two naming services in one folder"
answers "$site" || fail "the site of the two starts does not answer"
"$launcher" stop --dir "$site" >/dev/null

# A site tied to its caller (as ctest's fixture starts it) is refused while the caller
# runs, and stopped by the next start once the caller has ended.
site=$dir/c
status=0
bash -c '"$1" start --dir "$2" --server "" --tied-to-parent >/dev/null && "$1" start --dir "$2" --server "" 2>/dev/null' \
  _ "$launcher" "$site" || status=$?
((status == 3)) || fail "a start while the owning run goes on exited with $status, not 3"
old=$(pids_of "$site")
"$launcher" start --dir "$site" --server "" >/dev/null 2>"$dir/replaced" || fail "start after the owning run had ended"
grep -q "stopping the site that an ended run left in $site" "$dir/replaced" || fail "no word of the site stopped: $(cat "$dir/replaced")"
for pid in $old; do
  running "$pid" && fail "process $pid of the ended run's site still runs"
done
answers "$site" || fail "the site started after the ended run does not answer"
"$launcher" stop --dir "$site" >/dev/null

# A folder that holds something else is never cleared.
mkdir "$dir/d"
echo keep >"$dir/d/precious"
status=0
"$launcher" start --dir "$dir/d" --server "" >/dev/null 2>"$dir/foreign" || status=$?
((status == 1)) || fail "start on a foreign folder exited with $status, not 1"
[[ $(cat "$dir/d/precious") == keep ]] || fail "the foreign folder was cleared"
grep -q "holds something other than a site" "$dir/foreign" || fail "refusal reads: $(cat "$dir/foreign")"
[[ ! -e $dir/d/pids ]] || fail "a site was started in the foreign folder"

echo "site launcher test passed"
