// The Windows half of the program's own WebView2 loader (webview_loader.h):
// finds the runtime candidates on this system, loads the chosen runtime's
// client DLL by its full path and creates the WebView2 environment through
// the client's entry point. Shared by the runtime check and the window.
// Included only by *_win32.cc files; WebView2.h is not needed here (the
// completion handler passes through as IUnknown).
//
// Thread contract: FindWebViewRuntime from any thread;
// CreateWebViewEnvironment on the window's UI thread (a single-threaded
// apartment), where the handler is later called. A loaded client stays
// loaded for the life of the process.
//
// Errors: CreateWebViewEnvironment fails when no runtime can be used, when
// the client cannot be loaded or lacks the entry point, and with the entry
// point's own failure.
#ifndef VORTANEXA_PLATFORM_SHELL_WEBVIEW_LOADER_WIN32_H_
#define VORTANEXA_PLATFORM_SHELL_WEBVIEW_LOADER_WIN32_H_

#include <windows.h>
// After windows.h:
#include <unknwn.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/shell/webview_loader.h"

namespace vx {

// The folder of the running executable, without a trailing separator.
std::wstring ExecutableFolder();

// The architecture folder of this process's client: "x64", "x86" or "arm64".
const char* RuntimeClientArch();

// The candidates on this system, in no particular order: the folder of
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (a relative one taken from the current
// folder) and kFixedRuntimeFolder beside the
// executable (versions from their client's version resource), and the
// EdgeUpdate registrations under HKEY_LOCAL_MACHINE (32-bit view) and
// HKEY_CURRENT_USER (versions from their folder's name). Each tells whether
// its client exists.
std::vector<RuntimeCandidate> FindRuntimeCandidates();

// ChooseRuntime over FindRuntimeCandidates().
RuntimeChoice FindWebViewRuntime();

// Creates the environment with the runtime FindWebViewRuntime chooses, its
// profile in `userDataFolder`. `completedHandler` is an
// ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler; on success
// the runtime calls it later with the environment or its failure.
Status CreateWebViewEnvironment(const std::wstring& userDataFolder, IUnknown* completedHandler);

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_SHELL_WEBVIEW_LOADER_WIN32_H_
