// The Windows half of the WebView2 loader: the environment variable, the
// folder beside the executable, EdgeUpdate's registry values, the client's
// version resource, and the client's entry point. The choice among the
// candidates is made in webview_loader.cc.
#include "platform/shell/webview_loader_win32.h"

#include <windows.h>
// After windows.h:
#include <winver.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/os/env.h"
#include "platform/os/path.h"
#include "platform/os/text_win32.h"

namespace vx {
namespace {

// The client's entry point, as its C signature. The options and the
// completion handler are COM interfaces of WebView2.h, passed through.
using CreateEnvironmentInternalFn = HRESULT(STDMETHODCALLTYPE*)(bool checkRunningInstance,
                                                                int runtimeType,
                                                                PCWSTR userDataFolder,
                                                                IUnknown* environmentOptions,
                                                                IUnknown* completedHandler);

bool IsFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The fixed file version of the file's version resource ("120.0.2210.91");
// empty when it has none.
std::string FileVersion(const std::wstring& path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return {};
  std::string data(size, '\0');
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return {};
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || !fixed ||
      len < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != VS_FFI_SIGNATURE) {
    return {};
  }
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
         std::to_string(LOWORD(fixed->dwFileVersionLS));
}

// A Fixed Version folder: its version is its client's.
RuntimeCandidate FixedFolder(RuntimeSource source, std::string folder) {
  RuntimeCandidate c;
  c.source = source;
  c.folder = std::move(folder);
  std::wstring client = Widen(RuntimeClientPath(c.folder, RuntimeClientArch()));
  c.hasClient = IsFile(client);
  if (c.hasClient) c.version = FileVersion(client);
  return c;
}

// The string value `name` of the open key (REG_SZ, or REG_EXPAND_SZ with
// its environment references expanded); empty when it is missing or not
// text.
std::optional<std::wstring> StringValue(HKEY key, const wchar_t* name) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD bytes = 0;
    LONG rc = RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
    if (rc != ERROR_SUCCESS || bytes == 0) return std::nullopt;
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    rc = RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
    if (rc == ERROR_MORE_DATA) continue;  // it grew meanwhile
    if (rc != ERROR_SUCCESS) return std::nullopt;
    value.resize(wcsnlen(value.c_str(), value.size()));
    return value;
  }
  return std::nullopt;
}

// EdgeUpdate's registration under `root`, if there is one.
std::optional<RuntimeCandidate> Registration(HKEY root, RuntimeSource source) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, Widen(kEdgeUpdateClientState).c_str(), 0,
                    KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::wstring> folder = StringValue(key, Widen(kEdgeUpdateFolderValue).c_str());
  RegCloseKey(key);
  if (!folder || folder->empty()) return std::nullopt;
  RuntimeCandidate c;
  c.source = source;
  c.folder = Narrow(*folder);
  c.version = VersionOfRegisteredFolder(c.folder);
  c.hasClient = IsFile(Widen(RuntimeClientPath(c.folder, RuntimeClientArch())));
  return c;
}

}  // namespace

std::wstring ExecutableFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L".";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

const char* RuntimeClientArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#else
#error "no WebView2 runtime client for this processor"
#endif
}

std::vector<RuntimeCandidate> FindRuntimeCandidates() {
  std::vector<RuntimeCandidate> found;
  std::optional<std::string> variable = GetEnv(std::string(kBrowserFolderVariable).c_str());
  if (variable && !variable->empty()) {
    // The client is loaded by its full path: a relative folder is taken
    // from the current one.
    Result<std::string> folder = AbsolutePath(*variable);
    found.push_back(FixedFolder(RuntimeSource::kVariable, folder ? *folder : *variable));
  }
  found.push_back(FixedFolder(RuntimeSource::kBesideProgram,
                              JoinWindowsPath(Narrow(ExecutableFolder()), kFixedRuntimeFolder)));
  const std::pair<HKEY, RuntimeSource> roots[] = {{HKEY_LOCAL_MACHINE, RuntimeSource::kMachine},
                                                  {HKEY_CURRENT_USER, RuntimeSource::kUser}};
  for (const auto& [root, source] : roots) {
    if (auto c = Registration(root, source)) found.push_back(std::move(*c));
  }
  return found;
}

RuntimeChoice FindWebViewRuntime() { return ChooseRuntime(FindRuntimeCandidates()); }

Status CreateWebViewEnvironment(const std::wstring& userDataFolder, IUnknown* completedHandler) {
  RuntimeChoice choice = FindWebViewRuntime();
  if (!choice.runtime) {
    return Fail(Error::New("nenhum microsoft edge webview2 utilizavel foi encontrado"));
  }
  const std::string client = RuntimeClientPath(choice.runtime->folder, RuntimeClientArch());
  // By its full path only; what it needs in turn comes from its own folder
  // and System32, never from the search path.
  HMODULE module = LoadLibraryExW(Widen(client).c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) {
    return Fail(Error::Wrap("nao foi possivel carregar o webview2 de " + client + ": %w",
                            LastSystemError()));
  }
  FARPROC entry = GetProcAddress(module, kRuntimeEntryPoint);
  if (!entry) {
    return Fail(
        Error::New("o webview2 de " + client + " nao oferece " + std::string(kRuntimeEntryPoint)));
  }
  auto create = reinterpret_cast<CreateEnvironmentInternalFn>(reinterpret_cast<void (*)()>(entry));
  HRESULT hr = create(true, RuntimeTypeOf(choice.runtime->source), userDataFolder.c_str(), nullptr,
                      completedHandler);
  if (FAILED(hr)) {
    return Fail(Error::Wrap("nao foi possivel iniciar o webview2: %w",
                            SystemError(static_cast<DWORD>(hr))));
  }
  return {};
}

}  // namespace vx
