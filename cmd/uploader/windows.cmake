# The Windows program: one program with two faces (see main_win32.cc),
#   vortanexa-uploader.exe  GUI subsystem: the window, for the Start menu;
#   vortanexa-uploader.com  console subsystem: the same program for cmd.exe
#                           and PowerShell, which run .COM before .EXE.
# Both carry the resources of packaging/windows/ (icon, version, manifest)
# and the window (vx_gui: platform/shell/webview_win32.cc and the embedded page),
# compiled against the repository's WebView2.h (cmake/webview2.cmake).
enable_language(RC)

add_library(vx_gui STATIC ${VX_WEBVIEW_SOURCES} ${VX_FRONTEND_SOURCE})
# WebView2.h includes "EventToken.h"; the shim folder supplies it.
target_include_directories(vx_gui SYSTEM PRIVATE ${VX_WEBVIEW2_DIR} ${VX_WEBVIEW2_SHIM_DIR})
target_link_libraries(vx_gui PUBLIC vx_core ole32 shell32 shlwapi user32 uuid)
# The core's WebView2 loader (platform/shell/webview_loader_win32.cc) reads the
# version resource of a Fixed Version runtime's client.
target_link_libraries(vx_core PUBLIC version)

# The icon is rendered from the SVG at build time (packaging/make-icons.sh).
set(VX_ICONS_DIR ${CMAKE_BINARY_DIR}/packaging/icons)
set(VX_ICON ${VX_ICONS_DIR}/vortanexa-uploader.ico)
add_custom_command(
  OUTPUT ${VX_ICON}
  COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/make-icons.sh ${VX_ICONS_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/make-icons.sh
    ${PROJECT_SOURCE_DIR}/packaging/vortanexa-uploader.svg
  COMMENT "Rendering application icons"
  VERBATIM)
add_custom_target(vx_win_icons DEPENDS ${VX_ICON})
set(VX_RC ${PROJECT_SOURCE_DIR}/packaging/windows/vortanexa-uploader.rc)
set_source_files_properties(${VX_RC} PROPERTIES OBJECT_DEPENDS
  "${VX_ICON};${PROJECT_SOURCE_DIR}/packaging/windows/vortanexa-uploader.manifest")

foreach(face gui console)
  if(face STREQUAL "gui")
    set(target vortanexa-uploader)
    set(console 0)
  else()
    set(target vortanexa-uploader-com)
    set(console 1)
  endif()
  add_executable(${target} main_win32.cc ${VX_RC})
  add_dependencies(${target} vx_win_icons)
  target_include_directories(${target} PRIVATE ${VX_ICONS_DIR}
    ${PROJECT_SOURCE_DIR}/packaging/windows)
  target_compile_definitions(${target} PRIVATE VX_CONSOLE_FACE=${console})
  target_link_options(${target} PRIVATE -municode)
  target_link_libraries(${target} PRIVATE vx_app vx_gui)
endforeach()
# GUI subsystem: no console opens; wmain stays the entry.
target_link_options(vortanexa-uploader PRIVATE -mwindows)
set_target_properties(vortanexa-uploader-com PROPERTIES
  OUTPUT_NAME vortanexa-uploader SUFFIX .com)

# The installer (packaging/windows/installer.nsi), built with Debian's NSIS
# when makensis is installed. Microsoft's bootstrapper is an optional
# packaging input that cannot be fetched here (docs/packaging.md): given, it
# is shipped beside the program. Nothing else of Microsoft's is shipped: the
# program loads the WebView2 runtime itself.
set(VX_WEBVIEW2_BOOTSTRAPPER "" CACHE FILEPATH
  "Microsoft's Evergreen bootstrapper (MicrosoftEdgeWebview2Setup.exe) to ship in the installer")
find_program(VX_MAKENSIS makensis)
if(VX_MAKENSIS)
  set(VX_INSTALLER ${CMAKE_BINARY_DIR}/packaging/vortanexa-uploader-${PROJECT_VERSION}-setup.exe
    CACHE INTERNAL "The Windows installer")
  set(VX_NSI ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi)
  # The installer ships copies without debug information (resources stay).
  set(VX_STAGE ${CMAKE_BINARY_DIR}/packaging/windows-stage)
  # The third-party notices, generated from their sources
  # (VX_THIRD_PARTY_NOTICES, cmake/windows.cmake) and shipped beside the programs.
  set(VX_NOTICES_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/windows/notices.cmake)
  set(VX_NOTICES_FILE ${VX_STAGE}/THIRD-PARTY-NOTICES.txt)
  set(vx_notice_files "")
  foreach(entry IN LISTS VX_THIRD_PARTY_NOTICES)
    string(REGEX REPLACE "^.*[|]" "" file "${entry}")
    if(NOT EXISTS "${file}")
      string(REGEX REPLACE "[|].*$" "" name "${entry}")
      message(FATAL_ERROR "${file} not found, the notice of ${name}: run scripts/deps")
    endif()
    list(APPEND vx_notice_files ${file})
  endforeach()
  list(JOIN VX_THIRD_PARTY_NOTICES "|" vx_notices_arg)
  add_custom_command(
    OUTPUT ${VX_NOTICES_FILE}
    COMMAND ${CMAKE_COMMAND} -DNOTICES=${vx_notices_arg} -DOUT=${VX_NOTICES_FILE}
      -P ${VX_NOTICES_SCRIPT}
    DEPENDS ${VX_NOTICES_SCRIPT} ${vx_notice_files}
    COMMENT "Writing the third-party notices"
    VERBATIM)
  # Authenticode signing of both programs, the uninstaller and the setup
  # program (packaging/windows/installer.cmake, sign.sh), when a PKCS#12
  # certificate is given; scripts/package sets these for its run only.
  set(VX_SIGN_PKCS12 "" CACHE FILEPATH
    "PKCS#12 certificate that signs the Windows programs and installer (none: unsigned)")
  set(VX_SIGN_PASSWORD_FILE "" CACHE FILEPATH
    "File holding the password of VX_SIGN_PKCS12 alone, on one line")
  set(VX_SIGN_TIMESTAMP "" CACHE STRING "RFC 3161 time-stamp server URL for the signatures")
  find_program(VX_OSSLSIGNCODE osslsigncode)
  # What every run of installer.cmake takes, the build's and the signing
  # test's; each adds its stage folder, its output and its signing settings.
  set(VX_INSTALLER_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/windows/installer.cmake
    CACHE INTERNAL "")
  set(vx_installer_args -DEXE=$<TARGET_FILE:vortanexa-uploader>
    -DCOM=$<TARGET_FILE:vortanexa-uploader-com> -DSTRIP=${CMAKE_STRIP}
    -DMAKENSIS=${VX_MAKENSIS} -DNSI=${VX_NSI}
    -DSIGN_SCRIPT=${PROJECT_SOURCE_DIR}/packaging/windows/sign.sh
    -DNOTICES=${VX_NOTICES_FILE} -DICON=${VX_ICON} -DVERSION=${PROJECT_VERSION}
    "-DDEFAULT_SERVER=${VX_DEFAULT_SERVER_URL}")
  set(vx_nsis_depends ${VX_NSI} ${VX_INSTALLER_SCRIPT}
    ${PROJECT_SOURCE_DIR}/packaging/windows/sign.sh
    vortanexa-uploader vortanexa-uploader-com ${VX_NOTICES_FILE} ${VX_ICON})
  if(VX_WEBVIEW2_BOOTSTRAPPER)
    list(APPEND vx_installer_args -DBOOTSTRAPPER=${VX_WEBVIEW2_BOOTSTRAPPER})
    list(APPEND vx_nsis_depends ${VX_WEBVIEW2_BOOTSTRAPPER})
  endif()
  set(VX_INSTALLER_ARGS "${vx_installer_args}" CACHE INTERNAL "")
  set(vx_sign_args "")
  if(VX_SIGN_PKCS12)
    if(NOT VX_OSSLSIGNCODE)
      message(FATAL_ERROR "VX_SIGN_PKCS12 is set but osslsigncode is not installed "
        "(apt-get install osslsigncode)")
    endif()
    set(vx_sign_args -DSIGN_PKCS12=${VX_SIGN_PKCS12}
      -DSIGN_PASSWORD_FILE=${VX_SIGN_PASSWORD_FILE} -DSIGN_TIMESTAMP=${VX_SIGN_TIMESTAMP}
      -DOSSLSIGNCODE=${VX_OSSLSIGNCODE})
    list(APPEND vx_nsis_depends ${VX_SIGN_PKCS12} ${VX_SIGN_PASSWORD_FILE})
  elseif(VX_SIGN_PASSWORD_FILE OR VX_SIGN_TIMESTAMP)
    message(FATAL_ERROR "VX_SIGN_PASSWORD_FILE and VX_SIGN_TIMESTAMP need VX_SIGN_PKCS12")
  endif()
  add_custom_command(
    OUTPUT ${VX_INSTALLER}
    COMMAND ${CMAKE_COMMAND} ${vx_installer_args} -DSTAGE=${VX_STAGE}
      -DOUTFILE=${VX_INSTALLER} ${vx_sign_args} -P ${VX_INSTALLER_SCRIPT}
    DEPENDS ${vx_nsis_depends}
    COMMENT "Building the Windows installer"
    VERBATIM)
  add_custom_target(vx_installer ALL DEPENDS ${VX_INSTALLER})
else()
  message(STATUS "makensis not found: the Windows installer is not built (apt-get install nsis)")
endif()
