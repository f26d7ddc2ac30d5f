#!/bin/sh
# Usage: check_exports_windows.sh OBJDUMP DLL
# Passes when the DLL is named sitedrop.dll, exports exactly the three extension entry points under their
# plain names, and imports from no DLL but the system's own (the C and C++ runtimes are linked in);
# skipped (77) when no objdump for Windows binaries is at hand.
objdump_tool=${1:-x86_64-w64-mingw32-objdump}
dll=$2
if ! command -v "$objdump_tool" >/dev/null 2>&1; then echo "$objdump_tool not found: skipped"; exit 77; fi
dump=$("$objdump_tool" -p "$dll") || exit 1
status=0

if [ "$(basename "$dll")" != sitedrop.dll ]; then
  echo "the library is named $(basename "$dll"), not sitedrop.dll"
  status=1
fi

exports=$(printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          awk '/^[[:space:]]+\[ *[0-9]+\]/ { print $NF }' | sort)
expected=$(printf '%s\n' GetExtensionVersion HttpExtensionProc TerminateExtension)
if [ "$exports" != "$expected" ]; then
  echo "exports of $dll:"
  echo "$exports"
  echo "expected only:"
  echo "$expected"
  status=1
fi

imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/ { print $3 }' | sort -u)
for name in $imports; do
  case $(printf '%s' "$name" | tr '[:upper:]' '[:lower:]') in
    kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | ntdll.dll | ws2_32.dll | normaliz.dll | bcrypt.dll | api-ms-win-*.dll) ;;
    *) echo "imports from $name, which is no system DLL"; status=1 ;;
  esac
done

[ $status -eq 0 ] && echo "exports: $(echo $exports); imports: $(echo $imports)"
exit $status
