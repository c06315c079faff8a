# Microsoft's WebView2 SDK header, which the Windows window needs. It is
# looked for in VX_WEBVIEW2_DIR, by default ../shared/third_party/webview2
# beside the checkout (or beside the checkout a clone was made from). When
# it is missing the window is left out: the build says how to get the header
# and goes on with the command line alone. Sets VX_WEBVIEW2_FOUND.
set(vx_webview2_default "${PROJECT_SOURCE_DIR}/../shared/third_party/webview2")
if(NOT EXISTS "${vx_webview2_default}/WebView2.h")
  execute_process(
    COMMAND git -C "${PROJECT_SOURCE_DIR}" config --get remote.origin.url
    OUTPUT_VARIABLE vx_origin OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(vx_origin AND EXISTS "${vx_origin}/../shared/third_party/webview2/WebView2.h")
    get_filename_component(vx_webview2_default "${vx_origin}/../shared/third_party/webview2"
      ABSOLUTE)
  endif()
endif()
set(VX_WEBVIEW2_DIR "${vx_webview2_default}" CACHE PATH
  "Folder holding Microsoft's WebView2.h (Microsoft.Web.WebView2 package, build/native/include)")

if(EXISTS "${VX_WEBVIEW2_DIR}/WebView2.h")
  set(VX_WEBVIEW2_FOUND ON)
else()
  set(VX_WEBVIEW2_FOUND OFF)
  message(STATUS "WebView2.h not found in '${VX_WEBVIEW2_DIR}': the Windows window is skipped, "
    "vortanexa-uploader is built with its command line only. To build the window, take "
    "build/native/include/WebView2.h from Microsoft's Microsoft.Web.WebView2 NuGet package "
    "and configure with -DVX_WEBVIEW2_DIR=<its folder>.")
endif()
