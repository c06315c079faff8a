// The Windows half of the WebView2 runtime check: the runtime that the
// program's own loader finds (webview_loader_win32.h), message boxes, the
// download through HttpClient, WinVerifyTrust, and starting the
// bootstrapper. The decisions are made in webview_runtime.cc.
#include <windows.h>
// After windows.h:
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <chrono>
#include <string>
#include <utility>

#include "platform/http/http_client.h"
#include "platform/os/env.h"
#include "platform/os/file.h"
#include "platform/os/random.h"
#include "platform/os/text_win32.h"
#include "platform/shell/webview_loader_win32.h"
#include "platform/shell/webview_runtime.h"

namespace vx {
namespace {

// Messages go to owner-less message boxes titled caption_. The only state that changes is
// downloaded_, the path of a fetched bootstrapper, which the destructor deletes together with its
// folder.
class WindowsRuntimeSystem final : public RuntimeSystem {
 public:
  explicit WindowsRuntimeSystem(std::string caption) : caption_(Widen(caption)) {}
  // downloaded_ is set only by DownloadBootstrapper, so a bootstrapper shipped beside the
  // executable is never deleted. RemoveDirectoryW succeeds only on an empty folder, and its result
  // is ignored.
  ~WindowsRuntimeSystem() override {
    if (!downloaded_.empty()) {
      IgnoreError(RemoveFile(downloaded_),
                  "an installer left in the temporary folder is only clutter");
      RemoveDirectoryW(WidePath(DirName(downloaded_)).c_str());
    }
  }

  // With no usable runtime this reports newestTooOld, which JudgeRuntime reads as too old, or as
  // missing when it is empty.
  RuntimeProbe Probe() override {
    RuntimeChoice choice = FindWebViewRuntime();
    return {choice.runtime ? choice.runtime->version : choice.newestTooOld};
  }

  // Any answer other than IDYES, including a failed message box, counts as no.
  bool Ask(const std::string& question) override {
    return MessageBoxW(nullptr, Widen(question).c_str(), caption_.c_str(),
                       MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND) == IDYES;
  }

  void Tell(const std::string& message) override {
    MessageBoxW(nullptr, Widen(message).c_str(), caption_.c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  }

  std::string ShippedBootstrapper() override {
    std::wstring path = ExecutableFolder() + L"\\" + Widen(kBootstrapperName);
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return Narrow(path);
  }

  // The whole body is held in memory before anything is written. A body error or any status other
  // than 200 fails, even when some bytes arrived.
  Result<std::string> DownloadBootstrapper() override {
    auto req = NewHttpRequest("GET", std::string(kBootstrapperURL));
    if (!req) return Fail(req.error());
    HttpClient client(std::chrono::minutes(5));
    auto resp = client.Do(*req);
    if (!resp) return Fail(resp.error());
    if (resp->bodyError) return Fail(*resp->bodyError);
    if (resp->status != 200) {
      return Fail(Error::New("o servidor respondeu " + std::to_string(resp->status)));
    }
    // Sixteen random hex characters give each download a fresh folder under the temporary one.
    auto suffix = RandomHex(16);
    if (!suffix) return Fail(suffix.error());
    std::string folder = TempFolder() + "\\vortanexa-webview2-" + *suffix;
    if (Status st = MakeDirs(folder); !st) return Fail(st.error());
    std::string path = folder + "\\" + std::string(kBootstrapperName);
    // Recorded before the write, so the destructor cleans up even when writing fails.
    downloaded_ = path;
    if (Status st = WriteWholeFile(path, resp->body, File::kExclusive); !st) {
      return Fail(st.error());
    }
    return path;
  }

  Result<std::string> VerifiedSigner(const std::string& path) override {
    std::wstring wide = Widen(path);
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = wide.c_str();
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // WTD_STATEACTION_VERIFY keeps state in hWVTStateData so that the signer can be read
    // afterwards. That state has to be closed on every path, which is why the outcome is held in
    // `signer` instead of being returned early.
    LONG trust = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    // Until a name is read this holds the verification error. After a successful check it becomes
    // "unidentified signer".
    Result<std::string> signer = Fail(SystemError(static_cast<DWORD>(trust)));
    if (trust == ERROR_SUCCESS) {
      signer = Fail(Error::New("assinante nao identificado"));
      CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
      CRYPT_PROVIDER_SGNR* sgnr =
          provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
      CRYPT_PROVIDER_CERT* cert = sgnr ? WTHelperGetProvCertFromChain(sgnr, 0) : nullptr;
      if (cert && cert->pCert) {
        wchar_t name[256] = {};
        // Reads the organization (O) attribute of the first signer's leaf certificate. The count
        // includes the terminating null, so n > 1 means a non-empty name; longer names are cut to
        // the 256-character buffer.
        DWORD n = CertGetNameStringW(cert->pCert, CERT_NAME_ATTR_TYPE, 0,
                                     const_cast<char*>(szOID_ORGANIZATION_NAME), name, 256);
        if (n > 1) signer = Narrow(name);
      }
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return signer;
  }

  Result<long> RunSilently(const std::string& path) override {
    std::wstring exe = Widen(path);
    // The quoted path is repeated as the command line's first word, followed by the bootstrapper's
    // silent-install switches. CreateProcessW may write into this buffer, hence command.data().
    std::wstring command = L"\"" + exe + L"\" /silent /install";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
      return Fail(LastSystemError());
    }
    CloseHandle(pi.hThread);
    // The thread handle is not needed and is closed at once. The wait has no timeout, so the
    // caller blocks for as long as the installer runs.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    BOOL ok = GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    if (!ok) return Fail(LastSystemError());
    // The DWORD exit code becomes a long; EnsureWebViewRuntime masks it back to 32 bits when it
    // formats a failure.
    return static_cast<long>(code);
  }

 private:
  const std::wstring caption_;
  std::string downloaded_;
};

}  // namespace

std::unique_ptr<RuntimeSystem> NewRuntimeSystem(std::string caption) {
  return std::make_unique<WindowsRuntimeSystem>(std::move(caption));
}

}  // namespace vx
