# What the Windows build needs besides the toolchain file: the compile
# settings of every Windows source, Microsoft's WebView2.h (in the
# repository, cmake/webview2.cmake), nlohmann-json (header-only, from
# Debian's nlohmann-json3-dev), libdeflate and SQLite (built here from
# Debian's source packages), GoogleTest (built here from Debian's
# libgtest-dev sources with the same compilers) and the wine prefix that runs
# the tests. Nothing is fetched at build time: every input is in the
# repository or a Debian package that scripts/deps installs or fetches.

# Windows 10 and later; wide-character API names; no min/max macros; C99
# printf formats (%zu, %lld) from mingw's own stdio.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
  WIN32_LEAN_AND_MEAN NOMINMAX __USE_MINGW_ANSI_STDIO=1)

# The window's header, checked first: without it configuring stops.
include(${PROJECT_SOURCE_DIR}/cmake/webview2.cmake)

# The headers of /usr/include are Linux's: only the nlohmann folder is made
# visible, through a folder of its own in the build tree.
set(VX_JSON_INCLUDE ${CMAKE_BINARY_DIR}/vx-include)
if(NOT EXISTS /usr/include/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev (scripts/deps)")
endif()
file(MAKE_DIRECTORY ${VX_JSON_INCLUDE})
file(CREATE_LINK /usr/include/nlohmann ${VX_JSON_INCLUDE}/nlohmann SYMBOLIC)
add_library(vx_json INTERFACE)
target_include_directories(vx_json SYSTEM INTERFACE ${VX_JSON_INCLUDE})

# vx_deflate: libdeflate, static, from the source of Debian's 1.14-1, the
# release of the Linux build's libdeflate-dev, so that both builds write the
# same Deflate bytes. scripts/deps fetches and checks the tree. The sources
# and flags are those of its Makefile's static library, in place of the
# project's warnings; the Windows definitions above reach it too, harmless to
# code that uses only the C library. Only libdeflate.h is public; without
# LIBDEFLATE_DLL it declares plain (not dllimport) functions.
set(VX_LIBDEFLATE_DIR ${PROJECT_SOURCE_DIR}/.deps/libdeflate-1.14)
set(VX_LIBDEFLATE_SOURCES adler32.c crc32.c deflate_compress.c deflate_decompress.c
  gzip_compress.c gzip_decompress.c utils.c zlib_compress.c zlib_decompress.c
  x86/cpu_features.c)
list(TRANSFORM VX_LIBDEFLATE_SOURCES PREPEND ${VX_LIBDEFLATE_DIR}/lib/)
foreach(f ${VX_LIBDEFLATE_DIR}/libdeflate.h ${VX_LIBDEFLATE_SOURCES})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "${f} not found: run scripts/deps, which fetches Debian's "
      "libdeflate 1.14-1 source into ${VX_LIBDEFLATE_DIR}")
  endif()
endforeach()
set(VX_DEFLATE_INCLUDE ${CMAKE_BINARY_DIR}/vx-deflate-include)
configure_file(${VX_LIBDEFLATE_DIR}/libdeflate.h ${VX_DEFLATE_INCLUDE}/libdeflate.h COPYONLY)
add_library(vx_deflate STATIC ${VX_LIBDEFLATE_SOURCES})
target_include_directories(vx_deflate PRIVATE ${VX_LIBDEFLATE_DIR})
target_include_directories(vx_deflate SYSTEM PUBLIC ${VX_DEFLATE_INCLUDE})
set_target_properties(vx_deflate PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF COMPILE_DEFINITIONS _ANSI_SOURCE)
set_property(TARGET vx_deflate PROPERTY COMPILE_OPTIONS -O2 -fomit-frame-pointer -Wall
  -Wundef -Wdeclaration-after-statement -Wimplicit-fallthrough -Wmissing-prototypes
  -Wpedantic -Wshadow -Wstrict-prototypes -Wvla -Wno-pedantic-ms-format -fvisibility=hidden)

# vx_sqlite: SQLite, static, from the amalgamation that scripts/deps makes
# out of Debian's sqlite3 3.40.1-2+deb12u2 source package (Debian's patches
# applied), the release of the Linux build's libsqlite3-dev. The compile-time
# options are those of Debian's debian/rules (its CFLAGS and the
# --enable-fts4/--enable-fts5/--enable-json of its configure), less the
# loading of extensions, which a program that loads none leaves out. In
# place of the project's warnings, as for libdeflate.
set(VX_SQLITE_DIR ${PROJECT_SOURCE_DIR}/.deps/sqlite3-3.40.1-2+deb12u2)
foreach(f ${VX_SQLITE_DIR}/sqlite3.c ${VX_SQLITE_DIR}/sqlite3.h)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "${f} not found: run scripts/deps, which fetches Debian's "
      "sqlite3 3.40.1-2+deb12u2 source and makes its amalgamation in ${VX_SQLITE_DIR}")
  endif()
endforeach()
set(VX_SQLITE_INCLUDE ${CMAKE_BINARY_DIR}/vx-sqlite-include)
configure_file(${VX_SQLITE_DIR}/sqlite3.h ${VX_SQLITE_INCLUDE}/sqlite3.h COPYONLY)
add_library(vx_sqlite STATIC ${VX_SQLITE_DIR}/sqlite3.c)
target_include_directories(vx_sqlite SYSTEM PUBLIC ${VX_SQLITE_INCLUDE})
set_target_properties(vx_sqlite PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
set_property(TARGET vx_sqlite PROPERTY COMPILE_OPTIONS -O2 -fno-strict-aliasing -w)
target_compile_definitions(vx_sqlite PRIVATE
  SQLITE_SECURE_DELETE SQLITE_ENABLE_COLUMN_METADATA SQLITE_ENABLE_FTS3
  SQLITE_ENABLE_FTS3_PARENTHESIS SQLITE_ENABLE_RTREE=1 SQLITE_SOUNDEX=1
  SQLITE_ENABLE_UNLOCK_NOTIFY SQLITE_OMIT_LOOKASIDE=1 SQLITE_ENABLE_DBSTAT_VTAB
  SQLITE_ALLOW_ROWID_IN_VIEW SQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 SQLITE_ENABLE_JSON1
  SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_THREADSAFE=1 SQLITE_ENABLE_FTS3_TOKENIZER=1
  SQLITE_USE_URI=1 SQLITE_MAX_SCHEMA_RETRY=25 SQLITE_ENABLE_PREUPDATE_HOOK
  SQLITE_ENABLE_SESSION SQLITE_ENABLE_STMTVTAB SQLITE_MAX_VARIABLE_NUMBER=250000
  SQLITE_ENABLE_FTS4 SQLITE_ENABLE_FTS5 SQLITE_OMIT_LOAD_EXTENSION)

# The third-party code linked statically into the programs, whose notices the
# installer ships as THIRD-PARTY-NOTICES.txt (packaging/windows/notices.cmake).
# Per library: its name, its licence, where the text comes from, and the file
# holding it: the library's own COPYING or LICENSE, or the copyright file of
# the Debian package the build takes the library from. GoogleTest is in the
# tests only.
set(VX_THIRD_PARTY_NOTICES "")
macro(vx_notice name licence whence file)
  list(APPEND VX_THIRD_PARTY_NOTICES "${name}|${licence}|${whence}|${file}")
endmacro()
vx_notice("libdeflate" "MIT"
  "COPYING of Debian's libdeflate 1.14-1 source package" ${VX_LIBDEFLATE_DIR}/COPYING)
vx_notice("SQLite" "public domain"
  "copyright file of Debian's sqlite3 3.40.1-2+deb12u2 source package" ${VX_SQLITE_DIR}/copyright)
vx_notice("nlohmann/json (JSON for Modern C++)" "MIT (Expat)"
  "copyright file of Debian's nlohmann-json3-dev" /usr/share/doc/nlohmann-json3-dev/copyright)
vx_notice("Microsoft Edge WebView2 SDK (WebView2.h ${VX_WEBVIEW2_VERSION})" "BSD-3-Clause"
  "LICENSE.txt of Microsoft's Microsoft.Web.WebView2 package (third_party/webview2)"
  ${VX_WEBVIEW2_DIR}/LICENSE.txt)
vx_notice("zlib" "zlib License"
  "copyright file of Debian's libz-mingw-w64-dev" /usr/share/doc/libz-mingw-w64-dev/copyright)
vx_notice("mingw-w64 runtime and winpthreads" "ZPL-2.1, MIT (Expat) and others, by file"
  "copyright file of Debian's mingw-w64-x86-64-dev"
  /usr/share/doc/mingw-w64-x86-64-dev/copyright)
vx_notice("GCC runtime libraries (libstdc++, libgcc)"
  "GPL-3.0-or-later with the GCC Runtime Library Exception 3.1"
  "copyright file of Debian's gcc-mingw-w64-x86-64-posix and g++-mingw-w64-x86-64-posix"
  /usr/share/doc/gcc-mingw-w64-x86-64-posix/copyright)

# Tests and programs run under wine with a prefix inside the build tree, so
# no run touches the user's ~/.wine. scripts/test-windows warms it once per
# run before ctest starts. winemenubuilder is off: shortcuts that the
# installer test makes in the prefix must not become menu entries of this
# machine.
set(VX_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${VX_WINEPREFIX} WINEDEBUG=-all
  WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe= wine)
