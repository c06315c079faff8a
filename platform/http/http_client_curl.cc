// The Linux transport of HttpClient: one exchange over libcurl, the only
// file that includes curl. curl follows no redirect and decodes nothing
// here; http_client.cc does both.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/strings.h"
#include "platform/http/http_transport.h"

namespace vx::http {
namespace {

CURLcode GlobalInitOnce() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What the callbacks of one transfer share. The callbacks run on the
// thread of curl_easy_perform and never let an exception out.
struct Transfer {
  AnswerSink* sink = nullptr;
  int status = 0;
  HttpHeaders headers;
  bool headDone = false;   // the final (non-1xx) answer's header block ended
  bool readBody = false;   // what the sink answered to the head
  bool stopped = false;    // the sink (or a failure in a callback) ended the transfer
  bool failedInside = false;
};

void OnHeaderLine(Transfer* t, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    t->status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
      t->status = code;
    }
    return;
  }
  if (line.empty()) {
    if (t->status >= 200) {
      t->headDone = true;
      t->readBody = t->sink->OnHead(t->status, std::move(t->headers));
    }
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    t->headers.back().second.append(" ").append(Trim(line));
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  t->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                          std::string(Trim(line.substr(colon + 1))));
}

size_t OnHeader(char* data, size_t size, size_t count, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * count;
  if (t->headDone) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    OnHeaderLine(t, line);
  } catch (...) {
    t->failedInside = true;
    return 0;
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t count, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * count;
  if (!t->headDone || !t->readBody || !t->sink->OnBody(std::string_view(data, len))) {
    t->stopped = true;
    return 0;  // ends the transfer; the rest stays unread
  }
  return len;
}

Failure FailureOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return Failure::kConnect;
    case CURLE_COULDNT_RESOLVE_HOST:
      return Failure::kResolve;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return Failure::kProxy;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::kTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return Failure::kTls;
    case CURLE_SSL_CONNECT_ERROR:
      return Failure::kTlsOther;
    case CURLE_SEND_ERROR:
      return Failure::kSend;
    case CURLE_RECV_ERROR:
      return Failure::kReceive;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return Failure::kBadAnswer;
    default:
      return Failure::kOther;
  }
}

// The hop's header lines as curl takes them, and the defaults curl would
// add turned off: "Expect: 100-continue", "Accept: */*" and a form type.
SlistPtr HeaderList(const Hop& hop) {
  SlistPtr list;
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();  // `next` is the same list, one line longer
      list.reset(next);
    }
  };
  bool accept = false, contentType = false;
  for (const auto& [name, value] : hop.headers) {
    accept = accept || EqualFoldASCII(name, "accept");
    contentType = contentType || EqualFoldASCII(name, "content-type");
    // "Name:" alone would make curl drop the header; "Name;" sends it empty.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  add("Expect:");
  if (!accept) add("Accept:");
  if (hop.sendBody && !contentType) add("Content-Type:");
  return list;
}

}  // namespace

Expected<void, TransportError> Exchange(const Hop& hop, AnswerSink& sink) {
  auto fail = [](Failure f, std::string detail = {}) {
    return Unexpected<TransportError>(TransportError{f, std::move(detail)});
  };
  if (CURLcode rc = GlobalInitOnce(); rc != CURLE_OK) {
    return fail(Failure::kOther, curl_easy_strerror(rc));
  }
  long timeoutMs = 0;
  if (hop.deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*hop.deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(Failure::kTimeout);
    timeoutMs = static_cast<long>(left.count());
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(Failure::kOther, "curl_easy_init falhou");
  CURL* h = easy.get();

  const std::string url = hop.url.Text();
  std::string proxy;  // "" means no proxy (and curl reads no variable itself)
  if (hop.proxy.kind == ProxyChoice::Kind::kNamed) proxy = "http://" + hop.proxy.HostPort();
  SlistPtr list = HeaderList(hop);
  Transfer t;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!hop.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, hop.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  if (!proxy.empty() && !hop.proxy.user.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, hop.proxy.user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, hop.proxy.password.c_str());
  }
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!hop.sendBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (hop.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Never null: a null body would make curl read one from standard input.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.empty() ? "" : hop.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped)) return {};
  if (t.failedInside) return fail(Failure::kOther, "falha ao ler o cabecalho da resposta");
  std::string detail = errbuf[0] != '\0' ? std::string(Trim(errbuf)) : curl_easy_strerror(rc);
  return fail(FailureOf(rc), std::move(detail));
}

}  // namespace vx::http
