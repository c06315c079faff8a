# Microsoft's WebView2 SDK header, which the Windows window is compiled
# against: third_party/webview2/WebView2.h, kept in the repository with its
# licence and version (third_party/webview2/README.md). Sets VX_WEBVIEW2_DIR
# and VX_WEBVIEW2_VERSION. Without the header the Windows build stops here:
# a program without its window is never built by accident.
# (Build trees configured before the header moved here cached a folder
# outside the checkout; that entry is dropped.)
unset(VX_WEBVIEW2_DIR CACHE)
set(VX_WEBVIEW2_DIR ${PROJECT_SOURCE_DIR}/third_party/webview2)
foreach(f WebView2.h LICENSE.txt VERSION)
  if(NOT EXISTS ${VX_WEBVIEW2_DIR}/${f})
    message(FATAL_ERROR "${VX_WEBVIEW2_DIR}/${f} not found: the Windows window cannot be "
      "built. It belongs to the repository (Microsoft's Microsoft.Web.WebView2 package, "
      "build/native/include/WebView2.h, the package's LICENSE.txt and its VERSION; see "
      "third_party/webview2/README.md): restore it from git.")
  endif()
endforeach()
file(STRINGS ${VX_WEBVIEW2_DIR}/VERSION VX_WEBVIEW2_VERSION LIMIT_COUNT 1)
