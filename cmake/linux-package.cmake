# What `cmake --install` puts where on Linux, and the Debian package CPack
# builds from it (docs/packaging.md).
#
#   bin/vortanexa-uploader
#   share/applications/vortanexa-uploader.desktop
#   share/icons/hicolor/{NxN,scalable}/apps/vortanexa-uploader.{png,svg}
#   share/doc/vortanexa-uploader/copyright, changelog.gz
#   share/man/man1/vortanexa-uploader.1.gz
#
# The icons, the compressed changelog and the manual page are made while
# installing, into
# <build>/packaging/, so a plain build followed by `cmake --install` (or
# cpack) needs no other step. Installing never builds: `install` and
# `package` do not depend on `all` (tests and benchmarks), so cpack can run
# on a finished build tree while its tests run.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(VX_PACKAGE_NAME vortanexa-uploader)
set(VX_PACKAGE_MAINTAINER "Vortanexa <packaging@vortanexa.invalid>" CACHE STRING
  "Maintainer field of the Debian package")
set(vx_linux ${PROJECT_SOURCE_DIR}/packaging/linux)
set(vx_generated ${CMAKE_BINARY_DIR}/packaging)

if(TARGET vortanexa-uploader)
  install(TARGETS vortanexa-uploader RUNTIME DESTINATION bin)
  # The manual page: help2man runs the built program's --help and --version
  # and adds what they do not say (packaging/linux/vortanexa-uploader.h2m),
  # dated by the changelog's top entry so the page does not change with the
  # day it is made.
  install(CODE "
    execute_process(
      COMMAND dpkg-parsechangelog -l \"${vx_linux}/changelog\" -STimestamp
      OUTPUT_VARIABLE vx_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE vx_rc)
    if(NOT vx_rc EQUAL 0)
      message(FATAL_ERROR \"dpkg-parsechangelog of packaging/linux/changelog failed (\${vx_rc})\")
    endif()
    file(MAKE_DIRECTORY \"${vx_generated}\")
    execute_process(
      COMMAND \${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=\${vx_epoch}
        help2man --no-info --section=1
        \"--include=${vx_linux}/${VX_PACKAGE_NAME}.h2m\"
        \"$<TARGET_FILE:vortanexa-uploader>\"
      COMMAND gzip -9 --no-name
      OUTPUT_FILE \"${vx_generated}/${VX_PACKAGE_NAME}.1.gz\"
      RESULTS_VARIABLE vx_rcs)
    if(NOT vx_rcs STREQUAL \"0;0\")
      message(FATAL_ERROR \"help2man of the program failed (\${vx_rcs}); it needs help2man\")
    endif()
  ")
  install(FILES ${vx_generated}/${VX_PACKAGE_NAME}.1.gz DESTINATION share/man/man1)
endif()
install(FILES ${vx_linux}/${VX_PACKAGE_NAME}.desktop DESTINATION share/applications)

install(CODE "
  execute_process(
    COMMAND sh \"${PROJECT_SOURCE_DIR}/packaging/make-icons.sh\" \"${vx_generated}/icons\"
    RESULT_VARIABLE vx_rc)
  if(NOT vx_rc EQUAL 0)
    message(FATAL_ERROR \"packaging/make-icons.sh failed (\${vx_rc}); it needs rsvg-convert and icotool\")
  endif()
  execute_process(
    COMMAND gzip -9 --no-name --stdout \"${vx_linux}/changelog\"
    OUTPUT_FILE \"${vx_generated}/changelog.gz\"
    RESULT_VARIABLE vx_rc)
  if(NOT vx_rc EQUAL 0)
    message(FATAL_ERROR \"gzip of packaging/linux/changelog failed (\${vx_rc})\")
  endif()
")
install(DIRECTORY ${vx_generated}/icons/hicolor DESTINATION share/icons)
install(FILES ${vx_linux}/copyright ${vx_generated}/changelog.gz
  DESTINATION share/doc/${VX_PACKAGE_NAME})

# The .deb: `cpack` in the build tree (scripts/package) writes
# <build>/packages/vortanexa-uploader_<version>_<arch>.deb. Dependencies come
# from dpkg-shlibdeps on the stripped binary, so they follow what it links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VX_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR Vortanexa)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sends folders of Brazilian fiscal XML to a processing server")
# Lines without leading spaces; an empty line separates paragraphs. CPack
# indents them for the control file.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Vortanexa walks a folder tree, keeps the Brazilian electronic fiscal
documents (NF-e, CT-e, CF-e, NFS-e and their events) among its XML files,
packs them into ZIP archives and uploads them to a processing server,
showing live counters. An interrupted upload can be continued later.

One program with two faces: without arguments it opens a window over
WebKitGTK; with a command (upload, status, clear) it runs in the terminal.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
