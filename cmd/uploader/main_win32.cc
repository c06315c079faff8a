// The Windows entry. One program with two faces, built twice from this file:
//
//   vortanexa-uploader.exe  (GUI subsystem, VX_CONSOLE_FACE 0): what the
//       Start menu and a double click run. Without a command it opens the
//       window; no console appears.
//   vortanexa-uploader.com  (console subsystem, VX_CONSOLE_FACE 1): what
//       cmd.exe and PowerShell run for `vortanexa-uploader ...`, since both
//       try .COM before .EXE. The shell waits for it, sees its progress on
//       the console and gets its exit status. Without a command it opens the
//       window as well.
//
// Given a command, the .exe attaches to its parent's console when it has
// one, so `vortanexa-uploader.exe status` still prints there; but a shell
// does not wait for a GUI program, so the .com is the face for consoles.
//
// Arguments arrive as UTF-16 (wmain) and are handed on as UTF-8; the console
// shows UTF-8, and the standard streams carry exactly the bytes the Linux
// program writes (no CR added to a line end), so --json output is the same
// on both. Before the window opens, the WebView2 runtime check runs
// (platform/shell/webview_runtime.h).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/heap.h"
#include "cmd/uploader/cli.h"
#include "cmd/uploader/server_setting.h"
#include "cmd/uploader/window.h"
#include "platform/os/process.h"
#include "platform/os/text_win32.h"
#include "platform/shell/webview_runtime.h"
#include "state/state_paths.h"

#ifndef VX_CONSOLE_FACE
#error "VX_CONSOLE_FACE must be 0 (the .exe) or 1 (the .com)"
#endif

namespace {

// The installer runs the runtime check alone (ask, install) with this.
constexpr const char* kSetupWebViewFlag = "--setup-webview2";
// The installer saves the server's address it was given (/SERVER=, or its
// page) with this: checked as every address is, into the config.json the
// program reads (beside the state file). Exit 0 when saved; else 1 with the
// reason on stderr.
constexpr const char* kSetServerFlag = "--set-server";

void ReportError(const std::string& message) {
  if (VX_CONSOLE_FACE) {
    std::fprintf(stderr, "vortanexa-uploader: %s\n", message.c_str());
  } else {
    MessageBoxW(nullptr, vx::Widen(message).c_str(), vx::Widen(vx::kWindowTitle).c_str(),
                MB_OK | MB_ICONERROR);
  }
}

// The GUI face given a command: use the console of the shell that started
// it, for the standard streams that did not come redirected.
void AttachParentConsole() {
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  struct Stream {
    DWORD which;
    const wchar_t* device;
    const wchar_t* mode;
    FILE* file;
  };
  const Stream streams[] = {{STD_INPUT_HANDLE, L"CONIN$", L"r", stdin},
                            {STD_OUTPUT_HANDLE, L"CONOUT$", L"w", stdout},
                            {STD_ERROR_HANDLE, L"CONOUT$", L"w", stderr}};
  for (const Stream& s : streams) {
    HANDLE h = GetStdHandle(s.which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN) continue;
    if (_wfreopen(s.device, s.mode, s.file)) {
      SetStdHandle(s.which, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(s.file))));
    }
  }
}

int OpenWindow() {
  auto runtime = vx::NewRuntimeSystem(vx::kWindowTitle);
  // Every failure was shown to the user already.
  if (!vx::EnsureWebViewRuntime(*runtime)) return 1;
  runtime.reset();
  vx::RunAppWindow(false, ReportError);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Before anything holds a secret.
  vx::IgnoreError(vx::DisableCoreDumps(), "a failure leaves the system's defaults");
  vx::ConfigureHeap();
  std::vector<std::string> args;
  args.reserve(argc);
  for (int i = 0; i < argc; ++i) args.push_back(vx::Narrow(argv[i]));

  if (argc == 2 && args[1] == kSetupWebViewFlag) {
    auto runtime = vx::NewRuntimeSystem(vx::kWindowTitle);
    return vx::EnsureWebViewRuntime(*runtime) ? 0 : 1;
  }
  if (argc == 1) return OpenWindow();

  if (!VX_CONSOLE_FACE) AttachParentConsole();
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  if (argc == 3 && args[1] == kSetServerFlag) {
    const std::string config = vx::ConfigPathBeside(vx::DefaultStatePath());
    vx::Result<std::string> saved = vx::SaveServer(args[2], config, vx::ProcessEnv);
    if (!saved) {
      ReportError(saved.error().message());
      return 1;
    }
    std::printf("servidor %s salvo em %s\n", saved->c_str(), config.c_str());
    return 0;
  }
  std::vector<char*> ptrs;
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  return vx::RunCommandLine(argc, ptrs.data());
}
