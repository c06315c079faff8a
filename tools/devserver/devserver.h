// DevServer: the development processing server. It serves the three
// endpoints the uploader talks to, on 127.0.0.1 only:
//
//   POST /auth/login                 {"email","password"} -> 200 tokens | 400 | 401
//   POST /auth/refresh               {"refresh_token"}    -> 200 tokens | 400 | 401
//   POST /upload/zip-rar-processar   bearer token + multipart/form-data with one
//                                    part "file" carrying a ZIP archive
//                                    -> 200 | 400 (multipart) | 401 | 422 (zip)
//
// Token answers are {"access_token","refresh_token","expires_in"}. Refresh
// tokens are single-use. An access token is refused (401) when unknown,
// past its lifetime, or used up by Faults::expireTokensAfter. Accepted
// archives are stored (see Options::storeDir) and can be inspected.
//
// Faults (503, 429, expired tokens, failing refresh, slow answers, connection
// resets) are injected on demand; see Faults. Passwords and tokens are never
// logged.
//
// Thread contract: every public method may be called from any thread, also
// while requests are being served. Start/Stop are not to be called
// concurrently with each other. Inspection methods return copies. The log
// callback is called on the server's worker threads, with no lock held.
//
// Process-wide effect: Start() ignores SIGPIPE (when it is at its default),
// because a fault may leave a peer writing to a reset connection.
#ifndef VORTANEXA_TOOLS_DEVSERVER_DEVSERVER_H_
#define VORTANEXA_TOOLS_DEVSERVER_DEVSERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "tools/devserver/zip_reader.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace vx::devserver {

struct Account {
  std::string email;
  std::string password;
};

// Faults for demos and tests. Upload requests that pass the token check are
// numbered n = 1, 2, 3, ... in arrival order, for the life of the DevServer
// (across Stop/Start). The rules below refer to that n; a 401 takes no
// number. When several rules hit one request, the first in this order wins:
// reset, 503, 429.
struct Faults {
  // > 0: of every failEvery consecutive numbers, the last failBurst are
  // answered 503 (failBurst 1: every Nth; failBurst == failEvery: all).
  int failEvery = 0;
  int failBurst = 1;
  // > 0: every rateLimitEvery-th request is answered 429, carrying
  // "Retry-After: <retryAfter>"; an empty retryAfter omits the header.
  int rateLimitEvery = 0;
  std::string retryAfter = "1";
  // > 0: an access token passes the upload token check this many times;
  // afterwards it counts as expired (401), as if its lifetime had ended.
  int expireTokensAfter = 0;
  // Every /auth/refresh is answered 500 (the refresh token stays unused).
  bool failRefresh = false;
  // Every answer of the upload endpoint is held back this long after the
  // request was read. Stop() cuts the wait short.
  std::chrono::milliseconds delay{0};
  // > 0: on every resetEvery-th request the server reads the start of the
  // body (one read, at most what has arrived) and then resets the TCP
  // connection (RST); no answer is sent.
  int resetEvery = 0;
};

struct Options {
  int port = 0;  // 0: a free port, chosen at the first Start
  std::vector<Account> accounts;
  // Lifetime of access tokens; "expires_in" is its whole seconds.
  std::chrono::milliseconds tokenTTL = std::chrono::hours(1);
  // Where accepted archives go, as <storeDir>/<seq>-<name>: seq is a
  // six-digit (or longer) number that continues after the highest one
  // already in the folder, name the uploaded file name reduced to
  // [A-Za-z0-9._-] (other bytes become '_', any folder part is dropped).
  // The folder is created when missing. Empty: archives are kept in memory.
  std::string storeDir;
  // Inflate every entry of an upload and check its CRC-32 (else only the
  // central directory is read).
  bool verifyEntries = true;
  Faults faults;
  // One line per request (method, path, status, sizes); null: silent.
  std::function<void(std::string_view line)> log;
};

// An accepted archive.
struct StoredArchive {
  int64_t seq = 0;
  // The part's file name exactly as it stands between the quotes of its
  // Content-Disposition header, escapes included (a\"b.zip stays a\"b.zip).
  std::string name;
  std::string contentType;              // the part's Content-Type
  std::string path;                     // the stored file; empty when kept in memory
  uint64_t size = 0;                    // bytes of the archive
  std::vector<std::string> entryNames;  // in central-directory order
};

struct Counters {
  int64_t logins = 0;           // /auth/login answered 200
  int64_t loginFailures = 0;    // /auth/login answered 400 or 401
  int64_t refreshes = 0;        // /auth/refresh answered 200
  int64_t refreshFailures = 0;  // /auth/refresh answered 400, 401 or 500
  int64_t uploadRequests = 0;   // every request to the upload endpoint
  int64_t uploadsAccepted = 0;  // answered 200 (and stored)
  int64_t unauthorized = 0;     // upload requests answered 401
  int64_t rejected = 0;         // upload requests answered 400 or 422
  int64_t unavailable = 0;      // 503 by Faults::failEvery
  int64_t rateLimited = 0;      // 429 by Faults::rateLimitEvery
  int64_t resets = 0;           // connections reset by Faults::resetEvery
};

// A request as it arrived. Upload requests keep no body (see Archives).
struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of header `name` (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class DevServer {
 public:
  explicit DevServer(Options options);
  ~DevServer();  // Stop()s
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own; returns the port.
  // After a Stop, Start listens again on the same port (a server that goes
  // away and comes back); accounts, tokens, counters and archives survive.
  Result<int> Start();
  // Stops listening, cuts fault delays short and waits for the requests in
  // progress. Idle keep-alive connections may delay it by about a second.
  void Stop();

  int port() const;
  std::string URL() const;  // "http://127.0.0.1:<port>"

  // Replaces the fault settings; requests that arrive later see them.
  void SetFaults(const Faults& faults);

  // Holds the answers of upload requests numbered `from` and later (the
  // numbers of Faults) where Faults::delay holds them, after the archive is
  // stored, until ReleaseUploads() or Stop(); requests already waiting are
  // held too. For tests that keep an upload in flight for as long as they
  // look at the run. `from` <= 0 holds nothing.
  void HoldUploads(int64_t from = 1);
  void ReleaseUploads();

  Counters counters() const;
  std::vector<StoredArchive> Archives() const;  // in seq order
  // The archive's bytes, from its file or from memory.
  Result<std::string> ReadArchive(const StoredArchive& archive) const;
  // Every entry of the archive with its content.
  Result<std::vector<ZipEntry>> ReadEntries(const StoredArchive& archive) const;
  // The last request to any endpoint (the last upload request included).
  RecordedRequest LastRequest() const;

 private:
  struct Token {
    std::chrono::steady_clock::time_point expiresAt;
    int uses = 0;
  };
  enum class Check { kOk, kMissing, kUnknown, kExpired };

  void HandleLogin(const httplib::Request& req, httplib::Response& res);
  void HandleRefresh(const httplib::Request& req, httplib::Response& res);
  void HandleUpload(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader);
  void Record(const httplib::Request& req, std::string body) EXCLUDES(mu_);
  struct TokenPair {
    std::string access;
    std::string refresh;
  };
  // Fails when the system's random source does.
  static Result<TokenPair> NewTokenPair();
  // Makes `tokens` valid for `email`; the token answer's JSON body.
  std::string IssueTokens(const TokenPair& tokens, std::string_view email) EXCLUDES(mu_);
  Result<StoredArchive> Store(std::string name, std::string contentType, std::string bytes,
                              std::vector<std::string> entryNames) EXCLUDES(mu_);
  // Waits while upload request `n` is held, then for `d`; Stop() cuts
  // both short. n = 0 (no number) is never held.
  void Delay(std::chrono::milliseconds d, int64_t n) EXCLUDES(mu_);
  void Log(const httplib::Request& req, int status, std::string_view note) const;

  const Options options_;

  mutable Mutex mu_;
  CondVar wakeCV_{&mu_};  // Stop and ReleaseUploads wake the waits of Delay
  bool stopping_ GUARDED_BY(mu_) = false;
  int64_t holdFrom_ GUARDED_BY(mu_) = 0;
  Faults faults_ GUARDED_BY(mu_);
  std::map<std::string, Token> accessTokens_ GUARDED_BY(mu_);
  std::map<std::string, std::string> refreshTokens_ GUARDED_BY(mu_);  // -> e-mail
  int64_t uploadNumber_ GUARDED_BY(mu_) = 0;
  int64_t nextSeq_ GUARDED_BY(mu_) = 1;
  Counters counters_ GUARDED_BY(mu_);
  std::map<int64_t, StoredArchive> archives_ GUARDED_BY(mu_);
  std::map<int64_t, std::shared_ptr<const std::string>> memory_ GUARDED_BY(mu_);
  RecordedRequest last_ GUARDED_BY(mu_);
  int port_ GUARDED_BY(mu_) = 0;

  // Owned by the thread calling Start/Stop.
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace vx::devserver

#endif  // VORTANEXA_TOOLS_DEVSERVER_DEVSERVER_H_
