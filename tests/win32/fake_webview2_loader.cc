// A stand-in for Microsoft's WebView2Loader.dll, for the window tests under
// wine, where no WebView2 runtime exists. It exports the two functions the
// program loads:
//   GetAvailableCoreWebView2BrowserVersionString  reports the runtime version
//       in VX_FAKE_WEBVIEW2_VERSION (default 120.0.2210.91), or none when
//       that is "none";
//   CreateCoreWebView2EnvironmentWithOptions  accepts the request and never
//       completes it, so the window stays up without a page, as it is while
//       a real runtime starts.
#include <windows.h>
// After windows.h:
#include <objbase.h>

#include <cstring>
#include <cwchar>

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  if (!version) return E_POINTER;
  *version = nullptr;
  wchar_t buf[64] = {};
  DWORD n = GetEnvironmentVariableW(L"VX_FAKE_WEBVIEW2_VERSION", buf, 64);
  const wchar_t* v = (n > 0 && n < 64) ? buf : L"120.0.2210.91";
  if (std::wcscmp(v, L"none") == 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  size_t bytes = (std::wcslen(v) + 1) * sizeof(wchar_t);
  *version = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*version) return E_OUTOFMEMORY;
  std::memcpy(*version, v, bytes);
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, IUnknown*, IUnknown* handler) {
  if (!handler) return E_POINTER;
  handler->AddRef();  // kept for good, never invoked
  return S_OK;
}
