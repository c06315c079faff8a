// A stand-in for a WebView2 runtime's client, EmbeddedBrowserWebView.dll,
// for the loader's tests under wine, where no WebView2 runtime exists. The
// tests place copies of it where a runtime would be (a registered
// EdgeUpdate folder, a Fixed Version folder) and check which copy the
// program called, and how. Its version resource (fake_webview2_runtime.rc)
// gives a Fixed Version folder its version.
//
// It exports the client's entry point,
//   CreateWebViewEnvironmentWithOptionsInternal(checkRunningInstance,
//       runtimeType, userDataFolder, environmentOptions, completedHandler),
// which appends what it was given to webview2-calls.txt beside the DLL
// (UTF-8, one "key=value" line each, then "end"), then, by
// VX_FAKE_WEBVIEW2_COMPLETE:
//   unset   keeps the handler and never calls it, so the window stays up
//           without a page, as it is while a real runtime starts;
//   "fail"  calls the handler with HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)
//           and no environment, as a runtime that cannot start does;
//   "hr"    returns E_ACCESSDENIED without calling the handler.
#include <windows.h>
// After windows.h:
#include <objbase.h>

#include <cwchar>
#include <string>

#include "WebView2.h"

namespace {

std::string Utf8(const wchar_t* text) {
  if (!text) return "(null)";
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n) - 1);
  return out;
}

// This DLL's own path.
std::wstring ModulePath() {
  HMODULE self = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ModulePath), &self);
  wchar_t path[MAX_PATH * 2] = {};
  GetModuleFileNameW(self, path, MAX_PATH * 2);
  return path;
}

void Record(const std::string& text) {
  std::wstring path = ModulePath();
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"webview2-calls.txt";
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

std::wstring Mode() {
  wchar_t buf[16] = {};
  DWORD n = GetEnvironmentVariableW(L"VX_FAKE_WEBVIEW2_COMPLETE", buf, 16);
  return n > 0 && n < 16 ? buf : L"";
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(
        bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* options,
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  Record("module=" + Utf8(ModulePath().c_str()) + "\ncheck_running_instance=" +
         (checkRunningInstance ? "1" : "0") + "\nruntime_type=" + std::to_string(runtimeType) +
         "\nuser_data_folder=" + Utf8(userDataFolder) + "\noptions=" +
         (options ? "given" : "none") + "\nhandler=" + (handler ? "given" : "none") + "\nend\n");
  if (!handler) return E_POINTER;
  std::wstring mode = Mode();
  if (mode == L"hr") return E_ACCESSDENIED;
  if (mode == L"fail") return handler->Invoke(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), nullptr);
  handler->AddRef();  // kept for good, never invoked
  return S_OK;
}
