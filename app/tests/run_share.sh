#!/bin/bash
# run_share.sh PROGRAM SHARE SHARES: runs one share of a Qt test program's cases, every
# SHARES-th case of the list the program gives (counted from 0, starting at SHARE), each
# named as function:tag. The SHARES runs together run every case once, side by side rather
# than one after another.
set -euo pipefail
program=$1
share=$2
shares=$3
listing=$("$program" -datatags) || { echo "FAIL: $program -datatags exited with $?" >&2; exit 1; }
cases=()
index=0
while IFS= read -r line; do
  [[ -n $line ]] || continue
  rest=${line#* }  # "Class function[ tag]"; a tag may hold blanks and colons
  function=${rest%% *}
  tag=${rest#"$function"}
  tag=${tag# }
  if ((index % shares == share)); then
    if [[ -n $tag ]]; then cases+=("$function:$tag"); else cases+=("$function"); fi
  fi
  index=$((index + 1))
done <<<"$listing"
if ((${#cases[@]} == 0)); then
  echo "FAIL: share $share of $shares of $program holds no case ($index in all)" >&2
  exit 1
fi
exec "$program" "${cases[@]}"
