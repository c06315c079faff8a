# Builds the Windows installer: copies the two programs without debug
# information into STAGE, signs them when a certificate is given, and runs
# makensis on installer.nsi, which then signs the uninstaller before it is
# packed into the setup program, and the setup program itself
# (!uninstfinalize, !finalize; NSIS 3.08 and later). The build runs it for
# the vx_installer target (cmd/uploader/windows.cmake); the signing test runs
# it again with a throwaway certificate.
#
#   cmake -DEXE=... -DCOM=... -DSTRIP=... -DMAKENSIS=... -DNSI=... -DSIGN_SCRIPT=...
#         -DNOTICES=... -DICON=... -DVERSION=... -DDEFAULT_SERVER=... [-DBOOTSTRAPPER=...]
#         -DSTAGE=DIR -DOUTFILE=SETUP.exe
#         [-DSIGN_PKCS12=FILE [-DSIGN_PASSWORD_FILE=FILE] [-DSIGN_TIMESTAMP=URL]
#          [-DOSSLSIGNCODE=PROGRAM]]
#         -P installer.cmake
#
# Without SIGN_PKCS12 every file is left unsigned, and the script says so.
# The signing settings reach sign.sh through its environment, so no password
# and no file holding one is named on makensis' command line.
cmake_minimum_required(VERSION 3.25)

foreach(var EXE COM STRIP MAKENSIS NSI SIGN_SCRIPT NOTICES ICON VERSION DEFAULT_SERVER STAGE OUTFILE)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "installer.cmake: ${var} is not set")
  endif()
endforeach()

# No setup program stays behind from a failed run (a signature that failed,
# say), nor from the run before it.
file(REMOVE ${OUTFILE})
file(MAKE_DIRECTORY ${STAGE})
foreach(face EXE COM)
  string(TOLOWER ${face} ext)
  execute_process(COMMAND ${STRIP} -o ${STAGE}/vortanexa-uploader.${ext} ${${face}}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

set(defines -DVX_VERSION=${VERSION}
  -DVX_EXE=${STAGE}/vortanexa-uploader.exe -DVX_COM=${STAGE}/vortanexa-uploader.com
  -DVX_NOTICES=${NOTICES} -DVX_ICON=${ICON} -DVX_OUTFILE=${OUTFILE}
  "-DVX_DEFAULT_SERVER=${DEFAULT_SERVER}")
foreach(input BOOTSTRAPPER)
  if(${input})
    list(APPEND defines -DVX_${input}=${${input}})
  endif()
endforeach()

set(env "")
if(SIGN_PKCS12)
  foreach(file SIGN_PKCS12 SIGN_PASSWORD_FILE)
    if(${file} AND NOT EXISTS "${${file}}")
      message(FATAL_ERROR "installer.cmake: ${file} ${${file}} does not exist")
    endif()
  endforeach()
  if(NOT OSSLSIGNCODE)
    set(OSSLSIGNCODE osslsigncode)
  endif()
  # NSIS runs the command through the shell, inside a string of its own:
  # the script's path is quoted there, so it must hold no quote, "$", "`"
  # or backslash.
  if(SIGN_SCRIPT MATCHES "[\"'$`\\\\]")
    message(FATAL_ERROR "installer.cmake: cannot quote ${SIGN_SCRIPT} for makensis")
  endif()
  set(env ${CMAKE_COMMAND} -E env VX_SIGN_PKCS12=${SIGN_PKCS12}
    VX_SIGN_PASSWORD_FILE=${SIGN_PASSWORD_FILE} VX_SIGN_TIMESTAMP=${SIGN_TIMESTAMP}
    VX_OSSLSIGNCODE=${OSSLSIGNCODE})
  execute_process(COMMAND ${env} sh ${SIGN_SCRIPT}
      ${STAGE}/vortanexa-uploader.exe ${STAGE}/vortanexa-uploader.com
    COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND defines "-DVX_SIGN=sh \"${SIGN_SCRIPT}\"")
else()
  message(STATUS "No certificate (VX_SIGN_PKCS12): the Windows programs, the uninstaller "
    "and the setup program are not signed")
endif()

execute_process(COMMAND ${env} ${MAKENSIS} -V2 -NOCD ${defines} ${NSI} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTFILE})
  message(FATAL_ERROR "installer.cmake: makensis failed (${rc})")
endif()
