#include "tests/testlib/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/strings.h"

namespace vx::testlib {

std::string SeenRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// ---- TestCert ----

TestCert::TestCert(const std::string& sans) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("openssl: sem memoria");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vortanexa test"), -1, -1, 0);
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
  cert_ = cert;
  key_ = key;

  char path[] = "/tmp/vx-test-ca-XXXXXX";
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

// ---- LoopbackServer ----

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) { Start(); }

LoopbackServer::LoopbackServer(const TestCert& cert)
    : server_(std::make_unique<httplib::SSLServer>(static_cast<X509*>(cert.x509()),
                                                   static_cast<EVP_PKEY*>(cert.privateKey()))),
      tls_(true) {
  Start();
}

void LoopbackServer::Start() {
  Handler all = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
  server_->Get(".*", all).Post(".*", all).Put(".*", all).Delete(".*", all);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("bind 127.0.0.1 falhou");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it here.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  server_->stop();
  thread_.join();
}

void LoopbackServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler h;
  {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(SeenRequest{req.method, req.path, req.headers, req.body, req.files});
    auto it = routes_.find({req.method, req.path});
    if (it != routes_.end()) h = it->second;
  }
  if (!h) {
    res.status = 404;
    return;
  }
  h(req, res);
}

void LoopbackServer::Route(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard<std::mutex> l(mu_);
  routes_[{method, path}] = std::move(h);
}

void LoopbackServer::Script(const std::string& method, const std::string& path,
                            std::vector<Reply> replies) {
  auto next = std::make_shared<size_t>(0);
  auto shared = std::make_shared<std::vector<Reply>>(std::move(replies));
  auto m = std::make_shared<std::mutex>();
  Route(method, path, [next, shared, m](const httplib::Request&, httplib::Response& res) {
    Reply r;
    {
      std::lock_guard<std::mutex> l(*m);
      r = (*shared)[std::min(*next, shared->size() - 1)];
      ++*next;
    }
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    if (!r.body.empty()) res.set_content(r.body, r.contentType);
  });
}

std::string LoopbackServer::URL() const {
  return StrFormat("%s://127.0.0.1:%d", tls_ ? "https" : "http", port_);
}

std::string LoopbackServer::LocalhostURL() const {
  return StrFormat("%s://localhost:%d", tls_ ? "https" : "http", port_);
}

std::vector<SeenRequest> LoopbackServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

std::vector<SeenRequest> LoopbackServer::Requests(const std::string& path) const {
  std::vector<SeenRequest> out;
  for (SeenRequest& r : Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

// ---- RawServer ----

std::string RawRequest::Header(const std::string& name) const {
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
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw server: bind falhou");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
  thread_.join();
  close(fd_);
}

std::string RawServer::URL() const { return StrFormat("http://127.0.0.1:%d", port_); }

std::vector<RawRequest> RawServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

void RawServer::Serve() {
  for (;;) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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
          need = end + 4 + (cl.empty() ? 0 : std::stoul(cl));
        }
      }
      if (need != std::string::npos && data.size() >= need) {
        req.body = data.substr(req.head.size(), need - req.head.size());
        complete = true;
        break;
      }
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (complete) {
      {
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(req);
      }
      std::string out = respond_(req);
      for (size_t off = 0; off < out.size();) {
        ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    close(c);
  }
}

std::string RawReply(int status, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = StrFormat("HTTP/1.1 %d X\r\nContent-Length: %zu\r\nConnection: close\r\n",
                              status, body.size());
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out + "\r\n" + body;
}

// ---- ScopedEnv ----

void ScopedEnv::Remember(const std::string& name) {
  for (const auto& [n, v] : saved_) {
    if (n == name) return;
  }
  const char* v = std::getenv(name.c_str());
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

ScopedEnv& ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  unsetenv(name.c_str());
  return *this;
}

ScopedEnv& ScopedEnv::ClearProxies() {
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                        "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
    Unset(n);
  }
  return *this;
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

}  // namespace vx::testlib
