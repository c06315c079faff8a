// Microsoft's WebView2 loader, loaded at run time from the executable's own
// folder (never from the search path), shared by the runtime check and the
// window. Included only by *_win32.cc files.
//
// Thread contract: any thread; the module stays loaded for the life of the
// process.
#ifndef VORTANEXA_PLATFORM_WEBVIEW_LOADER_WIN32_H_
#define VORTANEXA_PLATFORM_WEBVIEW_LOADER_WIN32_H_

#include <windows.h>

#include <string>

namespace vx {

// The folder of the running executable, without a trailing separator.
std::wstring ExecutableFolder();

// WebView2Loader.dll from ExecutableFolder(), or null when it is missing or
// cannot be loaded.
HMODULE LoadWebViewLoader();

// The loader's exports the program uses, as their C signatures. The
// environment options and completion handler are COM interfaces of
// WebView2.h; they are passed through as opaque pointers here.
using GetAvailableBrowserVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder,
                                                             LPWSTR* versionInfo);
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder,
                                                    PCWSTR userDataFolder, void* options,
                                                    void* completedHandler);
inline constexpr const char* kGetAvailableBrowserVersion =
    "GetAvailableCoreWebView2BrowserVersionString";
inline constexpr const char* kCreateEnvironment = "CreateCoreWebView2EnvironmentWithOptions";

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_WEBVIEW_LOADER_WIN32_H_
