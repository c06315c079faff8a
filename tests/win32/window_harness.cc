// vx-window-harness: the Windows window's test driver, run under wine by
// window_test.py and installer_test.py. It works the way a user's eye and
// hand would: it finds top-level windows by their title, reads them and
// presses their buttons.
//
//   shell [--wait-stdin]     opens the real shell (platform/shell/webview_win32.cc)
//                            with the product's window settings and calls
//                            SelectFolder from a task of its own; another
//                            task finds the dialog by its title, checks its
//                            owner, prints "dialog-open", (waits for a line on
//                            stdin,) and cancels it. Prints the result and
//                            closes the window; exit 0 when the dialog was
//                            found and the result was empty text.
//   find CLASS TITLE         waits (20 s) for a top-level window of that class
//                            ("-" for any) and title; prints its client size,
//                            whether it is centred on its monitor's work area
//                            and the texts of its static controls.
//   press CLASS TITLE BUTTON finds it as above, presses yes, no, ok or cancel
//                            (or sends close), and waits until it is gone.
//   version PATH             prints the version resource of PATH.
//   shortcut PATH            prints the target of the shortcut PATH.
//   /silent /install         stands in for the WebView2 bootstrapper: writes
//                            "bootstrapper-ran" beside itself and exits 0.
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <shobjidl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "cmd/uploader/app.h"
#include "cmd/uploader/window.h"
#include "platform/os/text_win32.h"
#include "platform/shell/webview.h"

namespace {

using std::chrono::steady_clock;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

HWND WaitForWindow(const std::wstring& cls, const std::wstring& title, int seconds) {
  auto deadline = steady_clock::now() + std::chrono::seconds(seconds);
  while (steady_clock::now() < deadline) {
    HWND h = FindWindowW(cls == L"-" ? nullptr : cls.c_str(), title.c_str());
    if (h && IsWindowVisible(h)) return h;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

std::string WindowText(HWND h) {
  wchar_t buf[2048] = {};
  GetWindowTextW(h, buf, 2048);
  return vx::Narrow(buf);
}

BOOL CALLBACK PrintStatic(HWND child, LPARAM) {
  wchar_t cls[64] = {};
  GetClassNameW(child, cls, 64);
  if (lstrcmpiW(cls, L"Static") == 0) {
    std::string text = WindowText(child);
    if (!text.empty()) {
      for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
      }
      Say("text=" + text);
    }
  }
  return TRUE;
}

int Find(const std::wstring& cls, const std::wstring& title) {
  HWND h = WaitForWindow(cls, title, 20);
  if (!h) {
    Say("not-found");
    return 1;
  }
  RECT client, win;
  GetClientRect(h, &client);
  GetWindowRect(h, &win);
  Say("found");
  Say("title=" + WindowText(h));
  Say("client=" + std::to_string(client.right - client.left) + "x" +
      std::to_string(client.bottom - client.top));
  MONITORINFO mi = {};
  mi.cbSize = sizeof(mi);
  GetMonitorInfoW(MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST), &mi);
  int dx = (win.left + win.right) - (mi.rcWork.left + mi.rcWork.right);
  int dy = (win.top + win.bottom) - (mi.rcWork.top + mi.rcWork.bottom);
  Say(std::string("centred=") + (std::abs(dx) <= 2 && std::abs(dy) <= 2 ? "yes" : "no"));
  EnumChildWindows(h, PrintStatic, 0);
  return 0;
}

int Press(const std::wstring& cls, const std::wstring& title, const std::string& button) {
  HWND h = WaitForWindow(cls, title, 20);
  if (!h) {
    Say("not-found");
    return 1;
  }
  if (button == "close") {
    PostMessageW(h, WM_CLOSE, 0, 0);
  } else {
    int id = button == "yes" ? IDYES : button == "no" ? IDNO : button == "ok" ? IDOK : IDCANCEL;
    PostMessageW(h, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
  }
  auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (IsWindow(h) && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Say(IsWindow(h) ? "still-open" : "closed");
  return IsWindow(h) ? 1 : 0;
}

int Version(const std::wstring& path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) {
    Say("no-version-resource");
    return 1;
  }
  std::string data(size, '\0');
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return 1;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed) {
    Say("file-version=" + std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
        std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
        std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
        std::to_string(LOWORD(fixed->dwFileVersionLS)));
  }
  for (const wchar_t* key : {L"ProductVersion", L"ProductName", L"CompanyName"}) {
    std::wstring query = std::wstring(L"\\StringFileInfo\\000004b0\\") + key;
    wchar_t* value = nullptr;
    if (VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &len) &&
        value) {
      Say(vx::Narrow(key) + "=" + vx::Narrow(value));
    }
  }
  return 0;
}

int Shortcut(const std::wstring& path) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return 1;
  }
  IPersistFile* file = nullptr;
  int rc = 1;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    wchar_t target[MAX_PATH] = {};
    if (SUCCEEDED(file->Load(path.c_str(), STGM_READ)) &&
        SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, 0))) {
      Say("target=" + vx::Narrow(target));
      rc = 0;
    }
    file->Release();
  }
  link->Release();
  return rc;
}

int Shell(bool waitStdin) {
  vx::ShellOptions options;
  options.window = {vx::kWindowTitle, vx::kWindowWidth, vx::kWindowHeight, true, true};
  options.files = vx::FrontendFiles();
  static std::atomic<bool> ok{false};
  options.startup = [waitStdin](vx::WebViewShell& shell) {
    // The startup hook must not wait for the UI thread: the checks run on
    // tasks of their own.
    std::thread([waitStdin] {
      HWND dialog = WaitForWindow(L"-", vx::Widen(vx::kFolderDialogTitle), 20);
      if (!dialog) {
        Say("dialog-not-found");
        return;
      }
      HWND window = FindWindowW(nullptr, vx::Widen(vx::kWindowTitle).c_str());
      Say(std::string("owner=") + (GetWindow(dialog, GW_OWNER) == window ? "window" : "other"));
      Say("dialog-open title=" + WindowText(dialog));
      if (waitStdin) {
        std::string line;
        std::getline(std::cin, line);
      }
      PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }).detach();
    std::thread([&shell] {
      auto folder = shell.SelectFolder(vx::kFolderDialogTitle);
      if (folder) {
        Say("folder-result=\"" + *folder + "\"");
        ok = folder->empty();
      } else {
        Say("folder-error=" + folder.error().message());
      }
      PostMessageW(FindWindowW(nullptr, vx::Widen(vx::kWindowTitle).c_str()), WM_CLOSE, 0, 0);
    }).detach();
  };
  auto shell = vx::NewWebViewShell(std::move(options));
  if (!shell) {
    Say("shell-error=" + shell.error().message());
    return 1;
  }
  auto ran = (*shell)->Run();
  if (!ran) Say("run-error=" + ran.error().message());
  Say("closed");
  std::fflush(nullptr);
  std::_Exit(ok ? 0 : 1);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring cmd = argc > 1 ? argv[1] : L"";
  if (cmd == L"shell") return Shell(argc > 2 && std::wstring(argv[2]) == L"--wait-stdin");
  if (cmd == L"find" && argc == 4) return Find(argv[2], argv[3]);
  if (cmd == L"press" && argc == 5) return Press(argv[2], argv[3], vx::Narrow(argv[4]));
  if (cmd == L"version" && argc == 3) return Version(argv[2]);
  if (cmd == L"shortcut" && argc == 3) return Shortcut(argv[2]);
  if (cmd == L"/silent") {
    std::wstring marker = argv[0];
    marker = marker.substr(0, marker.find_last_of(L"\\/") + 1) + L"bootstrapper-ran";
    HANDLE h = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return 0;
  }
  Say("usage: vx-window-harness shell|find|press|version|shortcut ...");
  return 64;
}
