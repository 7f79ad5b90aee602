#!/usr/bin/env bash
# Starts a site of its own, uses each of its services the way a client would, stops it,
# and checks that nothing it started is left running. With the stand-in server's binary
# as its argument, it also checks that the server, stopped the orderly way, takes its
# binding out of the naming service.
set -euo pipefail
python=${ZP_SYSTEM_PYTHON:-/usr/bin/python3}
here=$(cd "$(dirname "$0")/.." && pwd)
server=${1:-}
dir=$(mktemp -d /tmp/zp-smoke.XXXXXX)
site_dir=$dir/site
cleanup() { "$python" "$here/site.py" stop --dir "$site_dir" >/dev/null 2>&1 || true; rm -rf "$dir"; }
trap cleanup EXIT

"$python" "$here/site.py" start --dir "$site_dir" --server "$server"
# shellcheck disable=SC1090
source "$site_dir/site.env"
pids=$(awk '{print $2}' "$site_dir/pids")

# What a person is shown: each reference as the file that holds it, never in full, and
# never the FTP password.
described=$("$python" "$here/site.py" describe --dir "$site_dir")
if grep -q "IOR:" <<<"$described"; then echo "describe prints a reference in full: $described"; exit 1; fi
if grep -qF "$ZP_SITE_FTP_PASSWORD" <<<"$described"; then echo "describe prints the FTP password"; exit 1; fi
for what in NAMING ${ZP_SITE_STANDIN_IOR:+STANDIN}; do
  key=ZP_SITE_${what}_IOR file=$site_dir/${what,,}.ior
  grep -qxF "$key in $file" <<<"$described" || { echo "describe does not name $file: $described"; exit 1; }
  [[ $(cat "$file") == "${!key}" ]] || { echo "$file does not hold the reference of site.env"; exit 1; }
done

# Naming service: bind a context, see it in the root listing, remove it.
ns=(-ORBInitRef "NameService=$ZP_SITE_NAMING_CORBALOC")
nameclt "${ns[@]}" bind_new_context smoke.test
listing=$(nameclt "${ns[@]}" list)
grep -q "smoke.test" <<<"$listing" || { echo "root listing lacks the bound context: $listing"; exit 1; }
nameclt "${ns[@]}" remove_context smoke.test
nameclt "${ns[@]}" list | grep -q "smoke.test" && { echo "context still bound after removal"; exit 1; }

# FTP: store a file in the scratch directory, fetch it back, compare, delete it.
payload=$dir/payload
head -c 100000 /dev/urandom >"$payload"
url="ftp://127.0.0.1:$ZP_SITE_FTP_PORT/scratch/smoke.bin"
auth=(--user "$ZP_SITE_FTP_USER:$ZP_SITE_FTP_PASSWORD")
curl -sS --fail "${auth[@]}" -T "$payload" "$url"
curl -sS --fail "${auth[@]}" -o "$dir/fetched" "$url"
cmp "$payload" "$dir/fetched"
[[ -f "$ZP_SITE_SCRATCH/smoke.bin" ]] || { echo "stored file is not in the scratch directory"; exit 1; }
curl -sS --fail "${auth[@]}" -Q "DELE scratch/smoke.bin" "ftp://127.0.0.1:$ZP_SITE_FTP_PORT/" -o /dev/null
[[ ! -e "$ZP_SITE_SCRATCH/smoke.bin" ]] || { echo "file still there after DELE"; exit 1; }
# A wrong password is refused.
if curl -sS --fail --user "$ZP_SITE_FTP_USER:wrong" "ftp://127.0.0.1:$ZP_SITE_FTP_PORT/" -o /dev/null 2>/dev/null; then
  echo "login with a wrong password succeeded"; exit 1
fi

# Stand-in server: bound while it runs; SIGTERM takes the binding away before it exits.
if [[ -n ${ZP_SITE_STANDIN_PID:-} ]]; then
  host_context="kor/varnex4/$ZP_SITE_STANDIN_CONTEXT"
  nameclt "${ns[@]}" list "$host_context" | grep -qF "$ZP_SITE_STANDIN_NAME" ||
    { echo "the stand-in is not bound under $host_context"; exit 1; }
  kill -TERM "$ZP_SITE_STANDIN_PID"
  for _ in $(seq 100); do
    kill -0 "$ZP_SITE_STANDIN_PID" 2>/dev/null && ! grep -q zombie "/proc/$ZP_SITE_STANDIN_PID/status" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$ZP_SITE_STANDIN_PID" 2>/dev/null && ! grep -q zombie "/proc/$ZP_SITE_STANDIN_PID/status" 2>/dev/null; then
    echo "the stand-in did not stop on SIGTERM"; exit 1
  fi
  if nameclt "${ns[@]}" list "$host_context" | grep -qF "$ZP_SITE_STANDIN_NAME"; then
    echo "the stopped stand-in left its binding under $host_context:"; cat "$site_dir/standin.log"; exit 1
  fi
fi

"$python" "$here/site.py" stop --dir "$site_dir"
for pid in $pids; do
  if kill -0 "$pid" 2>/dev/null && ! grep -q zombie "/proc/$pid/status" 2>/dev/null; then
    echo "process $pid is still running after stop"; exit 1
  fi
done
echo "site smoke test passed"
