// Loopback servers for the network tests: an in-process HTTP (or HTTPS)
// server on 127.0.0.1 that records every request it sees, a raw TCP server
// that records the exact bytes of each request (also usable as a tiny
// proxy), a throw-away self-signed certificate, and a scoped environment.
//
// Thread contract: the servers answer on threads of their own; Route and
// Script are called before requests arrive; Requests may be called at any
// time and returns a copy.
#ifndef VORTANEXA_TESTS_TESTLIB_LOOPBACK_H_
#define VORTANEXA_TESTS_TESTLIB_LOOPBACK_H_

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vx::testlib {

// One request as the server parsed it.
struct SeenRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;  // names matched without regard to letter case
  std::string body;          // empty for multipart bodies: see files
  httplib::MultipartFormDataMap files;

  // The first value of `name`, or empty text.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

// A canned answer.
struct Reply {
  Reply(int status = 200, std::string body = {},
        std::vector<std::pair<std::string, std::string>> headers = {},
        std::string contentType = "application/json")
      : status(status),
        body(std::move(body)),
        headers(std::move(headers)),
        contentType(std::move(contentType)) {}
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType;
};

// A self-signed certificate with the subject alternative names `sans`
// ("DNS:localhost", "IP:127.0.0.1", ...), its key, and its PEM text in a
// temporary file (removed by the destructor) that a client can trust.
class TestCert {
 public:
  explicit TestCert(const std::string& sans);
  ~TestCert();
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;

  const std::string& pemPath() const { return pemPath_; }
  void* x509() const { return cert_; }       // X509*
  void* privateKey() const { return key_; }  // EVP_PKEY*

 private:
  void* cert_ = nullptr;
  void* key_ = nullptr;
  std::string pemPath_;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // A plain HTTP server.
  LoopbackServer();
  // An HTTPS server presenting `cert`.
  explicit LoopbackServer(const TestCert& cert);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Answers `method` `path` (exact path) with `h`. Unrouted requests get 404.
  void Route(const std::string& method, const std::string& path, Handler h);
  // Answers the n-th request to `method` `path` with replies[n]; the last
  // reply repeats.
  void Script(const std::string& method, const std::string& path, std::vector<Reply> replies);

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https).
  std::string URL() const;
  // "http://localhost:PORT": the same server under another host name.
  std::string LocalhostURL() const;

  std::vector<SeenRequest> Requests() const;
  // Requests to `path` only.
  std::vector<SeenRequest> Requests(const std::string& path) const;

 private:
  void Start();
  void Dispatch(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<SeenRequest> seen_;
};

// The raw bytes of one request read by RawServer.
struct RawRequest {
  std::string head;  // request line and header lines, up to and with CR LF CR LF
  std::string body;  // Content-Length bytes

  std::string RequestLine() const { return head.substr(0, head.find("\r\n")); }
  // The first value of header `name` (letter case ignored), trimmed.
  std::string Header(const std::string& name) const;
};

// A one-request-per-connection HTTP server over a plain socket. `respond`
// gets each request and returns the raw bytes to send back, after which the
// connection is closed.
class RawServer {
 public:
  using Responder = std::function<std::string(const RawRequest&)>;
  explicit RawServer(Responder respond);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string URL() const;
  std::vector<RawRequest> Requests() const;

 private:
  void Serve();

  Responder respond_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RawRequest> seen_;
};

// "HTTP/1.1 <status> X" with Content-Length and the given body.
std::string RawReply(int status, const std::string& body = {},
                     const std::vector<std::pair<std::string, std::string>>& headers = {});

// Sets and unsets environment variables, restoring every one it touched
// when destroyed.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& Set(const std::string& name, const std::string& value);
  ScopedEnv& Unset(const std::string& name);
  // Unsets every proxy variable the HTTP client reads.
  ScopedEnv& ClearProxies();

 private:
  void Remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vx::testlib

#endif  // VORTANEXA_TESTS_TESTLIB_LOOPBACK_H_
