// The Windows transport of HttpClient: one exchange over WinHTTP, with
// Schannel TLS checked against the Windows certificate store and, when no
// proxy variable is set, the user's own proxy settings. WinHTTP follows no
// redirect and decodes nothing here; http_client.cc does both.
//
// WinHTTP runs in asynchronous mode. Each step (send, receive the head,
// read a piece of the body) is started here and completed by WinHTTP's
// status callback on a thread of its own, which records the outcome and
// sets an event; the calling thread waits for that event no longer than
// the request's deadline allows. When the deadline passes, closing the
// request handle cancels whatever is under way, and the state shared with
// the callback lives until WinHTTP reports the handle closed. So the
// deadline holds in every phase, whatever time-outs the stack itself
// honours. Text given to WinHTTP is UTF-16, converted here and nowhere
// else.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/http/http_transport.h"
#include "platform/os/file.h"
#include "platform/os/text_win32.h"

namespace vx::http {
namespace {

using Clock = std::chrono::steady_clock;

// Header text as WinHTTP hands it over: each character stands for one byte
// of the answer, so the bytes come back unchanged.
std::string HeaderBytes(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c < 0x100) {
      out.push_back(static_cast<char>(c));
    } else {
      out += Narrow(std::wstring_view(&c, 1));
    }
  }
  return out;
}

struct InternetCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

struct StoreCloser {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;

// The certificates of a PEM file in a memory store, or null when the file
// cannot be read or holds none.
StoreHandle LoadRoots(const std::string& pemPath) {
  Result<std::string> text = ReadWholeFile(pemPath);
  if (!text) return nullptr;
  const std::string& pem = *text;
  StoreHandle store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return nullptr;
  int added = 0;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + 1)) {
    size_t stop = pem.find(end, at);
    if (stop == std::string::npos) break;
    std::string block = pem.substr(at, stop + end.size() - at);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
      continue;
    }
    if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                         CERT_STORE_ADD_ALWAYS, nullptr)) {
      ++added;
    }
  }
  return added > 0 ? std::move(store) : nullptr;
}

// Whether `leaf` chains, through the certificates the server sent, to one
// of `roots` with no fault but that root being unknown to the system. Host
// name and dates stay WinHTTP's own checks.
bool ChainsToRoots(PCCERT_CONTEXT leaf, HCERTSTORE roots) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (extra == nullptr) return false;
  CertAddStoreToCollection(extra, roots, 0, 0);
  if (leaf->hCertStore != nullptr) CertAddStoreToCollection(extra, leaf->hCertStore, 0, 0);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool ok = CertGetCertificateChain(nullptr, leaf, nullptr, extra, &para, 0, nullptr, &chain);
  CertCloseStore(extra, 0);
  if (!ok || chain == nullptr) return false;
  const DWORD tolerated = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                          CERT_TRUST_IS_OFFLINE_REVOCATION;
  ok = chain->cChain > 0 && (chain->TrustStatus.dwErrorStatus & ~tolerated) == 0;
  if (ok) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT found = CertFindCertificateInStore(
        roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, top, nullptr);
    ok = found != nullptr;
    if (found != nullptr) CertFreeCertificateContext(found);
  }
  CertFreeCertificateChain(chain);
  return ok;
}

// What the calling thread and WinHTTP's callback share for one request.
// The callback writes the outcome of the step under way and then sets
// `step`; the caller reads it only after that event, so the event orders
// the two. The object outlives the request handle: it is freed only after
// WinHTTP reported the handle closed (`closed`).
struct Pending {
  Pending() {
    step = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Pending() {
    if (step != nullptr) CloseHandle(step);
    if (closed != nullptr) CloseHandle(closed);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  HANDLE step = nullptr;
  HANDLE closed = nullptr;
  HINTERNET request = nullptr;
  bool notified = false;  // the callback is in place, so HANDLE_CLOSING will come
  std::atomic<bool> closing{false};

  // The outcome of the last step.
  DWORD completion = 0;  // the callback's status
  DWORD error = 0;       // with WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
  DWORD bytes = 0;       // with WINHTTP_CALLBACK_STATUS_READ_COMPLETE
  std::atomic<DWORD> secureFlags{0};  // from WINHTTP_CALLBACK_STATUS_SECURE_FAILURE

  // Set when the server's certificate is checked here (set_ca_file).
  HCERTSTORE roots = nullptr;
  std::atomic<bool> certRejected{false};

  // Closes the request handle once, from whichever side gets here first.
  void Close() {
    if (!closing.exchange(true)) WinHttpCloseHandle(request);
  }
};

void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                       DWORD infoLength) noexcept {
  auto* p = reinterpret_cast<Pending*>(context);
  if (p == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      // The TLS handshake is done and nothing of the request has gone out:
      // the moment to refuse a server that does not chain to our roots.
      if (p->roots != nullptr) {
        PCCERT_CONTEXT cert = nullptr;
        DWORD size = sizeof cert;
        bool ok = WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) &&
                  cert != nullptr && ChainsToRoots(cert, p->roots);
        if (cert != nullptr) CertFreeCertificateContext(cert);
        if (!ok) {
          p->certRejected = true;
          p->Close();  // the send then ends with an error
        }
      }
      return;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && infoLength >= sizeof(DWORD)) {
        p->secureFlags = *static_cast<DWORD*>(info);
      }
      return;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      SetEvent(p->closed);
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      p->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      p->bytes = infoLength;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    default:
      return;
  }
  p->completion = status;
  SetEvent(p->step);
}

constexpr DWORD kNotified = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                            WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_HANDLES |
                            WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;

Failure FailureOf(DWORD error, bool viaProxy, bool sending) {
  switch (error) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return viaProxy ? Failure::kProxy : Failure::kConnect;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return viaProxy ? Failure::kProxy : Failure::kResolve;
    case ERROR_WINHTTP_TIMEOUT:
      return Failure::kTimeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return Failure::kTls;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return Failure::kTlsOther;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_RESEND_REQUEST:
      return Failure::kBadAnswer;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return sending ? Failure::kSend : Failure::kReceive;
    default:
      return Failure::kOther;
  }
}

// The WinHTTP session for a proxy choice, opened on first use and shared by
// every later request with the same choice for the life of the process
// (sessions are safe to share between threads): the user's proxy settings,
// automatic detection included, are then looked up once, not per request.
// `viaProxy` is set when the system's settings name a proxy. Null on
// failure, with GetLastError set.
HINTERNET SharedSession(const ProxyChoice& proxy, bool* viaProxy) {
  static std::mutex mu;
  static std::map<std::string, std::pair<HINTERNET, bool>> sessions;  // never closed
  std::string key = proxy.kind == ProxyChoice::Kind::kDirect   ? "direct"
                    : proxy.kind == ProxyChoice::Kind::kSystem ? "system"
                                                               : "proxy " + proxy.HostPort();
  std::lock_guard<std::mutex> l(mu);
  if (auto it = sessions.find(key); it != sessions.end()) {
    *viaProxy = *viaProxy || it->second.second;
    return it->second.first;
  }
  const DWORD async = WINHTTP_FLAG_ASYNC;
  HINTERNET session = nullptr;
  bool named = false;
  switch (proxy.kind) {
    case ProxyChoice::Kind::kDirect:
      session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, async);
      break;
    case ProxyChoice::Kind::kNamed:
      named = true;
      session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                            Widen(proxy.HostPort()).c_str(), WINHTTP_NO_PROXY_BYPASS, async);
      break;
    case ProxyChoice::Kind::kSystem: {
      // The user's settings, automatic detection and scripts included
      // (Windows 8.1 on); before that, the user's fixed proxy if any.
      session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, async);
      if (session != nullptr) break;
      WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
      if (WinHttpGetIEProxyConfigForCurrentUser(&ie) && ie.lpszProxy != nullptr) {
        named = true;
        session = WinHttpOpen(
            nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, ie.lpszProxy,
            ie.lpszProxyBypass != nullptr ? ie.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS, async);
      } else {
        session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, async);
      }
      for (LPWSTR text : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass}) {
        if (text != nullptr) GlobalFree(text);
      }
      break;
    }
  }
  if (session == nullptr) return nullptr;
  sessions.emplace(key, std::make_pair(session, named));
  *viaProxy = *viaProxy || named;
  return session;
}

// One exchange, from opening the handles to the last piece of the body.
class Exchanger {
 public:
  Exchanger(const Hop& hop, AnswerSink& sink) : hop_(hop), sink_(sink) {}

  ~Exchanger() {
    if (pending_ != nullptr) {
      pending_->Close();
      // WinHTTP reports every closed handle; if it never does, the shared
      // state is left behind rather than freed under a live callback.
      if (!pending_->notified || WaitForSingleObject(pending_->closed, 30000) == WAIT_OBJECT_0) {
        delete pending_;
      }
    }
    connect_.reset();
  }
  Exchanger(const Exchanger&) = delete;
  Exchanger& operator=(const Exchanger&) = delete;

  Expected<void, TransportError> Run() {
    if (auto st = Open(); !st) return st;
    int status = 0;
    HttpHeaders headers;
    for (bool answered = false;; answered = true) {
      if (auto st = Send(); !st) return st;
      headers.clear();
      if (auto st = Head(status, headers); !st) return st;
      // A proxy that asks for the credentials of the proxy URL gets them
      // once, in the scheme it names.
      if (status != 407 || answered || !ProxyCredentials() || !AnswerProxy()) break;
    }
    if (!sink_.OnHead(status, std::move(headers))) return {};
    return Body();
  }

 private:
  Unexpected<TransportError> Failed(Failure f, DWORD code) const {
    std::string detail = FailureText(f);
    if (code != 0) detail += StrFormat(" (WinHTTP %lu)", static_cast<unsigned long>(code));
    return Unexpected<TransportError>(TransportError{f, std::move(detail)});
  }
  Unexpected<TransportError> SystemError(bool sending) const {
    DWORD code = GetLastError();
    return Failed(FailureOf(code, viaProxy_, sending), code);
  }

  bool ProxyCredentials() const {
    return hop_.proxy.kind == ProxyChoice::Kind::kNamed && !hop_.proxy.user.empty();
  }

  // Hands the proxy URL's credentials to WinHTTP for the scheme the proxy
  // asked for; false when it asked for none WinHTTP knows.
  bool AnswerProxy() {
    DWORD schemes = 0, first = 0, target = 0;
    if (!WinHttpQueryAuthSchemes(pending_->request, &schemes, &first, &target)) return false;
    DWORD scheme = 0;
    for (DWORD s : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM,
                    WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC}) {
      if ((schemes & s) != 0) {
        scheme = s;
        break;
      }
    }
    if (scheme == 0) return false;
    std::wstring user = Widen(hop_.proxy.user), password = Widen(hop_.proxy.password);
    return WinHttpSetCredentials(pending_->request, WINHTTP_AUTH_TARGET_PROXY, scheme,
                                 user.c_str(), password.c_str(), nullptr);
  }

  Expected<void, TransportError> OpenSession() {
    viaProxy_ = hop_.proxy.kind == ProxyChoice::Kind::kNamed;
    session_ = SharedSession(hop_.proxy, &viaProxy_);
    if (session_ == nullptr) return SystemError(false);
    return {};
  }

  Expected<void, TransportError> Open() {
    if (auto st = OpenSession(); !st) return st;
    const Url& url = hop_.url;
    connect_.reset(WinHttpConnect(session_, Widen(url.host).c_str(),
                                  static_cast<INTERNET_PORT>(url.port), 0));
    if (!connect_) return SystemError(false);
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (url.scheme == "https") flags |= WINHTTP_FLAG_SECURE;
    HINTERNET request =
        WinHttpOpenRequest(connect_.get(), Widen(hop_.method).c_str(), Widen(url.Target()).c_str(),
                           nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (request == nullptr) return SystemError(false);
    pending_ = new Pending();
    pending_->request = request;
    if (pending_->step == nullptr || pending_->closed == nullptr) {
      return Failed(Failure::kOther, GetLastError());
    }
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(pending_);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
        WinHttpSetStatusCallback(request, OnStatus, kNotified, 0) ==
            WINHTTP_INVALID_STATUS_CALLBACK) {
      return SystemError(false);
    }
    pending_->notified = true;

    // Redirects are ours to follow, cookies are not kept, Windows logon
    // credentials are never offered; one request per connection.
    DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable) ||
        !WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
      return SystemError(false);
    }
    WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);

    if (ProxyCredentials()) {
      std::wstring user = Widen(hop_.proxy.user), password = Widen(hop_.proxy.password);
      if (!WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, user.data(),
                            static_cast<DWORD>(user.size())) ||
          !WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, password.data(),
                            static_cast<DWORD>(password.size()))) {
        return SystemError(false);
      }
    }
    if (!hop_.caFile.empty()) {
      roots_ = LoadRoots(hop_.caFile);
      if (!roots_) return Failed(Failure::kTls, 0);
      pending_->roots = roots_.get();
      DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      if (!WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security)) {
        return SystemError(false);
      }
    }
    // The stack's own time-outs as a second guard (Wait is the first): the
    // time left for every phase, or none at all (0) without a deadline.
    int left = 0;
    if (hop_.deadline) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*hop_.deadline - Clock::now());
      left = static_cast<int>(std::clamp<int64_t>(ms.count(), 1, INT32_MAX));
    }
    WinHttpSetTimeouts(request, left, left, left, left);
    DWORD responseMs = left == 0 ? INFINITE : static_cast<DWORD>(left);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseMs,
                     sizeof responseMs);

    std::wstring lines;
    for (const auto& [name, value] : hop_.headers) lines += Widen(name + ": " + value) + L"\r\n";
    if (!lines.empty() &&
        !WinHttpAddRequestHeaders(request, lines.c_str(), static_cast<DWORD>(lines.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      return SystemError(false);
    }
    return {};
  }

  // Waits for the step started last. Its completion status, or the error.
  Expected<DWORD, TransportError> Wait(bool sending) {
    DWORD wait = INFINITE;
    if (hop_.deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*hop_.deadline - Clock::now());
      wait = left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(left.count(), 0x7fffffff));
    }
    if (WaitForSingleObject(pending_->step, wait) != WAIT_OBJECT_0) {
      pending_->Close();
      return Failed(Failure::kTimeout, 0);
    }
    if (pending_->completion != WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return pending_->completion;
    return StepError(pending_->error, sending);
  }

  Unexpected<TransportError> StepError(DWORD code, bool sending) const {
    if (pending_->certRejected) return Failed(Failure::kTls, 0);
    if (hop_.deadline && Clock::now() >= *hop_.deadline) return Failed(Failure::kTimeout, code);
    Failure f = FailureOf(code, viaProxy_, sending);
    // Some stacks report a refused certificate only as a channel error; the
    // SECURE_FAILURE notice before it says what was wrong.
    if (pending_->secureFlags != 0 && (f == Failure::kTlsOther || f == Failure::kOther)) {
      f = Failure::kTls;
    }
    return Failed(f, code);
  }

  // Starts a step; on a failure to start, the error.
  Expected<void, TransportError> Started(BOOL ok, bool sending) {
    if (ok) return {};
    return StepError(GetLastError(), sending);
  }

  Expected<void, TransportError> Send() {
    const void* body = hop_.sendBody && !hop_.body.empty() ? hop_.body.data() : nullptr;
    DWORD length = hop_.sendBody ? static_cast<DWORD>(hop_.body.size()) : 0;
    if (auto st = Started(WinHttpSendRequest(pending_->request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                             const_cast<void*>(body), length, length,
                                             reinterpret_cast<DWORD_PTR>(pending_)),
                          true);
        !st) {
      return st;
    }
    if (auto done = Wait(true); !done) return Unexpected<TransportError>(done.error());
    return {};
  }

  Expected<void, TransportError> Head(int& status, HttpHeaders& headers) {
    if (auto st = Started(WinHttpReceiveResponse(pending_->request, nullptr), false); !st) {
      return st;
    }
    if (auto done = Wait(false); !done) return Unexpected<TransportError>(done.error());

    DWORD code = 0, size = sizeof code;
    if (!WinHttpQueryHeaders(pending_->request,
                             WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      return Failed(Failure::kBadAnswer, GetLastError());
    }
    status = static_cast<int>(code);
    size = 0;
    WinHttpQueryHeaders(pending_->request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                        WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(pending_->request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                             WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return Failed(Failure::kBadAnswer, GetLastError());
    }
    raw.resize(size / sizeof(wchar_t));
    std::string text = HeaderBytes(raw);
    // The first line is the status line; then "Name: value" lines.
    size_t at = text.find("\r\n");
    while (at != std::string::npos && at + 2 < text.size()) {
      size_t end = text.find("\r\n", at + 2);
      std::string_view line = std::string_view(text).substr(
          at + 2, (end == std::string::npos ? text.size() : end) - at - 2);
      at = end;
      if (line.empty()) continue;
      if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
        headers.back().second.append(1, ' ').append(Trim(line));
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                           std::string(Trim(line.substr(colon + 1))));
    }
    return {};
  }

  Expected<void, TransportError> Body() {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      if (auto st = Started(WinHttpReadData(pending_->request, buf.data(),
                                            static_cast<DWORD>(buf.size()), nullptr),
                            false);
          !st) {
        return st;
      }
      if (auto done = Wait(false); !done) return Unexpected<TransportError>(done.error());
      DWORD got = pending_->bytes;
      if (got == 0) return {};
      if (!sink_.OnBody(std::string_view(buf.data(), got))) return {};
    }
  }

  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  const Hop& hop_;
  AnswerSink& sink_;
  HINTERNET session_ = nullptr;  // shared, never closed: see SharedSession
  InternetHandle connect_;
  StoreHandle roots_;
  Pending* pending_ = nullptr;  // owned; see ~Exchanger
  bool viaProxy_ = false;
};

}  // namespace

Expected<void, TransportError> Exchange(const Hop& hop, AnswerSink& sink) {
  if (hop.deadline && Clock::now() >= *hop.deadline) {
    return Unexpected<TransportError>(TransportError{Failure::kTimeout, {}});
  }
  Exchanger exchange(hop, sink);
  return exchange.Run();
}

}  // namespace vx::http
