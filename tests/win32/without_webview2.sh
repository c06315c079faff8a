#!/bin/sh
# The Windows build without Microsoft's WebView2.h: configuring says how to
# get the header and leaves the window out, and what remains of the
# program's entry compiles with -Werror (both faces). Only those objects are
# built; the rest is the same code the main Windows build compiles.
# Usage: without_webview2.sh SOURCE-DIR SCRATCH-BUILD-DIR
set -eu
src=$1
dir=$2
log=$dir.configure.log
mkdir -p "$dir"
cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_WEBVIEW2_DIR="$dir/no-such-folder" >"$log" 2>&1 || {
  cat "$log"; exit 1; }
if ! grep -q "WebView2.h not found in '$dir/no-such-folder': the Windows window is skipped" "$log"; then
  echo "configure did not say that the window is skipped:"; cat "$log"; exit 1
fi
grep -A3 "WebView2.h not found" "$log"
if ninja -C "$dir" -t targets all | grep -q '^vx_gui:'; then
  echo "vx_gui is still a target without WebView2.h"; exit 1
fi
ninja -C "$dir" \
  cmd/uploader/CMakeFiles/vortanexa-uploader.dir/main_win32.cc.obj \
  cmd/uploader/CMakeFiles/vortanexa-uploader-com.dir/main_win32.cc.obj \
  CMakeFiles/vx_core.dir/platform/webview_runtime_win32.cc.obj
echo "without WebView2.h: configured with the skip message, entry compiled"
