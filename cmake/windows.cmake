# What the Windows build needs besides the toolchain file: the compile
# settings of every Windows source, nlohmann-json (header-only, from Debian's
# nlohmann-json3-dev), GoogleTest (built here from Debian's libgtest-dev
# sources with the same compilers) and the wine prefix that runs the tests.
# Nothing is fetched: every input is a Debian package that scripts/deps
# installs.

# Windows 10 and later; wide-character API names; no min/max macros; C99
# printf formats (%zu, %lld) from mingw's own stdio.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
  WIN32_LEAN_AND_MEAN NOMINMAX __USE_MINGW_ANSI_STDIO=1)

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

# Tests and programs run under wine with a prefix inside the build tree, so
# no run touches the user's ~/.wine. scripts/test-windows warms it once per
# run before ctest starts. winemenubuilder is off: shortcuts that the
# installer test makes in the prefix must not become menu entries of this
# machine.
set(VX_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${VX_WINEPREFIX} WINEDEBUG=-all
  WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe= wine)
