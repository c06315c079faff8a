#!/bin/sh
# The byte-identity test of the batch archive: the Linux build's
# zip_identity and the Windows build's zip_identity.exe (under wine) archive
# the same files, and the two archives must be equal byte for byte. Exits 77
# (CTest's skip) when the Windows build has no zip_identity.exe.
# Usage: zip_identity.sh LINUX_TOOL WINDOWS_TOOL WINE WINEPREFIX OUT_DIR
set -eu
linux=$1 windows=$2 wine=$3 prefix=$4 out=$5
if [ ! -f "$windows" ]; then
  echo "skipped: no $windows (scripts/test-windows builds it)"
  exit 77
fi
mkdir -p "$out"
rm -f "$out/linux.zip" "$out/windows.zip"
"$linux" "$out/linux.zip"
# Inside wine the Unix root is drive Z:.
winpath="Z:$(printf '%s' "$out/windows.zip" | tr / '\\')"
WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= "$wine" "$windows" "$winpath"
"$linux" --compare "$out/linux.zip" "$out/windows.zip"
