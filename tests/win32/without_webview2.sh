#!/bin/sh
# The Windows build without Microsoft's WebView2.h: configuring a copy of
# the sources (what git lists, tracked or new) that lacks
# third_party/webview2/WebView2.h must stop with an error naming the file,
# so that a program without its window is never built by accident.
# Usage: without_webview2.sh SOURCE-DIR SCRATCH-DIR
set -eu
src=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir/src"
git -C "$src" ls-files -co --exclude-standard |
  grep -v -x -e 'third_party/webview2/WebView2.h' -e '.deps' -e 'node_modules' |
  (cd "$src" && tar -cf - --files-from=- 2>/dev/null) | tar -xf - -C "$dir/src"
# The Debian sources that scripts/deps fetched, as in the checkout.
ln -s "$(cd "$src" && pwd -P)/.deps" "$dir/src/.deps"
if [ -e "$dir/src/third_party/webview2/WebView2.h" ]; then
  echo "the copy still holds WebView2.h"; exit 1
fi
[ -f "$dir/src/third_party/webview2/LICENSE.txt" ] || { echo "the copy lacks the rest"; exit 1; }
log=$dir/configure.log
if cmake -S "$dir/src" -B "$dir/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$dir/src/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1; then
  echo "configuring without WebView2.h succeeded:"; cat "$log"; exit 1
fi
# CMake wraps long messages: look at the text as one line.
flat=$(tr -s ' \n' '  ' <"$log")
if ! grep -q "CMake Error" "$log" ||
   ! printf '%s' "$flat" | grep -q -F "$dir/src/third_party/webview2/WebView2.h not found"; then
  echo "configuring failed, but not for the missing header:"; cat "$log"; exit 1
fi
grep -A4 "CMake Error" "$log"
if [ -f "$dir/build/build.ninja" ]; then
  echo "a build was generated without WebView2.h"; exit 1
fi
echo "without WebView2.h: configuring stops with the error above"
