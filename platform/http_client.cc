/*
 * Sends HTTP requests through libcurl's easy interface and follows redirects itself, one hop at a
 * time, rather than letting curl follow them. HttpClient::Do checks the headers and the URL. It
 * then loops: each hop rebuilds its header lines with HeaderList, resets and configures one reused
 * easy handle, and runs curl_easy_perform while OnHeader and OnBody fill a fresh Transfer. A
 * redirect status with a Location header cuts the body short; the Location is resolved by
 * ResolveLocation and checked by ParseOrigin. Any hop whose origin differs from the first URL's
 * goes without Authorization. One deadline covers all hops, and the time left becomes each hop's
 * curl timeout.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/strings.h"

namespace vx {
namespace {

// curl_global_init runs once per process, whatever the number of clients or threads calling Do;
// its code is kept, so every later call sees the same failure.
CURLcode GlobalInitOnce() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// Only trailing CR and LF are stripped, since curl hands over header lines with their "\r\n"; the
// same trim cleans curl's error text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Any failure, or a part the URL lacks, gives "" rather than an error; the text curl allocates is
// released with curl_free.
std::string GetPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// Scheme, host and port of an http or https URL; the unit that may receive
// the Authorization header.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// `redirect`: the URL came from a server's Location header. Its text is
// then left out of the message, which may reach the user: a server chooses
// it, and could fill it with anything (the credentials it was just sent).
Result<Origin> ParseOrigin(const std::string& url, bool redirect = false) {
  UrlPtr u(curl_url());
  if (!u) return Fail(Error::New("sem memoria para analisar url"));
  auto invalid = [&](const char* why) {
    return Fail(Error::New(redirect ? StrFormat("redirecionamento invalido: %s", why)
                                    : StrFormat("url invalida \"%s\": %s", url.c_str(), why)));
  };
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return invalid(curl_url_strerror(rc));
  Origin o{GetPart(u.get(), CURLUPART_SCHEME), GetPart(u.get(), CURLUPART_HOST),
           GetPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  std::transform(o.scheme.begin(), o.scheme.end(), o.scheme.begin(), ::tolower);
  std::transform(o.host.begin(), o.host.end(), o.host.begin(), ::tolower);
  if (o.scheme != "http" && o.scheme != "https") return invalid("esquema nao suportado");
  if (o.host.empty()) return invalid("sem host");
  return o;
}

// `location` resolved against `base`, as curl itself resolves redirects.
Result<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return Fail(Error::New("url invalida"));
  }
  // Setting `location` over the base URL on the same handle makes curl resolve a relative value
  // against it; the flags percent-encode what a server wrote raw, spaces included.
  CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) {
    return Fail(Error::New(StrFormat("redirecionamento invalido: %s", curl_url_strerror(rc))));
  }
  return GetPart(u.get(), CURLUPART_URL);
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds an ASCII capital onto its small letter ('A' 0x41 becomes 'a' 0x61), so one
  // range test covers both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

Status CheckHeader(const std::string& name, const std::string& value) {
  bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
  if (!ok) return Fail(Error::New(StrFormat("nome de cabecalho invalido: %s", name.c_str())));
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Refusing CR and LF keeps a value from adding header lines of its own; a tab is allowed
    // inside a value.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      // The value may be a secret (a token): name the header only.
      return Fail(Error::New(StrFormat("valor invalido no cabecalho %s", name.c_str())));
    }
  }
  return {};
}

// The first non-empty value among the environment variables `names`.
std::string EnvAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // An empty value counts as unset, so an empty https_proxy falls through to HTTPS_PROXY.
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

bool IsRedirectStatus(int status) {
  // Only these statuses are followed; any other 3xx, 304 among them, is returned to the caller as
  // the answer.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks of one transfer fill in.
struct Transfer {
  bool discardBody = false;
  int status = 0;
  bool headersDone = false;  // the final (non-1xx) answer's header block ended
  // Set when OnBody returned 0 on purpose, so Do can tell that CURLE_WRITE_ERROR from a real
  // failure.
  bool stoppedAtBody = false;
  bool tooLarge = false;
  HttpHeaders headers;
  std::string body;

  bool HasLocation() const {
    return std::any_of(headers.begin(), headers.end(),
                       [](const auto& h) { return EqualFoldASCII(h.first, "location"); });
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * count;
  std::string_view raw(data, len);
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new block and drops what came before, so after "HTTP/1.1 100 Continue"
  // and then "HTTP/1.1 200 OK" only the 200 answer's headers remain.
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    t->headersDone = false;
    t->status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      // At most three digits after the first space: "HTTP/2 301" gives 301, and a non-digit stops
      // the parse early.
      for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
      t->status = code;
    }
    return len;
  }
  if (t->headersDone) return len;  // trailers
  if (line.empty()) {
    // The blank line after a 1xx block does not end the headers; only the final answer's blank
    // line does.
    if (t->status >= 200) t->headersDone = true;
    return len;
  }
  // A line opening with a space or tab continues the previous header and is joined to it with one
  // space.
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    std::string& v = t->headers.back().second;
    v.append(" ").append(Trim(line));
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                          std::string(Trim(line.substr(colon + 1))));
  return len;
}

size_t OnBody(char* data, size_t size, size_t count, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * count;
  // Returning fewer bytes than given makes curl stop the transfer with CURLE_WRITE_ERROR, so a
  // followed redirect's body is never read.
  if (t->discardBody || (IsRedirectStatus(t->status) && t->HasLocation())) {
    t->stoppedAtBody = true;
    return 0;  // ends the transfer; the body stays unread
  }
  // Checked before the append, so the kept body never exceeds kMaxBodyBytes; the oversize chunk is
  // dropped whole.
  if (t->body.size() + len > HttpClient::kMaxBodyBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The header lines of one hop. Authorization is left out when the hop leaves
// the first URL's origin, the body's headers when the body was dropped.
SlistPtr HeaderList(const HttpHeaders& headers, bool sameOrigin, bool sendBody, bool hasBody) {
  SlistPtr list;
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();  // `next` is the same list, one line longer
      list.reset(next);
    }
  };
  bool hasContentType = false;
  for (const auto& [name, value] : headers) {
    // Authorization is left out on every hop outside the first origin, even when the user set it.
    if (!sameOrigin && EqualFoldASCII(name, "authorization")) continue;
    bool describesBody =
        EqualFoldASCII(name, "content-type") || EqualFoldASCII(name, "content-length");
    // Once a redirect has turned the request into a bodiless GET, a Content-Type or Content-Length
    // would describe a body that is not sent.
    if (!sendBody && describesBody) continue;
    if (EqualFoldASCII(name, "content-type")) hasContentType = true;
    // "Name:" alone would make curl drop the header; "Name;" sends it empty.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  add("Expect:");  // no 100-continue round trip before the body
  if (hasBody && !hasContentType) add("Content-Type:");  // no form type of curl's own
  return list;
}

}  // namespace

Result<HttpRequest> NewHttpRequest(std::string method, std::string url, std::string body) {
  // The URL is checked here so an unusable one fails when the request is built; Do parses it
  // again.
  if (Result<Origin> o = ParseOrigin(url); !o) return Fail(o.error());
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  return req;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The first match, compared without regard to case; an absent header and an empty one both
    // give "".
    if (EqualFoldASCII(n, name)) return v;
  }
  return {};
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Result<HttpResponse> HttpClient::Do(const HttpRequest& req) const {
  if (CURLcode rc = GlobalInitOnce(); rc != CURLE_OK) {
    return Fail(Error::New(curl_easy_strerror(rc)));
  }
  for (const auto& [name, value] : req.headers) {
    if (Status st = CheckHeader(name, value); !st) return Fail(st.error());
  }
  Result<Origin> first = ParseOrigin(req.url);
  if (!first) return Fail(first.error());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail(Error::New("curl_easy_init falhou"));
  CURL* h = easy.get();

  using Clock = std::chrono::steady_clock;
  // A zero or negative timeout means no limit: timeoutMs then stays 0, which curl takes as no
  // timeout.
  const bool limited = timeout_.count() > 0;
  const Clock::time_point deadline = Clock::now() + timeout_;

  std::string method = req.method;
  std::string url = req.url;
  Origin origin = *first;
  bool sendBody = true;

  for (int followed = 0;; ++followed) {
    long timeoutMs = 0;
    if (limited) {
      // Rounded up so that 0.4 ms left becomes 1 ms rather than 0, which curl would read as no
      // limit at all.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fail(Error::New(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
      timeoutMs = static_cast<long>(left.count());
    }
    const bool sameOrigin = origin == *first;
    const bool hasBody = sendBody && (method != "GET" && method != "HEAD");

    SlistPtr list = HeaderList(req.headers, sameOrigin, sendBody, hasBody);
    Transfer t;
    t.discardBody = req.discardBody;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // The proxy is chosen per hop, because a redirect may change the scheme.
    std::string proxy = origin.scheme == "https" ? EnvAny({"https_proxy", "HTTPS_PROXY"})
                                                 : EnvAny({"http_proxy", "HTTP_PROXY"});
    std::string noProxy = EnvAny({"no_proxy", "NO_PROXY"});

    // Reset clears every option the previous hop set (method, custom verb, post fields) while the
    // handle keeps its open connections for reuse.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    // curl must not follow redirects itself: this loop does, so that each origin is checked and
    // Authorization dropped.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" means: no proxy
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    // CONNECT answers from a proxy stay away from OnHeader, so they are never taken for the
    // server's answer.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The body is not copied; curl reads it from req.body, which outlives the perform. A method
      // other than POST keeps the POST body handling and only changes the verb.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hasBody ? req.body.data() : "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(hasBody ? req.body.size() : 0));
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    const bool followable = IsRedirectStatus(t.status) && t.HasLocation();
    // A write error that OnBody caused on purpose is the expected end of the transfer, not a
    // failure.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stoppedAtBody)) {
      std::string msg = errbuf[0] != '\0' ? std::string(Trim(errbuf)) : curl_easy_strerror(rc);
      // curl's own text may name the host; after a redirect a server chose
      // that host (see ParseOrigin), and only curl's generic text is used.
      if (followed > 0 && !origin.host.empty()) {
        std::string lower = msg;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (lower.find(origin.host) != std::string::npos) msg = curl_easy_strerror(rc);
      }
      // Without a complete header block, or on a redirect, the whole call fails. Otherwise the
      // status and headers go back with an empty body and bodyError: for example, a 200 whose body
      // passes the limit reports "corpo da resposta grande demais".
      if (!t.headersDone || followable) return Fail(Error::New(msg));
      HttpResponse res{t.status, std::move(t.headers), {}, std::nullopt};
      res.bodyError = t.tooLarge ? Error::New("corpo da resposta grande demais") : Error::New(msg);
      return res;
    }
    // curl reports success when the connection closes inside the header
    // block; without the empty line that ends it no answer has arrived.
    if (!t.headersDone) return Fail(Error::New("resposta incompleta do servidor"));
    if (!followable) {
      return HttpResponse{t.status, std::move(t.headers), std::move(t.body), std::nullopt};
    }
    // `followed` counts the redirects already taken: with kMaxRedirects at 5, five are followed,
    // and a sixth redirect answer fails here.
    if (followed == kMaxRedirects) {
      return Fail(Error::New(StrFormat("Maximum (%d) redirects followed", kMaxRedirects)));
    }
    std::string location;
    for (const auto& [n, v] : t.headers) {
      if (EqualFoldASCII(n, "location")) {
        location = v;
        break;
      }
    }
    // Resolved against the current hop's URL, not the first, so a relative Location after a
    // redirect is relative to where it came from.
    Result<std::string> next = ResolveLocation(url, location);
    if (!next) return Fail(next.error());
    // redirect=true keeps the URL chosen by the server out of the error message.
    Result<Origin> nextOrigin = ParseOrigin(*next, /*redirect=*/true);
    if (!nextOrigin) return Fail(nextOrigin.error());
    // 301, 302 and 303 turn any method other than GET or HEAD into a GET without a body; 307 and
    // 308 keep the method and the body.
    if (t.status == 301 || t.status == 302 || t.status == 303) {
      if (method != "GET" && method != "HEAD") {
        method = "GET";
        sendBody = false;
      }
    }
    url = std::move(*next);
    origin = std::move(*nextOrigin);
  }
}

}  // namespace vx
