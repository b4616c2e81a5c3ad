#!/usr/bin/env bash
# Fails when a shared library of the build exports a definition of the general library's own
# archives other than its process-wide parts (kv_link_general_library): a host or another library
# with its own copy would then stand in for the library's private one.
# usage: exported_symbols.sh <build dir> <archive>... -- <process-wide object>...
set -euo pipefail
build=$1; shift
archives=(); objects=()
while (($#)) && [[ $1 != -- ]]; do archives+=("$1"); shift; done
shift
objects=("$@")

# Strong definitions only: inline and template code (weak) belongs to whoever includes the header.
strong() { nm -g --defined-only "$@" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TDBRGS]$/ { print $3 }' | sort -u; }
private=$(comm -23 <(strong "${archives[@]}") <(strong "${objects[@]}"))
[[ -n $private ]] || { echo "no symbols found in ${archives[*]}"; exit 2; }

status=0; checked=0
while IFS= read -r lib; do
  checked=$((checked + 1))
  exported=$(comm -12 <(echo "$private") <(nm -D --defined-only "$lib" | awk 'NF == 3 { print $3 }' | sort -u))
  if [[ -n $exported ]]; then
    echo "$lib exports $(echo "$exported" | wc -l) of the general library's private definitions:"
    echo "$exported" | c++filt | sed 's/^/  /'
    status=1
  fi
done < <(find "$build" -name '*.so' -not -path '*/CMakeFiles/*')
echo "$checked shared libraries checked"
exit $status
