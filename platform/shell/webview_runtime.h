// The WebView2 runtime check at start, on Windows: whether the window can be
// shown, and what to do when it cannot. The window needs a Microsoft Edge
// WebView2 runtime of at least kMinWebViewRuntime, as the program's own
// loader finds it (webview_loader.h). When the runtime is missing or too
// old, the user is asked whether to install it; on yes Microsoft's Evergreen
// bootstrapper runs silently: the one shipped beside the executable, else one
// downloaded from Microsoft's link, in either case only once its Authenticode
// signature has been verified and its signer is Microsoft. Then the check
// runs again.
//
// The decisions live here, portable and tested on Linux; everything that
// touches the system (the runtime's search, message boxes, the download,
// WinVerifyTrust, starting the bootstrapper) sits behind RuntimeSystem, whose
// Windows implementation is webview_runtime_win32.cc.
//
// Thread contract: EnsureWebViewRuntime runs on the thread that will become
// the UI thread, before the window exists; it blocks while the user answers
// and while the bootstrapper runs. The pure functions may be called from any
// thread.
#ifndef VORTANEXA_PLATFORM_SHELL_WEBVIEW_RUNTIME_H_
#define VORTANEXA_PLATFORM_SHELL_WEBVIEW_RUNTIME_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/shell/webview_loader.h"

namespace vx {

// The Evergreen bootstrapper: its name beside the executable, Microsoft's
// permanent link to it, and the signer its signature must name.
inline constexpr std::string_view kBootstrapperName = "MicrosoftEdgeWebview2Setup.exe";
inline constexpr std::string_view kBootstrapperURL =
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
inline constexpr std::string_view kBootstrapperSigner = "Microsoft Corporation";

// What the system says about the runtime.
struct RuntimeProbe {
  // The version of the runtime the window would use (ChooseRuntime), or,
  // when none can be used, of the newest one found that is too old; empty
  // when no runtime was found.
  std::string version;
};

enum class RuntimeState {
  kReady,    // a runtime that is new enough
  kMissing,  // no runtime
  kTooOld,   // a runtime older than kMinWebViewRuntime (or of unreadable version)
};

RuntimeState JudgeRuntime(const RuntimeProbe& probe);

// What the check needs of the system. Every call is made on the calling
// thread of EnsureWebViewRuntime.
class RuntimeSystem {
 public:
  virtual ~RuntimeSystem() = default;
  virtual RuntimeProbe Probe() = 0;
  // Asks a yes-or-no question; true for yes.
  virtual bool Ask(const std::string& question) = 0;
  // Tells the user why the program cannot go on.
  virtual void Tell(const std::string& message) = 0;
  // The path of the bootstrapper shipped beside the executable, or empty
  // text when there is none.
  virtual std::string ShippedBootstrapper() = 0;
  // Downloads the bootstrapper from kBootstrapperURL into a fresh file; its
  // path.
  virtual Result<std::string> DownloadBootstrapper() = 0;
  // Verifies the file's Authenticode signature (chain to a trusted root);
  // the signer's name once it is valid.
  virtual Result<std::string> VerifiedSigner(const std::string& path) = 0;
  // Runs the bootstrapper silently and waits for it; its exit code.
  virtual Result<long> RunSilently(const std::string& path) = 0;
};

// Makes sure the window can be shown: OK at once when the runtime is ready;
// otherwise asks, installs and checks again as described above. Every
// failure has been told to the user (RuntimeSystem::Tell) before it is
// returned; the program then ends with a failure status.
Status EnsureWebViewRuntime(RuntimeSystem& system);

// The Windows RuntimeSystem: message boxes titled `caption`, owned by no
// window. Defined by the Windows build only.
std::unique_ptr<RuntimeSystem> NewRuntimeSystem(std::string caption);

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_SHELL_WEBVIEW_RUNTIME_H_
