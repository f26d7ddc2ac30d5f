#!/bin/sh
# Usage: check_exports.sh NM LIBRARY
# Passes when the library defines exactly the three extension exports as dynamic symbols; skipped (77)
# when no nm is at hand.
nm_tool=${1:-nm}
library=$2
if ! command -v "$nm_tool" >/dev/null 2>&1; then
  if command -v nm >/dev/null 2>&1; then nm_tool=nm; else echo "nm not found: skipped"; exit 77; fi
fi
symbols=$("$nm_tool" -D --defined-only "$library" | awk 'NF >= 3 { print $3 }' | sort) || exit 1
expected=$(printf '%s\n' GetExtensionVersion HttpExtensionProc TerminateExtension)
if [ "$symbols" != "$expected" ]; then
  echo "dynamic symbols of $library:"
  echo "$symbols"
  echo "expected only:"
  echo "$expected"
  exit 1
fi
echo "exports: $(echo $symbols)"
