#include "tests/testlib/loopback.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "base/strings.h"
#include "platform/os/env.h"
#include "platform/os/file.h"

namespace vx::testlib {
namespace {

// ---- sockets, the same on both systems ----

#if defined(_WIN32)
using Sock = SOCKET;
const Sock kNoSock = INVALID_SOCKET;
void CloseSock(Sock s) { closesocket(s); }
void ShutdownSock(Sock s) { shutdown(s, SD_BOTH); }
// Windows send raises no signal; on Linux MSG_NOSIGNAL keeps a send to a departed peer from
// raising SIGPIPE.
constexpr int kNoSignal = 0;
void NetInit() {
  static std::once_flag once;
  // WSAStartup runs at most once per process, before the first socket is made; Linux needs no
  // start-up.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}
#else
using Sock = int;
const Sock kNoSock = -1;
void CloseSock(Sock s) { close(s); }
void ShutdownSock(Sock s) { shutdown(s, SHUT_RDWR); }
constexpr int kNoSignal = MSG_NOSIGNAL;
void NetInit() {}
#endif

// RawServer keeps its socket as intptr_t; this turns it back into the system's socket type.
Sock ToSock(intptr_t fd) { return static_cast<Sock>(fd); }

// A listening socket on 127.0.0.1 with a port of the system's choice.
Sock Listen(int* port) {
  NetInit();
  Sock s = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves port 0, so bind takes a free port chosen by the system; getsockname
  // then reads that port back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s == kNoSock || bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(s, 64) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("bind 127.0.0.1 falhou");
  }
  *port = ntohs(addr.sin_port);
  return s;
}

[[maybe_unused]] Sock ConnectLoopback(const std::string& hostPort) {
  NetInit();
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("endereco invalido: " + hostPort);
  Sock s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == kNoSock || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("sem conexao com " + hostPort);
  }
  return s;
}

// `option`: SO_RCVTIMEO or SO_SNDTIMEO.
void SetTimeout(Sock s, int option, int seconds) {
#if defined(_WIN32)
  // Windows takes the timeout as a DWORD in milliseconds; Linux takes a timeval.
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{seconds, 0};
  setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv);
#endif
}

int RecvSome(Sock s, char* buf, size_t size) {
  // Passes on recv's result: bytes read, 0 when the peer closed, negative on error or when a
  // timeout set by SetTimeout expires.
  return static_cast<int>(recv(s, buf, static_cast<int>(size), 0));
}

bool SendAll(Sock s, std::string_view data) {
  // send may take fewer bytes than offered, so the rest is resent until all is out. An error or a
  // zero return gives false.
  while (!data.empty()) {
    int n = static_cast<int>(send(s, data.data(), static_cast<int>(data.size()), kNoSignal));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

[[maybe_unused]] std::string ReadLine(Sock s) {
  std::string line;
  char c;
  while (RecvSome(s, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// ---- the TLS relay (Windows) ----

#if defined(_WIN32)
// A connection to the relay's control port; a line out, a line back.
Sock RelayConnect() {
  // The variable holds "host:port" of the relay's control port; ConnectLoopback uses only its
  // port.
  std::string at = GetEnv("VX_TLS_RELAY").value_or("");
  if (at.empty()) {
    throw std::runtime_error("VX_TLS_RELAY nao definido: HTTPS precisa do relay de TLS");
  }
  return ConnectLoopback(at);
}

std::string RelayAsk(Sock s, const std::string& line) {
  if (!SendAll(s, line + "\n")) throw std::runtime_error("relay de TLS: envio falhou");
  std::string answer = ReadLine(s);
  // Every request is one line, and any reply not starting with "OK" becomes an exception carrying
  // the reply text.
  if (!answer.starts_with("OK")) throw std::runtime_error("relay de TLS: " + answer);
  return answer;
}
#endif

// ---- one connection: plain, or TLS on Linux ----

class Conn {
 public:
  // ssl is an SSL* for a TLS connection on Linux and null otherwise; Windows always passes null
  // and uses the socket directly.
  Conn(Sock s, void* ssl) : sock_(s), ssl_(ssl) {}
  int Read(char* buf, size_t size) {
#if !defined(_WIN32)
    // SSL_read returns bytes read, or 0 or less at close or error, the same convention as
    // RecvSome, so callers test n <= 0 either way.
    if (ssl_ != nullptr) return SSL_read(static_cast<SSL*>(ssl_), buf, static_cast<int>(size));
#endif
    return RecvSome(sock_, buf, size);
  }
  bool Write(std::string_view data) {
#if !defined(_WIN32)
    if (ssl_ != nullptr) {
      // SSL_write may report fewer bytes than asked, so this loops like SendAll.
      while (!data.empty()) {
        int n = SSL_write(static_cast<SSL*>(ssl_), data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
#endif
    return SendAll(sock_, data);
  }

 private:
  Sock sock_;
  void* ssl_;
};

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Any code without a phrase above gets "X".
    default: return "X";
  }
}

// The parts of a multipart/form-data body.
MultipartFormDataMap ParseMultipart(const std::string& type, const std::string& body) {
  MultipartFormDataMap out;
  size_t at = type.find("boundary=");
  // A type without a boundary parameter yields an empty map.
  if (at == std::string::npos) return out;
  std::string boundary = type.substr(at + 9);
  // The boundary runs to the end of the type string, with surrounding double quotes removed. For
  // example, boundary="b1" gives the delimiter "--b1".
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // "--" right after a delimiter marks the closing delimiter.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CR LF
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    // Content ends before the CR LF that precedes the next delimiter. A body without one stops
    // parsing and keeps the parts found so far.
    size_t next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string::npos) break;
    MultipartFormData part;
    part.content = body.substr(headEnd + 4, next - headEnd - 4);
    std::string head = body.substr(pos, headEnd - pos);
    for (size_t l = 0; l < head.size();) {
      size_t e = head.find("\r\n", l);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(l, e - l);
      l = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon), value = Trim(line.substr(colon + 1));
      if (EqualFoldASCII(name, "content-type")) part.content_type = value;
      if (!EqualFoldASCII(name, "content-disposition")) continue;
      // name="..." and filename="...", with \" and \\ escaped.
      for (const char* key : {"name=\"", "filename=\""}) {
        size_t k = 0;
        while ((k = value.find(key, k)) != std::string::npos) {
          // A key counts only at the start of the value or after a space or ';', so name=" is not
          // matched inside filename=". In `form-data; filename="a.xml"; name="nota"`, the first
          // hit for name=" sits inside filename and is skipped, and the second gives nota.
          if (k == 0 || value[k - 1] == ' ' || value[k - 1] == ';') break;
          ++k;
        }
        if (k == std::string::npos) continue;
        std::string text;
        for (size_t i = k + std::strlen(key); i < value.size() && value[i] != '"'; ++i) {
          // A backslash makes the next byte literal, so an escaped quote stays in the text instead
          // of ending it.
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          text.push_back(value[i]);
        }
        (std::string(key) == "name=\"" ? part.name : part.filename) = text;
      }
    }
    // The name is copied before part is moved, since the order in which emplace's arguments are
    // evaluated is not fixed.
    std::string key = part.name;
    out.emplace(key, std::move(part));
    // next points at the CR LF before the delimiter; skipping those two bytes lands on the
    // delimiter for the next round.
    pos = next + 2;
  }
  return out;
}

}  // namespace

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  // Lower-cases bytes through unsigned char, so "Content-Type" and "content-type" compare as equal
  // keys, while bytes above 0x7F compare as they are.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

bool DataSink::write(const char* data, size_t size) {
  // After done(), every write returns false. An empty write sends nothing, because a zero-length
  // chunk would end the body.
  if (done_ || size == 0) return !done_;
  char length[32];
  std::snprintf(length, sizeof length, "%llx\r\n", static_cast<unsigned long long>(size));
  // Frames one chunk: hex length, CR LF, the bytes, CR LF. For example, 26 bytes go out as
  // "1a\r\n", the data, then "\r\n".
  return send_(length + std::string(data, size) + "\r\n");
}

void DataSink::done() {
  // The last chunk is sent only once, and later calls do nothing. Answer's loop stops once
  // is_done() turns true.
  if (done_) return;
  done_ = true;
  send_("0\r\n\r\n");
}

void Response::set_header(const std::string& name, const std::string& value) {
  // emplace never replaces an entry already under this key; set_content and set_redirect erase
  // first so their value replaces any earlier one.
  headers.emplace(name, value);
}

void Response::set_content(std::string content, const std::string& contentType) {
  body = std::move(content);
  headers.erase("Content-Type");
  headers.emplace("Content-Type", contentType);
}

void Response::set_redirect(const std::string& url, int code) {
  headers.erase("Location");
  headers.emplace("Location", url);
  status = code;
}

void Response::set_chunked_content_provider(const std::string& contentType,
                                            std::function<bool(size_t, DataSink&)> p) {
  headers.erase("Content-Type");
  headers.emplace("Content-Type", contentType);
  provider = std::move(p);
}

std::string SeenRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  // A missing header reads the same as one present with an empty value.
  return it == headers.end() ? std::string() : it->second;
}

// ---- TestCert ----

#if defined(_WIN32)

TestCert::TestCert(const std::string& sans) {
  Sock s = RelayConnect();
  std::string answer;
  try {
    // The relay makes the certificate and answers "OK <id> <length>", followed by exactly length
    // bytes of PEM. If the request fails, the socket is closed before rethrowing.
    answer = RelayAsk(s, "CERT " + sans);  // "OK <id> <length>", then the PEM text
  } catch (...) {
    CloseSock(s);
    throw;
  }
  // "OK <id> <length>"
  size_t sp1 = answer.find(' '), sp2 = answer.rfind(' ');
  // For example, "OK 7 1234" gives sp1 = 2, sp2 = 4, id "7" and length 1234. With a single space,
  // sp1 equals sp2, so id stays empty and the answer is rejected.
  std::string id = sp1 < sp2 ? answer.substr(sp1 + 1, sp2 - sp1 - 1) : std::string();
  size_t length = sp1 < sp2 ? std::strtoull(answer.c_str() + sp2 + 1, nullptr, 10) : 0;
  if (id.empty() || length == 0) {
    CloseSock(s);
    throw std::runtime_error("relay de TLS: resposta invalida: " + answer);
  }
  std::string pem;
  char buf[4096];
  // Asks only for the bytes still owed, so nothing beyond the PEM is read. An early end leaves a
  // shorter pem, which is written as it is.
  while (pem.size() < length) {
    int n = RecvSome(s, buf, std::min(sizeof buf, length - pem.size()));
    if (n <= 0) break;
    pem.append(buf, static_cast<size_t>(n));
  }
  CloseSock(s);
  // LoopbackServer's TLS constructor sends this id back to the relay to select this certificate.
  relayId_ = id;
  // The process id plus a counter shared by every TestCert in the process keeps file names apart
  // within and across test processes.
  static std::atomic<int> serial{0};
  pemPath_ = TempFolder() + StrFormat("\\vx-test-ca-%lu-%d.pem",
                                      static_cast<unsigned long>(GetCurrentProcessId()), ++serial);
  if (Status st = WriteWholeFile(pemPath_, pem, 0); !st) {
    throw std::runtime_error("certificado: " + st.error().message());
  }
}

TestCert::~TestCert() {
  // A failure to remove the file is ignored.
  if (!pemPath_.empty()) IgnoreError(RemoveFile(pemPath_), "clean-up of a temporary file");
}

#else

TestCert::TestCert(const std::string& sans) {
  // Builds a self-signed certificate on a new P-256 key, with sans given in OpenSSL's extension
  // config syntax as subjectAltName. It is written out as PEM so clients can load it.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("openssl: sem memoria");
  // Version value 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from one hour before now until one day after.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vortanexa test"), -1, -1, 0);
  // Issuer equals subject and the certificate is signed with its own key, so it is its own root;
  // CA:TRUE lets a client use it as a trust anchor.
  X509_set_issuer_name(cert, subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, sans},
                                   {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("openssl: extensao invalida");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("openssl: assinatura");
  // cert_ and key_ stay owned here until the destructor; LoopbackServer's TLS constructor puts
  // them into its SSL_CTX.
  cert_ = cert;
  key_ = key;

  char path[] = "/tmp/vx-test-ca-XXXXXX";
  // mkstemp replaces XXXXXX in path with a unique suffix and creates the file, so pemPath_ keeps
  // the filled-in name.
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  FILE* f = fdopen(fd, "w");
  PEM_write_X509(f, cert);
  fclose(f);
  pemPath_ = path;
}

TestCert::~TestCert() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
  if (!pemPath_.empty()) unlink(pemPath_.c_str());
}

#endif

// ---- LoopbackServer ----

struct LoopbackServer::Impl {
  explicit Impl(LoopbackServer* owner) : owner(owner) {}

  void Start() {
    // Listen runs before the acceptor thread exists, so Accept always has a listener; if Listen
    // throws, no thread starts.
    listener = Listen(&plainPort);
    acceptor = std::thread([this] { Accept(); });
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu);
      // Accept checks stopping under the same mutex, so once this is set it adds no worker, and
      // the list swapped out below is final.
      stopping = true;
    }
    // Shutting the listener down makes a blocked accept return an error on Linux, which ends
    // Accept.
    ShutdownSock(listener);
#if defined(_WIN32)
    CloseSock(listener);  // only closing wakes a blocked accept here
#endif
    if (acceptor.joinable()) acceptor.join();
#if !defined(_WIN32)
    // Closed only after the join, so the acceptor never calls accept on a closed, possibly reused
    // descriptor.
    CloseSock(listener);
#endif
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> l(mu);
      // Shutting each open socket wakes workers blocked in recv or send; each worker closes its
      // own socket.
      for (Sock s : open) ShutdownSock(s);
      done.swap(workers);
    }
    // Joined outside mu, because each worker takes mu on its way out to leave open.
    for (std::thread& t : done) t.join();
    if (relay != kNoSock) CloseSock(relay);
#if !defined(_WIN32)
    // Freed only after every worker using it has been joined.
    if (ctx != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx));
#endif
  }

  void Accept() {
    for (;;) {
      Sock c = accept(listener, nullptr, nullptr);
      // accept fails once the listener is shut down or closed, ending the thread.
      if (c == kNoSock) return;
      std::lock_guard<std::mutex> l(mu);
      // A connection accepted while Stop runs is closed here instead of being given to a worker
      // that Stop would not join.
      if (stopping) {
        CloseSock(c);
        return;
      }
      // A client that stops reading an answer (one that discards the body)
      // must not hold the answering thread, and so Stop, for ever: under
      // wine a blocked send is not always woken when the peer goes away.
      SetTimeout(c, SO_SNDTIMEO, 5);
      open.insert(c);
      workers.emplace_back([this, c] {
        Serve(c);
        {
          std::lock_guard<std::mutex> l2(mu);
          // The socket leaves open before it is closed, so Stop never shuts down a descriptor the
          // system may already have given to another socket.
          open.erase(c);
        }
        CloseSock(c);
      });
    }
  }

  void Serve(Sock s) {
    void* ssl = nullptr;
#if !defined(_WIN32)
    // The TLS constructor sets ctx before Start and never changes it, so thread creation orders
    // this unlocked read.
    if (ctx != nullptr) {
      SSL* tls = SSL_new(static_cast<SSL_CTX*>(ctx));
      SSL_set_fd(tls, s);
      if (SSL_accept(tls) != 1) {  // e.g. the client refused the certificate
        SSL_free(tls);
        return;
      }
      ssl = tls;
    }
#endif
    Conn conn(s, ssl);
    std::string buf;
    char chunk[65536];
    // Appends up to 64 KiB more to buf; returns false at end of input or on error.
    auto fill = [&]() {
      int n = conn.Read(chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    };
    for (bool alive = true; alive;) {
      size_t end;
      // buf may already hold bytes of the next request from an earlier read, so the buffered text
      // is searched before reading more.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) {
          alive = false;
          break;
        }
      }
      if (!alive) break;
      Request req;
      std::string head = buf.substr(0, end);
      // Removes the head and its blank line, leaving any body and any later requests in buf.
      buf.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      std::string line = head.substr(0, lineEnd);
      // The request line splits at its first and last spaces, and a line with fewer than two
      // spaces ends the connection. For example, "GET /a?b=1 HTTP/1.1" gives method GET, target
      // /a?b=1 and path /a.
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) break;
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string version = line.substr(sp2 + 1);
      req.path = req.target.substr(0, req.target.find('?'));
      // lineEnd is npos when the head is only the request line, so no header is read. Each pass
      // takes the text between one CR LF and the next.
      for (size_t at = lineEnd; at != std::string::npos && at + 2 <= head.size();) {
        size_t e = head.find("\r\n", at + 2);
        std::string h = head.substr(at + 2, (e == std::string::npos ? head.size() : e) - at - 2);
        at = e;
        size_t colon = h.find(':');
        if (colon != std::string::npos) req.headers.emplace(h.substr(0, colon), Trim(h.substr(colon + 1)));
      }
      auto header = [&](const char* name) {
        auto it = req.headers.find(name);
        return it == req.headers.end() ? std::string() : it->second;
      };
      if (EqualFoldASCII(header("Transfer-Encoding"), "chunked")) {
        for (;;) {
          size_t le;
          while ((le = buf.find("\r\n")) == std::string::npos) {
            if (!fill()) return;
          }
          // strtoul stops at the first non-hex byte, so a chunk extension is ignored; "1a;x" gives
          // 26.
          size_t size = std::strtoul(buf.substr(0, le).c_str(), nullptr, 16);
          // Waits until the chunk and both CR LF pairs are buffered. End of input in the middle of
          // a body drops the connection without an answer.
          while (buf.size() < le + 2 + size + 2) {
            if (!fill()) return;
          }
          req.body.append(buf, le + 2, size);
          buf.erase(0, le + 2 + size + 2);
          if (size == 0) break;
        }
      } else if (std::string cl = header("Content-Length"); !cl.empty()) {
        // std::stoul throws on a non-numeric Content-Length.
        size_t want = std::stoul(cl);
        while (buf.size() < want) {
          if (!fill()) return;
        }
        req.body = buf.substr(0, want);
        buf.erase(0, want);
      }
      // Only HTTP/1.1 without Connection: close keeps the connection; an HTTP/1.0 request gets one
      // answer and then the socket closes.
      alive = !EqualFoldASCII(header("Connection"), "close") && version == "HTTP/1.1";
      if (std::string type = header("Content-Type"); type.starts_with("multipart/form-data")) {
        req.files = ParseMultipart(type, req.body);
      }

      Response res;
      owner->Dispatch(req, res);
      // A failed write ends the loop, as does a chunk provider returning false.
      if (!Answer(conn, req, res)) break;
    }
#if !defined(_WIN32)
    if (ssl != nullptr) {
      SSL_shutdown(static_cast<SSL*>(ssl));
      SSL_free(static_cast<SSL*>(ssl));
    }
#endif
  }

  // Writes the answer; false when the connection is done with.
  static bool Answer(Conn& conn, const Request& req, Response& res) {
    std::string out = StrFormat("HTTP/1.1 %d %s\r\n", res.status, Reason(res.status));
    for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
    // 1xx, 204 and 304 answers carry neither a body nor Content-Length.
    const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
    // With a provider, the headers go out with Transfer-Encoding: chunked and the body comes
    // through sink. The status and HEAD rules below do not apply.
    if (res.provider) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      if (!conn.Write(out)) return false;
      size_t sent = 0;  // body bytes so far
      DataSink sink([&conn, &sent](std::string_view piece) {
        sent += piece.size();
        return conn.Write(piece);
      });
      // The provider is called again until it calls done(); a false return drops the connection.
      while (!sink.is_done()) {
        if (!res.provider(sent, sink)) return false;
      }
      return true;
    }
    if (!bodiless) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    out += "\r\n";
    // HEAD still gets the Content-Length of the body it would have had, but no body bytes.
    if (req.method != "HEAD" && !bodiless) out += res.body;
    return conn.Write(out);
  }

  LoopbackServer* owner;
  Sock listener = kNoSock;
  int plainPort = 0;
  std::thread acceptor;
  std::mutex mu;
  bool stopping = false;
  // Sockets of connections still being served, kept so Stop can shut them down.
  std::set<Sock> open;
  // Worker threads are joined only in Stop, so finished threads stay here for the server's whole
  // life.
  std::vector<std::thread> workers;
  void* ctx = nullptr;    // SSL_CTX*, Linux HTTPS
  Sock relay = kNoSock;   // the relay's control connection, Windows HTTPS
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>(this)) {
  impl_->Start();
  port_ = impl_->plainPort;
}

LoopbackServer::LoopbackServer(const TestCert& cert)
    : impl_(std::make_unique<Impl>(this)), tls_(true) {
#if defined(_WIN32)
  impl_->Start();
  // The plain listener must exist first, because its port is sent to the relay.
  impl_->relay = RelayConnect();
  std::string answer = RelayAsk(impl_->relay, StrFormat("TLS %s %d", cert.relayId_.c_str(),
                                                         impl_->plainPort));
  // The answer is "OK <port>", and the number after "OK " becomes port_, so URL() names the
  // relay's port rather than plainPort.
  port_ = std::atoi(answer.c_str() + 3);
#else
  signal(SIGPIPE, SIG_IGN);  // SSL_write to a client that left
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate(ctx, static_cast<X509*>(cert.cert_)) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(cert.key_)) != 1) {
    throw std::runtime_error("openssl: contexto TLS");
  }
  // Set before Start because workers read ctx without locking.
  impl_->ctx = ctx;
  impl_->Start();
  port_ = impl_->plainPort;
#endif
}

// Stops every thread before the members go away, so no worker calls Dispatch on a destroyed
// server.
LoopbackServer::~LoopbackServer() { impl_->Stop(); }

void LoopbackServer::Dispatch(const Request& req, Response& res) {
  Handler h;
  {
    std::lock_guard<std::mutex> l(mu_);
    SeenRequest seen{req.method, req.path, req.headers, req.body, req.files};
    // Every request is recorded, routed or not, before its handler runs. For multipart requests
    // the body is dropped, since its parts are in files.
    if (!req.files.empty()) seen.body.clear();
    seen_.push_back(std::move(seen));
    auto it = routes_.find({req.method, req.path});
    // The handler is copied out and called after mu_ is released. Handlers can then call Route or
    // Requests without deadlock, and requests on different connections run in parallel.
    if (it != routes_.end()) h = it->second;
  }
  if (!h) {
    // An unrouted method and path pair gets 404 with an empty body.
    res.status = 404;
    return;
  }
  h(req, res);
}

void LoopbackServer::Route(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard<std::mutex> l(mu_);
  // A later Route for the same method and path replaces the earlier handler.
  routes_[{method, path}] = std::move(h);
}

void LoopbackServer::Script(const std::string& method, const std::string& path,
                            std::vector<Reply> replies) {
  // Replies are served in order, and after the last one it repeats: with three replies, the fourth
  // and later calls get the third. The counter and list are shared by every copy of the handler
  // and guarded by their own mutex, because workers call it concurrently.
  auto next = std::make_shared<size_t>(0);
  auto shared = std::make_shared<std::vector<Reply>>(std::move(replies));
  auto m = std::make_shared<std::mutex>();
  Route(method, path, [next, shared, m](const Request&, Response& res) {
    Reply r;
    {
      std::lock_guard<std::mutex> l(*m);
      r = (*shared)[std::min(*next, shared->size() - 1)];
      ++*next;
    }
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    // An empty reply body leaves the body and Content-Type unset.
    if (!r.body.empty()) res.set_content(r.body, r.contentType);
  });
}

std::string LoopbackServer::URL() const {
  return StrFormat("%s://127.0.0.1:%d", tls_ ? "https" : "http", port_);
}

std::string LoopbackServer::LocalhostURL() const {
  // Same port as URL(), but with the host name localhost instead of the address.
  return StrFormat("%s://localhost:%d", tls_ ? "https" : "http", port_);
}

std::vector<SeenRequest> LoopbackServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  // Returns a copy, so callers can read it while more requests arrive.
  return seen_;
}

std::vector<SeenRequest> LoopbackServer::Requests(const std::string& path) const {
  std::vector<SeenRequest> out;
  for (SeenRequest& r : Requests()) {
    // Compares against the path without its query string.
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

// ---- RawServer ----

std::string RawRequest::Header(const std::string& name) const {
  // Scans the lines after the request line, matching the name case-insensitively, and the first
  // match wins. head ends with its blank line, so the loop stops there. The value is trimmed of
  // spaces and tabs.
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    size_t end = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, end - at - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos && EqualFoldASCII(line.substr(0, colon), name)) {
      size_t b = line.find_first_not_of(" \t", colon + 1);
      size_t e = line.find_last_not_of(" \t");
      return b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
    }
    at = end;
  }
  return {};
}

RawServer::RawServer(Responder respond) : respond_(std::move(respond)) {
  // The thread starts after Listen has filled port_ and fd_, so Serve and URL() see them set.
  fd_ = static_cast<intptr_t>(Listen(&port_));
  thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  // Same order as LoopbackServer's Stop: shut down, close on Windows to wake accept, join, then
  // close on Linux.
  ShutdownSock(ToSock(fd_));  // wakes the blocked accept (Linux)
#if defined(_WIN32)
  CloseSock(ToSock(fd_));  // wakes it here
#endif
  thread_.join();
#if !defined(_WIN32)
  CloseSock(ToSock(fd_));
#endif
}

std::string RawServer::URL() const { return StrFormat("http://127.0.0.1:%d", port_); }

std::vector<RawRequest> RawServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

void RawServer::Serve() {
  for (;;) {
    Sock c = accept(ToSock(fd_), nullptr, nullptr);
    if (c == kNoSock) return;
    // A receive timeout stops a client that never finishes its request from holding the only
    // serving thread.
    SetTimeout(c, SO_RCVTIMEO, 5);
    std::string data;
    char buf[65536];
    RawRequest req;
    bool complete = false;
    size_t need = std::string::npos;
    for (;;) {
      if (need == std::string::npos) {
        size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
          req.head = data.substr(0, end + 4);
          std::string cl = req.Header("Content-Length");
          // For example, a 100-byte head with Content-Length: 20 gives need = 120. Without
          // Content-Length, the request ends with its head.
          need = end + 4 + (cl.empty() ? 0 : std::stoul(cl));
        }
      }
      if (need != std::string::npos && data.size() >= need) {
        req.body = data.substr(req.head.size(), need - req.head.size());
        complete = true;
        break;
      }
      int n = RecvSome(c, buf, sizeof buf);
      // An incomplete request at end of input or timeout is neither recorded nor answered.
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (complete) {
      {
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(req);
      }
      // The responder's text is sent as it is, so it must be a whole HTTP response such as
      // RawReply builds; a failed send is ignored.
      SendAll(c, respond_(req));
    }
    // Each connection is closed after one answer, whatever the request asked.
    ShutdownSock(c);
    CloseSock(c);
  }
}

int ClosedPort() {
  // The server is destroyed before returning, so the port was just released and nothing in this
  // process listens on it.
  LoopbackServer gone;
  return gone.port();
}

Reply TokenReply(const std::string& access, const std::string& refresh, int64_t expires) {
  // An empty string omits its field and INT64_MIN omits expires_in. For example, ("a", "", 3600)
  // gives {"access_token":"a","expires_in":3600}.
  nlohmann::json j = nlohmann::json::object();
  if (!access.empty()) j["access_token"] = access;
  if (!refresh.empty()) j["refresh_token"] = refresh;
  if (expires != INT64_MIN) j["expires_in"] = expires;
  return Reply(200, j.dump());
}

std::string RawReply(int status, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
  // Content-Length and Connection: close come before the caller's headers; a caller header with
  // the same name is added as a second line.
  std::string out = StrFormat("HTTP/1.1 %d X\r\n", status) + "Content-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out + "\r\n" + body;
}

// ---- ScopedEnv ----

void ScopedEnv::Remember(const std::string& name) {
  // Only the first touch of a name saves it, so the value restored is the one from before this
  // ScopedEnv, however many times it was changed.
  for (const auto& [n, v] : saved_) {
    if (n == name) return;
  }
  saved_.emplace_back(name, GetEnv(name.c_str()));
}

ScopedEnv& ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  SetEnv(name.c_str(), value);
  return *this;
}

ScopedEnv& ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  UnsetEnv(name.c_str());
  return *this;
}

ScopedEnv& ScopedEnv::ClearProxies() {
  // Removes both spellings of each proxy variable; each is remembered, so it comes back on
  // destruction.
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                        "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
    Unset(n);
  }
  return *this;
}

ScopedEnv::~ScopedEnv() {
  // Each saved name gets its old value back, or is removed if it had none before.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      SetEnv(it->first.c_str(), *it->second);
    } else {
      UnsetEnv(it->first.c_str());
    }
  }
}

}  // namespace vx::testlib
