// Loopback servers for the network tests: an in-process HTTP (or HTTPS)
// server on 127.0.0.1 that records every request it sees, a raw TCP server
// that records the exact bytes of each request (also usable as a tiny
// proxy), a port where nothing listens, the token answer of a sign-in, a
// throw-away self-signed certificate, and a scoped environment.
// They run on Linux and on Windows (under wine too), so the tests of the
// HTTP client, the authentication client and the uploader run against both
// transports.
//
// TLS: on Linux the server speaks TLS itself (OpenSSL). On Windows, where no
// OpenSSL is at hand, the server speaks plain HTTP and a TLS relay in front
// of it (tests/testlib/tls_relay.py, on the machine's own loopback, named
// by the variable VX_TLS_RELAY="127.0.0.1:PORT") makes the certificate and
// terminates TLS; without a relay, making a TestCert fails the test.
//
// Thread contract: the servers answer on threads of their own; Route and
// Script are called before requests arrive; Requests may be called at any
// time and returns a copy.
#ifndef VORTANEXA_TESTS_TESTLIB_LOOPBACK_H_
#define VORTANEXA_TESTS_TESTLIB_LOOPBACK_H_

#include <chrono>
#include <cstdint>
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

// ASCII-only, case-insensitive order for header names.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;

// One part of a multipart/form-data body.
struct MultipartFormData {
  std::string name;
  std::string content;
  std::string filename;
  std::string content_type;
};
using MultipartFormDataMap = std::multimap<std::string, MultipartFormData>;

// One request as the server parsed it, for handlers.
struct Request {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as in the request line
  Headers headers;
  std::string body;
  MultipartFormDataMap files;  // the parts of a multipart/form-data body, by name
};

// Where a chunked answer's handler writes its pieces; each goes out at once.
class DataSink {
 public:
  explicit DataSink(std::function<bool(std::string_view)> send) : send_(std::move(send)) {}
  bool write(const char* data, size_t size);
  void done();
  bool is_done() const { return done_; }

 private:
  std::function<bool(std::string_view)> send_;
  bool done_ = false;
};

// The answer a handler fills in.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Called again and again, with the bytes sent so far, until it calls
  // done() or returns false (which drops the connection).
  std::function<bool(size_t, DataSink&)> provider;

  void set_header(const std::string& name, const std::string& value);
  void set_content(std::string body, const std::string& contentType);
  void set_redirect(const std::string& url, int status = 302);
  void set_chunked_content_provider(const std::string& contentType,
                                    std::function<bool(size_t, DataSink&)> provider);
};

// One request as the server saw it, for assertions.
struct SeenRequest {
  std::string method;
  std::string path;
  Headers headers;  // names matched without regard to letter case
  std::string body;  // empty for multipart bodies: see files
  MultipartFormDataMap files;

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

// A self-signed certificate (and CA) with the subject alternative names
// `sans` ("DNS:localhost", "IP:127.0.0.1", ...), its key, and its PEM text in
// a temporary file (removed by the destructor) that a client can trust.
class TestCert {
 public:
  explicit TestCert(const std::string& sans);
  ~TestCert();
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;

  const std::string& pemPath() const { return pemPath_; }

 private:
  friend class LoopbackServer;
  void* cert_ = nullptr;  // X509*, Linux
  void* key_ = nullptr;   // EVP_PKEY*, Linux
  std::string relayId_;   // the relay's name for it, Windows
  std::string pemPath_;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const Request&, Response&)>;

  // A plain HTTP server.
  LoopbackServer();
  // An HTTPS server presenting `cert`.
  explicit LoopbackServer(const TestCert& cert);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Answers `method` `path` (exact path, query left out) with `h`. Unrouted
  // requests get 404.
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
  struct Impl;
  void Dispatch(const Request& req, Response& res);

  std::unique_ptr<Impl> impl_;
  bool tls_ = false;
  int port_ = 0;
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
  intptr_t fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RawRequest> seen_;
};

// A port on 127.0.0.1 where nothing listens: one a server held a moment
// ago, so a connection to it is refused.
int ClosedPort();

// A sign-in (or renewal) answer: 200 with a JSON object of "access_token",
// "expires_in" and "refresh_token"; an empty token, or `expires` of
// INT64_MIN, leaves its key out.
Reply TokenReply(const std::string& access, const std::string& refresh, int64_t expires);

// "HTTP/1.1 <status> X" with Content-Length and the given body.
std::string RawReply(int status, const std::string& body = {},
                     const std::vector<std::pair<std::string, std::string>>& headers = {});

// Sets and unsets environment variables, restoring every one it touched
// when destroyed. (On Windows names are case-blind: "http_proxy" and
// "HTTP_PROXY" are one variable.)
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
