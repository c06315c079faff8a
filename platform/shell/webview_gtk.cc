// The WebViewShell back end on GTK 3 + WebKitGTK 4.1.
//
// The page is served from the embedded files under app://localhost/ by a
// custom URI scheme handler; every navigation elsewhere is refused in
// decide-policy, and a Content-Security-Policy keeps sub-resources, fetches
// and frames on that scheme. The bridge script is a user script injected
// into the top frame at document start; pages post envelopes to the script
// message handler "vxBridge". Scripts for the page are evaluated on the GTK
// main thread only; other threads hand work over with g_idle_add.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "platform/shell/webview.h"

namespace vx {
namespace {

#ifdef NDEBUG
// Gates developer extras, console output to stdout and the context menu.
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

constexpr char kScheme[] = "app";
constexpr char kHost[] = "localhost";
constexpr char kChannelName[] = "vxBridge";
// Must name the same handler as kChannelName; the bridge script uses this expression to post
// envelopes.
constexpr char kChannelExpression[] = "window.webkit.messageHandlers.vxBridge";

// The same policy is the view's default and is also sent as a header with every served file.
constexpr const char* kContentSecurityPolicy = kPageContentSecurityPolicy;

// Runs `task` on the GTK main thread, after the tasks posted before it.
void PostToUi(std::function<void()> task) {
  // The copy on the heap belongs to the GLib source. Returning G_SOURCE_REMOVE runs the task once,
  // and the destroy notify then deletes it.
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          // Tasks do not throw; nothing may cross into GLib.
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// True for app://localhost/<path> with no user, port or other host.
bool IsPageURI(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool ok = scheme && std::strcmp(scheme, kScheme) == 0 && host && std::strcmp(host, kHost) == 0 &&
            g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ok;
}

using FolderCallback = std::function<void(Result<std::string>)>;

// The GTK back end. It builds the WebKit context, view and window, serves embedded files, refuses
// other navigation, and evaluates queued scripts on the GTK main thread.
class GtkWebViewShell final : public WebViewShell {
 public:
  explicit GtkWebViewShell(ShellOptions options)
      : WebViewShell(std::move(options), kChannelExpression, PostToUi),
        uiThread_(std::this_thread::get_id()) {
    // The keys are views into the paths of options().files, which the base class owns for the
    // shell's whole life. std::less<> lets a string_view look up an entry without copying it.
    for (const EmbeddedFile& f : this->options().files) files_.emplace(f.path, &f);
    Build();
  }

  // The bridge is closed first, so no queued drain evaluates script during teardown.
  ~GtkWebViewShell() override {
    CloseBridge();
    if (window_) {
      // Handlers are disconnected before the destroy, so OnWindowDestroy does not run on an object
      // being destructed.
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
    // This drops the reference that g_object_ref_sink took in Build.
    g_object_unref(view_);
    g_object_unref(contentManager_);
    g_object_unref(context_);
  }

 protected:
  Status RunImpl() override {
    // window_ is null once the window has been destroyed, and a destroyed window cannot be shown
    // again.
    if (!window_) return Fail(Error::New("a janela ja foi fechada"));
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    // The entry page loads only after the startup hook has finished, on the UI thread.
    RunStartup([this] {
      if (window_) webkit_web_view_load_uri(view_, EntryURI().c_str());
    });
    // Blocks until OnWindowDestroy calls gtk_main_quit.
    gtk_main();
    return {};
  }

  Result<std::string> SelectFolderImpl(const std::string& title) override {
    // Two paths are needed. On the UI thread, blocking would freeze the dialog itself; on any
    // other thread, the dialog must still be created on the UI thread.
    if (std::this_thread::get_id() == uiThread_) {
      // Called on the UI thread: wait in a nested loop so the page stays live.
      bool done = false;
      Result<std::string> result = std::string();
      ShowFolderDialog(title, [&](Result<std::string> r) {
        result = std::move(r);
        done = true;
      });
      while (!done) gtk_main_iteration();
      return result;
    }
    struct Wait {
      Mutex mu;
      CondVar cv{&mu};
      bool done GUARDED_BY(mu) = false;
      Result<std::string> result GUARDED_BY(mu) = std::string();
    };
    // The state is shared, so the posted task and the dialog callback keep it alive while this
    // thread waits on the condition variable.
    auto wait = std::make_shared<Wait>();
    PostToUi([this, title, wait] {
      ShowFolderDialog(title, [wait](Result<std::string> r) {
        {
          MutexLock l(&wait->mu);
          wait->result = std::move(r);
          wait->done = true;
        }
        wait->cv.SignalAll();
      });
    });
    MutexLock l(&wait->mu);
    while (!wait->done) wait->cv.Wait();
    return wait->result;
  }

  void DeliverImpl(const std::string& script) override {
    if (!window_) return;
    // The result and errors are ignored; scripts are sent one way.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  void Build() {
    const ShellOptions& o = options();

    // An ephemeral context: cookies, caches and storage stay in memory.
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // `this` is the handler's data with no destroy notify; the shell owns the context and outlives
    // it.
    webkit_web_context_register_uri_scheme(context_, kScheme, &GtkWebViewShell::OnSchemeRequest,
                                           this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_), kScheme);
    // Every download is cancelled as soon as it starts.
    g_signal_connect(context_, "download-started", G_CALLBACK(&GtkWebViewShell::OnDownload),
                     nullptr);
    if (o.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started",
                       G_CALLBACK(&GtkWebViewShell::OnAutomationStarted), this);
    }

    contentManager_ = webkit_user_content_manager_new();
    // Injected at document start in the top frame only, so the bridge exists before page scripts
    // run and is not present in frames.
    WebKitUserScript* script =
        webkit_user_script_new(bridgeScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager_, script);
    webkit_user_script_unref(script);
    // The detailed signal is connected before the handler is registered, so no message can arrive
    // without a receiver.
    g_signal_connect(contentManager_,
                     (std::string("script-message-received::") + kChannelName).c_str(),
                     G_CALLBACK(&GtkWebViewShell::OnScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(contentManager_, kChannelName);

    WebKitSettings* settings = webkit_settings_new();
    g_object_set(settings, "enable-developer-extras", kDebugBuild ? TRUE : FALSE,
                 "enable-write-console-messages-to-stdout", kDebugBuild ? TRUE : FALSE,
                 "javascript-can-open-windows-automatically", FALSE,
                 "enable-back-forward-navigation-gestures", FALSE, nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", contentManager_,
        "settings", settings, "is-controlled-by-automation", o.automation ? TRUE : FALSE,
        "default-content-security-policy", kContentSecurityPolicy, nullptr));
    // Sinks the floating reference so the view stays alive after the window is destroyed, until
    // the destructor unrefs it.
    g_object_ref_sink(view_);
    g_object_unref(settings);
    // Handlers connected with null data are static and need no shell.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebViewShell::OnDecidePolicy), nullptr);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkWebViewShell::OnContextMenu), nullptr);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkWebViewShell::OnPermissionRequest),
                     nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebViewShell::OnLoadChanged), this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(&GtkWebViewShell::OnWebProcessTerminated), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), o.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), o.window.width, o.window.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), o.window.resizable ? TRUE : FALSE);
    if (o.window.centred) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // This is the only place window_ is cleared and the main loop ends.
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebViewShell::OnWindowDestroy), this);
  }

  std::string EntryURI() const {
    return std::string(kScheme) + "://" + kHost + "/" + options().entry;
  }

  // UI thread. Shows the folder chooser; `done` runs once, on the UI thread.
  void ShowFolderDialog(const std::string& title, FolderCallback done) {
    // Once the window is gone, the callback gets an error at once, so waiters in SelectFolderImpl
    // still finish.
    if (!window_) {
      done(Fail(Error::New("a janela foi fechada")));
      return;
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Selecionar",
        "_Cancelar");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    // The callback lives on the dialog and is deleted when the dialog is finalized.
    g_object_set_data_full(G_OBJECT(dialog), "vx-done", new FolderCallback(std::move(done)),
                           [](gpointer p) { delete static_cast<FolderCallback*>(p); });
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkWebViewShell::OnFolderResponse), nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  static void OnFolderResponse(GtkNativeDialog* dialog, gint response, gpointer) {
    auto* done = static_cast<FolderCallback*>(g_object_get_data(G_OBJECT(dialog), "vx-done"));
    // Cancel or close leaves a successful empty string. Only an accepted folder without a local
    // path is an error.
    Result<std::string> result = std::string();
    if (response == GTK_RESPONSE_ACCEPT) {
      gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      if (path) {
        result = std::string(path);
        g_free(path);
      } else {
        result = Fail(Error::New("a pasta escolhida nao esta neste computador"));
      }
    }
    if (done) (*done)(std::move(result));
    // Drops the reference from gtk_file_chooser_native_new, which frees the dialog and with it the
    // stored callback.
    g_object_unref(dialog);
  }

  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkWebViewShell*>(data);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedFile* file = nullptr;
    // Only GET of a page URI whose path starts with '/' is looked up. For example, path
    // "/css/a.css" looks up key "css/a.css". Anything else gets NOT_FOUND.
    if (IsPageURI(webkit_uri_scheme_request_get_uri(request)) &&
        (!method || std::strcmp(method, "GET") == 0) && path && path[0] == '/') {
      auto it = self->files_.find(std::string_view(path + 1));
      if (it != self->files_.end()) file = it->second;
    }
    if (!file) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(
        file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
    // Copied into a std::string so the MIME type is null-terminated for the C calls.
    std::string mime(file->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    // nosniff keeps the browser to the declared type.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Only the page's own files may be shown; forms never submit (the page
  // handles them in script), and no other window opens.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
    bool allow = false;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Navigation is allowed only to page URIs, and never by form submission.
      allow = IsPageURI(uri) && kind != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED &&
              kind != WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // A response is used only if WebKit can show its type and it comes from a page URI. Anything
      // else, such as a file that would become a download, is ignored.
      allow = webkit_response_policy_decision_is_mime_type_supported(response) &&
              IsPageURI(webkit_uri_request_get_uri(
                  webkit_response_policy_decision_get_request(response)));
    }
    if (allow) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    // Every decision is made here. Other types, such as new-window actions, fall through to
    // ignore.
    return TRUE;
  }

  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer) {
    return kDebugBuild ? FALSE : TRUE;  // TRUE: no menu
  }

  static gboolean OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Every permission the page asks for is denied.
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void OnDownload(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Each committed load is a new document; NewDocument marks it so answers and scripts meant for
    // the old page are dropped.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkWebViewShell*>(data)->NewDocument();
  }

  // A crashed page would leave the window blank: load it again. Calls of
  // the lost document are not answered there (see NewDocument).
  static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer data) {
    auto* self = static_cast<GtkWebViewShell*>(data);
    // A termination requested through the API is deliberate and is not followed by a reload.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // The reload is posted to the UI thread rather than started inside the signal handler.
    PostToUi([self] {
      if (self->window_) webkit_web_view_load_uri(self->view_, self->EntryURI().c_str());
    });
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only string messages reach HandleMessage; anything else is dropped.
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    static_cast<GtkWebViewShell*>(data)->HandleMessage(text ? text : "");
    g_free(text);
  }

  static void OnWindowDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWebViewShell*>(data);
    // window_ is cleared first, so later deliveries, reloads and folder dialogs see a closed
    // window.
    self->window_ = nullptr;
    self->CloseBridge();
    // Returns control from RunImpl's gtk_main.
    gtk_main_quit();
  }

  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, g_get_prgname());
    webkit_application_info_set_version(info, 1, 0, 0);
    // The session is given the program's name, from its prgname, and version 1.0.0.
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(&GtkWebViewShell::OnAutomationCreateView), data);
  }

  // The session drives the app's own view instead of opening another.
  static WebKitWebView* OnAutomationCreateView(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkWebViewShell*>(data)->view_;
  }

  // The thread that built the shell; SelectFolderImpl compares against it to decide whether it is
  // on the UI thread.
  const std::thread::id uiThread_;
  std::map<std::string_view, const EmbeddedFile*, std::less<>> files_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* contentManager_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;  // null once destroyed
};

}  // namespace

Result<std::unique_ptr<WebViewShell>> NewWebViewShell(ShellOptions options) {
  bool hasEntry = false;
  // The entry page must be among the embedded files, or the window could only show an error.
  for (const EmbeddedFile& f : options.files) hasEntry = hasEntry || f.path == options.entry;
  if (!hasEntry) return Fail(Error::New("pagina inicial ausente: " + options.entry));
  // The program's name reaches the display through GDK: the prgname is the
  // first part of WM_CLASS and the Wayland app id, read when GDK opens the
  // display; the program class, the second part, is taken when a window is
  // realized. Windows without an icon of their own show the theme icon of
  // the same name.
  const std::string& appId = options.appId;
  // The prgname is set before gtk_init_check, because GDK reads it when it opens the display.
  if (!appId.empty() && g_strcmp0(g_get_prgname(), appId.c_str()) != 0) {
    g_set_prgname(appId.c_str());
  }
  // Fails when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) {
    return Fail(Error::New("nao foi possivel abrir a janela: nenhuma tela disponivel"));
  }
  if (!appId.empty()) {
    // These calls come after GTK is up and before any window is created.
    gdk_set_program_class(appId.c_str());
    gtk_window_set_default_icon_name(appId.c_str());
  }
  return std::unique_ptr<WebViewShell>(new GtkWebViewShell(std::move(options)));
}

}  // namespace vx
