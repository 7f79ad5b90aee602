#!/bin/sh
# Generated code must run nothing before main: type codes, descriptors and type ids are
# constant-initialised. Fails when any object of the given libraries carries a static
# initialisation function.
set -eu
status=0
for lib in "$@"; do
  found=$(nm -A "$lib" 2>/dev/null | grep -E '_GLOBAL__sub_I|__cxx_global_var_init' || true)
  if [ -n "$found" ]; then
    echo "$lib: static initialisation in generated code:"
    echo "$found"
    status=1
  fi
done
[ $status -eq 0 ] && echo "no static initialisation in: $*"
exit $status
