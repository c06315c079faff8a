// The WebViewShell back end on Windows: one Win32 window hosting a Microsoft
// Edge WebView2 controller.
//
// The environment is created through the program's own loader
// (webview_loader_win32.h), with the runtime that it chooses; the runtime
// check of webview_runtime.h has made sure there is one. The page is served
// from the embedded files under https://app.localhost/ by a WebResourceRequested
// handler that answers every request: page files from memory, anything else
// with 403, so nothing remote loads; navigations elsewhere and new windows
// are refused. The bridge script is added with
// AddScriptToExecuteOnDocumentCreated before the first navigation; page
// messages arrive through WebMessageReceived. Every WebView2 call is made on
// the UI thread, the thread with the message loop; other threads hand work
// over with a registered window message, which keeps its order.
//
// COM handlers are a small template of this file's (no WRL), and interface
// ids come from the IID_ constants of WebView2.h.
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "WebView2.h"
#include "base/mutex.h"
#include "platform/os/text_win32.h"
#include "platform/shell/webview.h"
#include "platform/shell/webview_loader.h"
#include "platform/shell/webview_loader_win32.h"

namespace vx {
namespace {

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

constexpr wchar_t kWindowClass[] = L"VortanexaWindow";
constexpr char kOrigin[] = "https://app.localhost/";
constexpr char kChannelExpression[] = "window.chrome.webview";

// ---- COM helpers ----

// Owns one reference to a COM object.
template <typename T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { Reset(); }
  void Reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // Takes a new reference to `p`.
  void Set(T* p) {
    if (p) p->AddRef();
    Reset();
    p_ = p;
  }
  T** Out() {
    Reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Frees a string the WebView2 API allocated.
class CoText {
 public:
  CoText() = default;
  CoText(const CoText&) = delete;
  CoText& operator=(const CoText&) = delete;
  ~CoText() { CoTaskMemFree(p_); }
  LPWSTR* Out() { return &p_; }
  std::string Utf8() const { return p_ ? Narrow(p_) : std::string(); }

 private:
  LPWSTR p_ = nullptr;
};

// A COM handler (any of WebView2's *Handler interfaces, which have one
// Invoke) that calls a function. Nothing is thrown into the caller.
template <typename Interface, typename Invoke = decltype(&Interface::Invoke)>
class Handler;

template <typename Interface, typename Self, typename... Args>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Self::*)(Args...)> final : public Interface {
 public:
  using Fn = std::function<HRESULT(Args...)>;
  Handler(const IID& iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return fn_(args...);
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  const IID iid_;
  const Fn fn_;
  std::atomic<ULONG> refs_{1};
};

// A new handler, held for the length of the expression that creates it:
// the API that receives it takes references of its own.
template <typename Interface>
class Owned {
 public:
  explicit Owned(Interface* p) : p_(p) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { p_->Release(); }
  operator Interface*() const { return p_; }

 private:
  Interface* const p_;
};

template <typename Interface, typename Fn>
Owned<Interface> MakeHandler(const IID& iid, Fn fn) {
  return Owned<Interface>(new Handler<Interface>(iid, std::move(fn)));
}

Error HresultError(const std::string& what, HRESULT hr) {
  return Error::Wrap(what + ": %w", SystemError(static_cast<DWORD>(hr)));
}

// The page file that `uri` names, if it is one of ours: same origin, the
// path up to the query or fragment.
std::string_view PagePath(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return {};
  std::string_view path = uri.substr(sizeof(kOrigin) - 1);
  return path.substr(0, path.find_first_of("?#"));
}

bool IsPageURI(std::string_view uri) { return uri.starts_with(kOrigin); }

// Where WebView2 keeps its profile: %LOCALAPPDATA%\Vortanexa\WebView2.
Result<std::wstring> UserDataFolder() {
  PWSTR base = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &base);
  std::string local = SUCCEEDED(hr) && base ? Narrow(base) : std::string();
  CoTaskMemFree(base);
  if (local.empty()) {
    return Fail(HresultError("nao foi possivel encontrar a pasta de dados locais",
                             FAILED(hr) ? hr : E_FAIL));
  }
  return Widen(WebViewUserDataFolder(local));
}

// Where tasks for the UI thread go: a registered message to the window.
struct UiTarget {
  std::atomic<HWND> hwnd{nullptr};
  UINT message = RegisterWindowMessageW(L"VortanexaUiTask");
};

void PostToUi(const std::shared_ptr<UiTarget>& target, std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  HWND hwnd = target->hwnd.load();
  if (!hwnd || !PostMessageW(hwnd, target->message, 0, reinterpret_cast<LPARAM>(heap))) {
    delete heap;  // the window is gone; so is the page the task was for
  }
}

class Win32WebViewShell final : public WebViewShell {
 public:
  Win32WebViewShell(ShellOptions options, std::shared_ptr<UiTarget> target)
      : WebViewShell(std::move(options), kChannelExpression,
                     [target](std::function<void()> task) { PostToUi(target, std::move(task)); }),
        target_(std::move(target)),
        uiThread_(std::this_thread::get_id()) {
    for (const EmbeddedFile& f : this->options().files) files_.emplace(f.path, &f);
  }

  ~Win32WebViewShell() override {
    CloseBridge();
    if (controller_) controller_->Close();
    if (HWND hwnd = target_->hwnd.exchange(nullptr)) {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      DestroyWindow(hwnd);
    }
  }

  // UI thread: creates the window, hidden.
  Status Create() {
    const WindowSettings& w = options().window;
    DWORD style = WS_OVERLAPPEDWINDOW;
    if (!w.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    HWND hwnd = CreateWindowExW(0, kWindowClass, Widen(w.title).c_str(), style, CW_USEDEFAULT,
                                CW_USEDEFAULT, w.width, w.height, nullptr, nullptr,
                                GetModuleHandleW(nullptr), this);
    if (!hwnd) return Fail(Error::Wrap("nao foi possivel criar a janela: %w", LastSystemError()));
    hwnd_ = hwnd;
    target_->hwnd = hwnd;
    PlaceWindow(style);
    return {};
  }

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32WebViewShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
      LRESULT result = 0;
      if (self->OnMessage(msg, wp, lp, &result)) return result;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

 protected:
  Status RunImpl() override {
    if (!hwnd_) return Fail(Error::New("a janela ja foi fechada"));
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    UpdateWindow(hwnd_);
    RunStartup([this] { CreateEnvironment(); });
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (failure_) return Fail(*failure_);
    return {};
  }

  Result<std::string> SelectFolderImpl(const std::string& title) override {
    // On the UI thread the dialog runs its own modal loop, which keeps the
    // page and posted tasks going.
    if (std::this_thread::get_id() == uiThread_) return ShowFolderDialog(title);
    struct Wait {
      Mutex mu;
      CondVar cv{&mu};
      bool done GUARDED_BY(mu) = false;
      Result<std::string> result GUARDED_BY(mu) = std::string();
    };
    auto wait = std::make_shared<Wait>();
    auto answer = [wait](Result<std::string> r) {
      {
        MutexLock l(&wait->mu);
        wait->result = std::move(r);
        wait->done = true;
      }
      wait->cv.SignalAll();
    };
    // The task never runs when the window is already gone: answer then.
    struct Guard {
      std::function<void(Result<std::string>)> answer;
      ~Guard() {
        if (answer) answer(Fail(Error::New("a janela foi fechada")));
      }
    };
    auto guard = std::make_shared<Guard>();
    guard->answer = std::move(answer);
    PostToUi(target_, [this, title, guard]() mutable {
      auto answer = std::move(guard->answer);
      guard->answer = nullptr;
      answer(ShowFolderDialog(title));
    });
    guard.reset();
    MutexLock l(&wait->mu);
    while (!wait->done) wait->cv.Wait();
    return wait->result;
  }

  void DeliverImpl(const std::string& script) override {
    if (!webview_) return;
    webview_->ExecuteScript(Widen(script).c_str(), nullptr);
  }

 private:
  // UI thread. `result` is the message's answer when it returns true.
  bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    if (msg == target_->message) {
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lp));
      try {
        (*task)();
      } catch (...) {
        // Tasks do not throw; nothing may cross into the message loop.
      }
      return true;
    }
    switch (msg) {
      case WM_SIZE:
        FitView();
        return false;
      case WM_MOVE:
      case WM_MOVING:
        if (controller_) controller_->NotifyParentWindowPositionChanged();
        return false;
      case WM_SETFOCUS:
        if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return false;
      case WM_DPICHANGED: {
        const RECT* suggested = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        *result = 0;
        return true;
      }
      case WM_DESTROY:
        // Closing the window ends Run; nothing more reaches the page.
        CloseBridge();
        target_->hwnd = nullptr;
        hwnd_ = nullptr;
        PostQuitMessage(0);
        return false;
      default:
        (void)wp;
        return false;
    }
  }

  // The client area gets the settings' size at the window's DPI; the window
  // is centred on the work area of its monitor.
  void PlaceWindow(DWORD style) {
    const WindowSettings& w = options().window;
    // Both functions are Windows 10's; looked up so that the program (and
    // its command line) still starts on older systems.
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    using GetDpiFn = UINT(WINAPI*)(HWND);
    using AdjustFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    auto getDpi = reinterpret_cast<GetDpiFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetDpiForWindow")));
    auto adjust = reinterpret_cast<AdjustFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "AdjustWindowRectExForDpi")));
    UINT dpi = getDpi ? getDpi(hwnd_) : 0;
    if (dpi == 0) dpi = USER_DEFAULT_SCREEN_DPI;
    RECT rc = {0, 0, MulDiv(w.width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
               MulDiv(w.height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
    if (adjust) {
      adjust(&rc, style, FALSE, 0, dpi);
    } else {
      AdjustWindowRectEx(&rc, style, FALSE, 0);
    }
    int width = rc.right - rc.left;
    int height = rc.bottom - rc.top;
    RECT now;
    GetWindowRect(hwnd_, &now);
    int x = now.left, y = now.top;
    MONITORINFO mi = {};
    mi.cbSize = sizeof(mi);
    if (w.centred && GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &mi)) {
      x = mi.rcWork.left + ((mi.rcWork.right - mi.rcWork.left) - width) / 2;
      y = mi.rcWork.top + ((mi.rcWork.bottom - mi.rcWork.top) - height) / 2;
    }
    SetWindowPos(hwnd_, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void FitView() {
    if (!controller_ || !hwnd_) return;
    RECT bounds;
    GetClientRect(hwnd_, &bounds);
    controller_->put_Bounds(bounds);
  }

  // UI thread: the page cannot be shown; Run ends with `error`.
  void Abort(const Error& error) {
    if (!failure_) failure_ = error;
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }

  void CreateEnvironment() {
    if (!hwnd_) return;
    auto dataFolder = UserDataFolder();
    if (!dataFolder) {
      Abort(dataFolder.error());
      return;
    }
    auto handler = MakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [this](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
          if (FAILED(hr) || !env) {
            Abort(HresultError("nao foi possivel iniciar o webview2", FAILED(hr) ? hr : E_FAIL));
            return S_OK;
          }
          env_.Set(env);
          CreateController();
          return S_OK;
        });
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h = handler;
    if (Status st = CreateWebViewEnvironment(*dataFolder, h); !st) Abort(st.error());
  }

  void CreateController() {
    if (!hwnd_) return;
    auto handler = MakeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [this](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
          if (FAILED(hr) || !controller) {
            Abort(HresultError("nao foi possivel abrir a pagina", FAILED(hr) ? hr : E_FAIL));
            return S_OK;
          }
          if (!hwnd_) {
            controller->Close();
            return S_OK;
          }
          controller_.Set(controller);
          if (FAILED(controller_->get_CoreWebView2(webview_.Out())) || !webview_) {
            Abort(Error::New("nao foi possivel abrir a pagina"));
            return S_OK;
          }
          SetUpView();
          return S_OK;
        });
    HRESULT hr = env_->CreateCoreWebView2Controller(hwnd_, handler);
    if (FAILED(hr)) Abort(HresultError("nao foi possivel abrir a pagina", hr));
  }

  void SetUpView() {
    Com<ICoreWebView2Settings> settings;
    if (SUCCEEDED(webview_->get_Settings(settings.Out())) && settings) {
      settings->put_IsScriptEnabled(TRUE);
      settings->put_IsWebMessageEnabled(TRUE);
      settings->put_AreDefaultScriptDialogsEnabled(TRUE);  // the page's alert box
      settings->put_AreHostObjectsAllowed(FALSE);
      settings->put_IsStatusBarEnabled(FALSE);
      settings->put_IsZoomControlEnabled(FALSE);
      settings->put_AreDefaultContextMenusEnabled(kDebugBuild ? TRUE : FALSE);
      settings->put_AreDevToolsEnabled(kDebugBuild ? TRUE : FALSE);
      Com<ICoreWebView2Settings3> settings3;
      if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3,
                                             reinterpret_cast<void**>(settings3.Out())))) {
        // F5, Ctrl+R, Ctrl+P, Ctrl+F and the like.
        settings3->put_AreBrowserAcceleratorKeysEnabled(kDebugBuild ? TRUE : FALSE);
      }
    }

    EventRegistrationToken token;
    webview_->add_NavigationStarting(
        MakeHandler<ICoreWebView2NavigationStartingEventHandler>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
              CoText uri;
              args->get_Uri(uri.Out());
              if (!IsPageURI(uri.Utf8())) args->put_Cancel(TRUE);
              return S_OK;
            }),
        &token);
    webview_->add_FrameNavigationStarting(
        MakeHandler<ICoreWebView2NavigationStartingEventHandler>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
              args->put_Cancel(TRUE);  // the page has no frames
              return S_OK;
            }),
        &token);
    webview_->add_NewWindowRequested(
        MakeHandler<ICoreWebView2NewWindowRequestedEventHandler>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
              args->put_Handled(TRUE);  // handled, and no window given: none opens
              return S_OK;
            }),
        &token);
    webview_->add_PermissionRequested(
        MakeHandler<ICoreWebView2PermissionRequestedEventHandler>(
            IID_ICoreWebView2PermissionRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
              args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
              return S_OK;
            }),
        &token);
    Com<ICoreWebView2_4> webview4;
    if (SUCCEEDED(webview_->QueryInterface(IID_ICoreWebView2_4,
                                           reinterpret_cast<void**>(webview4.Out())))) {
      webview4->add_DownloadStarting(
          MakeHandler<ICoreWebView2DownloadStartingEventHandler>(
              IID_ICoreWebView2DownloadStartingEventHandler,
              [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
                args->put_Cancel(TRUE);
                return S_OK;
              }),
          &token);
    }
    webview_->add_ContentLoading(
        MakeHandler<ICoreWebView2ContentLoadingEventHandler>(
            IID_ICoreWebView2ContentLoadingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) -> HRESULT {
              NewDocument();
              return S_OK;
            }),
        &token);
    webview_->add_ProcessFailed(
        MakeHandler<ICoreWebView2ProcessFailedEventHandler>(
            IID_ICoreWebView2ProcessFailedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
              COREWEBVIEW2_PROCESS_FAILED_KIND kind;
              if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
              if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                Abort(Error::New("o webview2 foi encerrado"));
              } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
                // A crashed page would leave the window blank: load it again.
                Navigate();
              }
              return S_OK;
            }),
        &token);
    webview_->add_WebMessageReceived(
        MakeHandler<ICoreWebView2WebMessageReceivedEventHandler>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
              CoText source, text;
              args->get_Source(source.Out());
              if (!IsPageURI(source.Utf8())) return S_OK;
              if (FAILED(args->TryGetWebMessageAsString(text.Out()))) return S_OK;
              HandleMessage(text.Utf8());
              return S_OK;
            }),
        &token);
    // Every request passes here, so nothing but the page's own files loads.
    webview_->AddWebResourceRequestedFilter(L"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    webview_->add_WebResourceRequested(
        MakeHandler<ICoreWebView2WebResourceRequestedEventHandler>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
              Serve(args);
              return S_OK;
            }),
        &token);

    FitView();
    controller_->put_IsVisible(TRUE);
    // The bridge goes in before the first document, then the page loads.
    webview_->AddScriptToExecuteOnDocumentCreated(
        Widen(bridgeScript()).c_str(),
        MakeHandler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
            [this](HRESULT hr, LPCWSTR) -> HRESULT {
              if (FAILED(hr)) {
                Abort(HresultError("nao foi possivel preparar a pagina", hr));
              } else {
                Navigate();
              }
              return S_OK;
            }));
  }

  void Navigate() {
    if (webview_) webview_->Navigate(Widen(std::string(kOrigin) + options().entry).c_str());
  }

  // Answers one request: a page file (GET only) with its headers, else 403.
  void Serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    Com<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.Out())) || !request) return;
    CoText uri, method;
    request->get_Uri(uri.Out());
    request->get_Method(method.Out());
    const EmbeddedFile* file = nullptr;
    if (method.Utf8() == "GET") {
      auto it = files_.find(PagePath(uri.Utf8()));
      if (it != files_.end()) file = it->second;
    }
    Com<IStream> body;
    int status = 403;
    const wchar_t* reason = L"Forbidden";
    std::wstring headers = L"Content-Type: text/plain";
    if (file) {
      *body.Out() = SHCreateMemStream(reinterpret_cast<const BYTE*>(file->bytes.data()),
                                      static_cast<UINT>(file->bytes.size()));
      status = 200;
      reason = L"OK";
      headers = L"Content-Type: " + Widen(file->mime) +
                L"\r\nContent-Security-Policy: " + Widen(kPageContentSecurityPolicy) +
                L"\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store";
    }
    Com<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(env_->CreateWebResourceResponse(body.get(), status, reason, headers.c_str(),
                                                  response.Out()))) {
      args->put_Response(response.get());
    }
  }

  // UI thread. The folder dialog, owned by the window; cancel gives empty
  // text.
  Result<std::string> ShowFolderDialog(const std::string& title) {
    if (!hwnd_) return Fail(Error::New("a janela foi fechada"));
    Com<IFileOpenDialog> dialog;
    HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.Out()));
    if (FAILED(hr)) return Fail(HresultError("nao foi possivel abrir a janela de pastas", hr));
    FILEOPENDIALOGOPTIONS opts = 0;
    dialog->GetOptions(&opts);
    dialog->SetOptions(opts | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    dialog->SetTitle(Widen(title).c_str());
    hr = dialog->Show(hwnd_);
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
    if (FAILED(hr)) return Fail(HresultError("erro na janela de pastas", hr));
    Com<IShellItem> item;
    hr = dialog->GetResult(item.Out());
    if (FAILED(hr) || !item) return Fail(HresultError("erro na janela de pastas", hr));
    CoText path;
    hr = item->GetDisplayName(SIGDN_FILESYSPATH, path.Out());
    if (FAILED(hr)) return Fail(Error::New("a pasta escolhida nao esta neste computador"));
    return path.Utf8();
  }

  const std::shared_ptr<UiTarget> target_;
  const std::thread::id uiThread_;
  std::map<std::string_view, const EmbeddedFile*, std::less<>> files_;
  HWND hwnd_ = nullptr;  // UI thread; null once destroyed
  Com<ICoreWebView2Environment> env_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> webview_;
  std::optional<Error> failure_;    // UI thread
};

Status RegisterWindowClass() {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &Win32WebViewShell::WindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));  // the application icon, if any
  wc.hIconSm = wc.hIcon;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Fail(Error::Wrap("nao foi possivel criar a janela: %w", LastSystemError()));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<WebViewShell>> NewWebViewShell(ShellOptions options) {
  bool hasEntry = false;
  for (const EmbeddedFile& f : options.files) hasEntry = hasEntry || f.path == options.entry;
  if (!hasEntry) return Fail(Error::New("pagina inicial ausente: " + options.entry));
  // WebView2 and the folder dialog want a single-threaded apartment.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) {
    return Fail(HresultError("nao foi possivel preparar a janela", hr));
  }
  if (Status st = RegisterWindowClass(); !st) return Fail(st.error());
  auto shell = std::make_unique<Win32WebViewShell>(std::move(options),
                                                   std::make_shared<UiTarget>());
  if (Status st = shell->Create(); !st) return Fail(st.error());
  return std::unique_ptr<WebViewShell>(std::move(shell));
}

}  // namespace vx
