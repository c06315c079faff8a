// The program's own WebView2 loader: which Microsoft Edge WebView2 runtime
// the window uses, decided without any library of Microsoft's. These are the
// loader's portable decisions (versions, the choice among the runtimes
// found, the paths it builds), tested on Linux; webview_loader_win32.h
// finds the candidates on the system, loads the chosen runtime's client and
// creates the environment through it.
//
// A runtime is a folder holding `EBWebView\<arch>\EmbeddedBrowserWebView.dll`
// (its "client"), which exports kRuntimeEntryPoint. The candidates, in the
// order in which they are preferred:
//   1. the folder that WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names, a Fixed
//      Version runtime, as Microsoft's loader honours that variable;
//   2. a Fixed Version runtime in kFixedRuntimeFolder beside the program,
//      for offline installs;
//   3. the Evergreen runtime that EdgeUpdate registered, per machine or per
//      user (its stable channel): the newest of them.
// A candidate is used only when its client exists and its version is known
// and at least kMinWebViewRuntime; any other is passed over, so a stale
// variable or an old folder beside the program never hides an installed
// runtime that works.
//
// Thread contract: pure functions over their arguments, safe from any
// thread. Errors: none; what cannot be used is passed over, and the choice
// says what it found instead.
#ifndef VORTANEXA_PLATFORM_SHELL_WEBVIEW_LOADER_H_
#define VORTANEXA_PLATFORM_SHELL_WEBVIEW_LOADER_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vx {

// The oldest runtime the window accepts. Its interfaces need 92.0.902.49
// (ICoreWebView2Settings3, asked for and optional); build 1150 (Edge 99) is
// the oldest runtime whose entry point is known to be used this way,
// without Microsoft's loader.
inline constexpr std::string_view kMinWebViewRuntime = "99.0.1150.38";

// What the loader looks for.
inline constexpr std::string_view kBrowserFolderVariable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
inline constexpr std::string_view kFixedRuntimeFolder = "WebView2Runtime";
inline constexpr std::string_view kRuntimeClientName = "EmbeddedBrowserWebView.dll";
inline constexpr const char* kRuntimeEntryPoint = "CreateWebViewEnvironmentWithOptionsInternal";
// EdgeUpdate's registration of the runtime's stable channel, under
// HKEY_LOCAL_MACHINE (32-bit view) and HKEY_CURRENT_USER: the string value
// kEdgeUpdateFolderValue holds the runtime's folder, whose last component
// is its version.
inline constexpr std::string_view kEdgeUpdateClientState =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::string_view kEdgeUpdateFolderValue = "EBWebView";

// Compares two dotted version texts ("120.0.2210.91") number by number, a
// missing part counting as 0: negative, zero or positive as `a` is older,
// the same or newer. Empty when either is not digits separated by dots.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

// Where a candidate was found, in the order of preference above.
enum class RuntimeSource {
  kVariable,       // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
  kBesideProgram,  // kFixedRuntimeFolder beside the executable
  kMachine,        // EdgeUpdate, HKEY_LOCAL_MACHINE
  kUser,           // EdgeUpdate, HKEY_CURRENT_USER
};

// What the entry point's runtime-type argument says of a source: 0 for an
// installed (Evergreen) runtime, 1 for a Fixed Version folder.
int RuntimeTypeOf(RuntimeSource source);

struct RuntimeCandidate {
  RuntimeSource source = RuntimeSource::kMachine;
  std::string folder;      // the runtime's folder, a Windows path
  std::string version;     // its version; empty when it could not be read
  bool hasClient = false;  // its client DLL exists
};

struct RuntimeChoice {
  // The runtime to load; empty when none can be used.
  std::optional<RuntimeCandidate> runtime;
  // Without one: the newest version found below the minimum (a runtime
  // that updating would make usable); empty when there was none.
  std::string newestTooOld;
};

// Chooses among `candidates` (in any order) as described above. Among the
// registrations the newest wins; of two of the same version, the one listed
// first.
RuntimeChoice ChooseRuntime(std::span<const RuntimeCandidate> candidates,
                            std::string_view minimum = kMinWebViewRuntime);

// The version a registered runtime folder ends in
// ("C:\...\EdgeWebView\Application\120.0.2210.91", trailing separators
// ignored); empty when its last component is not a version.
std::string VersionOfRegisteredFolder(std::string_view folder);

// `folder` and `name` joined by one backslash (none added after a
// separator, nothing added to an empty folder).
std::string JoinWindowsPath(std::string_view folder, std::string_view name);

// The client DLL of the runtime in `folder` for a process of `arch` ("x64",
// "x86" or "arm64"): folder\EBWebView\arch\EmbeddedBrowserWebView.dll.
std::string RuntimeClientPath(std::string_view folder, std::string_view arch);

// Where the window's WebView2 profile lives: LOCALAPPDATA\Vortanexa\WebView2.
std::string WebViewUserDataFolder(std::string_view localAppData);

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_SHELL_WEBVIEW_LOADER_H_
