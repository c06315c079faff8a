# Writes THIRD-PARTY-NOTICES.txt, the notices of the third-party code in the
# Windows programs, which the installer puts beside them. Run in script mode:
#   cmake -DNOTICES=<name|licence|whence|file|...> -DOUT=<file> -P notices.cmake
# NOTICES holds four fields per library, separated by '|' like the libraries
# (cmake/windows.cmake, VX_THIRD_PARTY_NOTICES). Each file is copied whole,
# under a heading that gives the other three fields. A missing file is an
# error, and then nothing is written. OUT is UTF-8 with a byte-order mark and
# CRLF line ends, as Notepad reads it; it is rewritten only when its text
# changes.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" fields "${NOTICES}")
list(LENGTH fields count)
math(EXPR odd "${count} % 4")
if(count EQUAL 0 OR NOT odd EQUAL 0)
  message(FATAL_ERROR "notices: NOTICES wants name|licence|whence|file per library, "
    "got '${NOTICES}'")
endif()

set(rule "======================================================================")
set(contents "")
set(sections "")
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 4)
  list(SUBLIST fields ${i} 4 entry)
  list(GET entry 0 name)
  list(GET entry 1 licence)
  list(GET entry 2 whence)
  list(GET entry 3 path)
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "notices: ${path} is missing: the notice of ${name} (${whence}). "
      "scripts/deps installs or fetches it.")
  endif()
  file(READ "${path}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(APPEND contents "  ${name}: ${licence}\n")
  string(APPEND sections "\n\n${rule}\n${name}\nLicence: ${licence}\n"
    "The text below is the ${whence}.\n${rule}\n\n${text}\n")
endforeach()

set(text "Third-party software in vortanexa-uploader for Windows

vortanexa-uploader.exe and vortanexa-uploader.com are linked statically with
the libraries below. Each section holds a library's copyright and licence
notice, copied whole from its source.

${contents}${sections}")
string(REPLACE "\n" "\r\n" text "${text}")
string(ASCII 239 187 191 bom)
file(WRITE "${OUT}.tmp" "${bom}${text}")
configure_file("${OUT}.tmp" "${OUT}" COPYONLY)
file(REMOVE "${OUT}.tmp")
