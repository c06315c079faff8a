#include "tools/devserver/devserver.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "platform/os/file.h"
#include "platform/os/random.h"

namespace vx::devserver {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kHost[] = "127.0.0.1";

// Compact output. Invalid UTF-8 in strings, such as a submitted email echoed in a reply, is
// replaced instead of making dump throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void ReplyJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(Dump(body), "application/json");
}

void ReplyError(httplib::Response& res, int status, std::string_view message) {
  ReplyJson(res, status, Json{{"error", message}});
}

// `prefix` and 48 random hexadecimal digits. Fails when the system's random
// source does.
Result<std::string> RandomToken(std::string_view prefix) {
  Result<std::string> hex = RandomHex(48);
  if (!hex) return Fail(hex.error());
  return std::string(prefix) + *hex;
}

// The uploaded name reduced to a safe file name: no folder part, only
// [A-Za-z0-9._-], at most 200 bytes, never empty.
std::string SafeName(std::string_view name) {
  // The 200-byte cut comes before the replacement, and each byte of a multi-byte character becomes
  // its own '_': "çx.zip" gives "__x.zip".
  std::string out(BaseName(name).substr(0, 200));
  for (char& c : out) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return out.empty() ? std::string("upload") : out;
}

// The highest number that prefixes a "<digits>-..." file in `dir`, or 0.
int64_t HighestSeq(const std::string& dir) {
  // Parses leading digits that are followed at once by '-', so "000042-a.zip" counts as 42.
  // Temporary ".000043-….part" files start with '.' and are skipped. A folder that cannot be
  // opened yields 0.
  int64_t best = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
    if (ec == std::errc() && p != name.data() && p < name.data() + name.size() && *p == '-') {
      best = std::max(best, v);
    }
  }
  closedir(d);
  return best;
}

Status WriteNewFile(const std::string& path, std::string_view bytes) {
  // With kExclusive the open fails if the path exists; Store relies on that to detect a number
  // that is already taken. After a failed write the partial file is removed.
  Result<File> f = File::Create(path, File::kExclusive);
  if (!f) return Fail(Error::Wrap("open " + path + ": %w", f.error()));
  if (Status w = f->WriteAll(bytes); !w) {
    f->Close();
    IgnoreError(RemoveFile(path), "the write's failure is the one reported");
    return Fail(Error::Wrap("write " + path + ": %w", w.error()));
  }
  return {};
}

Result<std::string> ReadArchiveFile(const std::string& path) {
  Result<std::string> bytes = ReadWholeFile(path);
  if (!bytes) return Fail(Error::Wrap("read " + path + ": %w", bytes.error()));
  return bytes;
}

// Returns the port in host order for IPv4 and IPv6, and 0 for any other family, so a Unix socket
// never matches a real port.
uint16_t SocketPort(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

// Resets (TCP RST) this process's connection whose local port is
// `localPort` and whose peer's port is `peerPort`. The descriptor stays
// open (the server closes it as usual); only the connection is dropped.
bool ResetConnection(int localPort, int peerPort) {
  // Finds the socket by matching both its local and its peer port. The listening socket has no
  // peer, so getpeername fails for it and it is skipped.
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return false;
  bool done = false;
  while (dirent* e = readdir(d)) {
    int fd = -1;
    std::string_view name = e->d_name;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    // Skips "." and "..", which are not numbers, and the descriptor of the directory stream
    // itself.
    if (ec != std::errc() || p != name.data() + name.size() || fd == dirfd(d)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
    if (SocketPort(local) != localPort) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    if (SocketPort(peer) != peerPort) continue;
    // Linger on with a zero timeout makes the server's later close of this descriptor abort the
    // connection instead of sending a FIN.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    // Disconnecting an established TCP socket sends a reset.
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    connect(fd, &unspec, sizeof unspec);
    done = true;
    break;
  }
  closedir(d);
  return done;
}

// Reads the rest of a request body and throws it away, so that an early
// answer reaches a client that is still sending. False when the body could
// not be read to its end (the connection is then not to be reused).
bool Drain(const httplib::Request& req, const httplib::ContentReader& reader) {
  // Both callbacks accept every chunk and keep nothing. The result is the reader's own, false when
  // the body could not be read to its end.
  if (req.is_multipart_form_data()) {
    return reader([](const httplib::MultipartFormData&) { return true; },
                  [](const char*, size_t) { return true; });
  }
  return reader([](const char*, size_t) { return true; });
}

// Reads the start of a request body: the first read at most.
void ReadStart(const httplib::Request& req, const httplib::ContentReader& reader) {
  // The callbacks return false, so the reader stops after the first chunk. The reset fault uses
  // this so that the reset lands while the client is still sending.
  if (req.is_multipart_form_data()) {
    reader([](const httplib::MultipartFormData&) { return false; },
           [](const char*, size_t) { return false; });
  } else {
    reader([](const char*, size_t) { return false; });
  }
}

// Reads a multipart/form-data body and checks that it holds exactly one
// part, named "file", with a file name.
Result<httplib::MultipartFormData> ReadFilePart(const httplib::Request& req,
                                                const httplib::ContentReader& reader) {
  if (!req.is_multipart_form_data()) {
    // The body is drained so that the 400 reaches the client. The drain's result is not needed
    // because HandleUpload closes the connection on any failed part.
    Drain(req, reader);
    return Fail(Error::New("Content-Type is not multipart/form-data"));
  }
  std::vector<httplib::MultipartFormData> parts;
  // The archive is nearly the whole body: grow its buffer once.
  uint64_t length = 0;
  std::string cl = req.get_header_value("Content-Length");
  // A missing or non-numeric Content-Length leaves 0, and then nothing is reserved.
  std::from_chars(cl.data(), cl.data() + cl.size(), length);
  bool ok = reader(
      [&](const httplib::MultipartFormData& f) {
        parts.push_back(f);
        // The reservation is capped at 1 GiB, so a huge claimed length cannot force one large
        // allocation up front.
        if (parts.size() == 1) parts.back().content.reserve(std::min<uint64_t>(length, 1u << 30));
        // Returning false on the 17th part header aborts the read, so a body with too many parts
        // fails as "malformed" rather than with the part count.
        return parts.size() <= 16;
      },
      [&](const char* data, size_t n) {
        // Appends each chunk to the part whose header came last.
        if (!parts.empty()) parts.back().content.append(data, n);
        return true;
      });
  if (!ok) return Fail(Error::New("malformed multipart/form-data body"));
  if (parts.size() != 1) {
    return Fail(Error::New(StrFormat("expected one part, got %zu", parts.size())));
  }
  if (parts[0].name != "file") {
    return Fail(Error::New("the part is not named \"file\""));
  }
  if (parts[0].filename.empty()) return Fail(Error::New("the part has no file name"));
  return std::move(parts[0]);
}

enum class Fault { kNone, kReset, kUnavailable, kRateLimited };

// n counts admitted uploads from 1. The order of checks gives reset precedence over 503, and 503
// over 429. The burst is clamped to [1, failEvery], and the last `burst` uploads of each group of
// failEvery fail. Example: failEvery 5 and failBurst 2 give n=4, where (4-1)%5=3 ≥ 5-2, and n=5,
// 9, 10 and so on; n=3 gives 2 and passes.
Fault FaultFor(int64_t n, const Faults& f) {
  if (f.resetEvery > 0 && n % f.resetEvery == 0) return Fault::kReset;
  if (f.failEvery > 0) {
    int64_t burst = std::clamp(f.failBurst, 1, f.failEvery);
    if ((n - 1) % f.failEvery >= f.failEvery - burst) return Fault::kUnavailable;
  }
  if (f.rateLimitEvery > 0 && n % f.rateLimitEvery == 0) return Fault::kRateLimited;
  return Fault::kNone;
}

}  // namespace

// The name is matched case-insensitively and the first match is returned. A missing header gives
// "", the same as an empty value; HasHeader tells the two apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& kv : headers) {
    if (EqualFoldASCII(kv.first, name)) return true;
  }
  return false;
}

DevServer::DevServer(Options options) : options_(std::move(options)) {
  MutexLock l(&mu_);
  // faults_ is the live copy that SetFaults replaces; options_.faults keeps the settings given at
  // construction.
  faults_ = options_.faults;
}

DevServer::~DevServer() { Stop(); }

// Stop resets server_, so Start may be called again after it. The second call reuses the port of
// the first unless options_.port names one, so a restarted server keeps its URL.
Result<int> DevServer::Start() {
  if (server_) return Fail(Error::New("devserver: already started"));
  if (!options_.storeDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options_.storeDir, ec);
    if (ec) {
      return Fail(
          Error::New("devserver: cannot create " + options_.storeDir + ": " + ec.message()));
    }
    int64_t high = HighestSeq(options_.storeDir);
    MutexLock l(&mu_);
    // Numbering resumes above the files already in the folder, and max keeps numbers rising across
    // restarts of this object.
    nextSeq_ = std::max(nextSeq_, high + 1);
  }
  struct sigaction sa {};
  // Ignoring SIGPIPE makes a write to a client that hung up fail instead of ending the process. A
  // handler already installed by the host program is left in place.
  if (sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);

  auto server = std::make_unique<httplib::Server>();
  server->set_keep_alive_timeout(1);
  server->Post("/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
    HandleLogin(req, res);
  });
  server->Post("/auth/refresh", [this](const httplib::Request& req, httplib::Response& res) {
    HandleRefresh(req, res);
  });
  server->Post("/upload/zip-rar-processar",
               [this](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) { HandleUpload(req, res, reader); });
  // A request without a body never reaches the reader form above.
  server->Post(
      "/upload/zip-rar-processar", [this](const httplib::Request& req, httplib::Response& res) {
        // A reader whose callbacks see no data and report success, so the empty body fails in
        // ReadFilePart like any other bad body.
        httplib::ContentReader empty(
            [](httplib::ContentReceiver) { return true; },
            [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return true; });
        HandleUpload(req, res, empty);
      });

  int want;
  {
    MutexLock l(&mu_);
    want = options_.port != 0 ? options_.port : port_;
  }
  int port = want;
  if (want != 0) {
    if (!server->bind_to_port(kHost, want)) {
      return Fail(Error::New(StrFormat("devserver: cannot listen on %s:%d", kHost, want)));
    }
  } else {
    port = server->bind_to_any_port(kHost);
    if (port <= 0) return Fail(Error::New("devserver: cannot listen on 127.0.0.1"));
  }
  {
    MutexLock l(&mu_);
    stopping_ = false;
    port_ = port;
  }
  // The thread holds a raw pointer; Stop joins the thread before it resets server_, so the pointer
  // stays valid while the loop runs.
  httplib::Server* raw = server.get();
  server_ = std::move(server);
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so Stop() right after
  // Start() needs the loop to be up.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // Polls for up to 10 seconds; if the loop is still not up by then, the port is returned anyway.
  while (!raw->is_running() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

void DevServer::Stop() {
  if (!server_) return;
  {
    MutexLock l(&mu_);
    // stopping_ is set and waiters are woken before stop(), so that uploads held or sleeping in
    // Delay return instead of keeping their workers busy during shutdown.
    stopping_ = true;
  }
  wakeCV_.SignalAll();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

int DevServer::port() const {
  MutexLock l(&mu_);
  return port_;
}

std::string DevServer::URL() const { return StrFormat("http://%s:%d", kHost, port()); }

void DevServer::SetFaults(const Faults& faults) {
  MutexLock l(&mu_);
  faults_ = faults;
}

void DevServer::HoldUploads(int64_t from) {
  {
    MutexLock l(&mu_);
    // Example: HoldUploads(3) answers uploads 1 and 2 and holds 3 onward in Delay; a later
    // HoldUploads(5) lets 3 and 4 go. A value of 0 or less releases every held upload.
    holdFrom_ = from > 0 ? from : 0;
  }
  wakeCV_.SignalAll();  // a later `from` lets go of the requests before it
}

void DevServer::ReleaseUploads() { HoldUploads(0); }

Counters DevServer::counters() const {
  MutexLock l(&mu_);
  return counters_;
}

std::vector<StoredArchive> DevServer::Archives() const {
  MutexLock l(&mu_);
  std::vector<StoredArchive> out;
  out.reserve(archives_.size());
  // A copy is returned, so the caller can read it without holding mu_.
  for (const auto& kv : archives_) out.push_back(kv.second);
  return out;
}

Result<std::string> DevServer::ReadArchive(const StoredArchive& archive) const {
  // A file on disk is read without the lock; an archive kept in memory is copied out under it.
  if (!archive.path.empty()) return ReadArchiveFile(archive.path);
  MutexLock l(&mu_);
  auto it = memory_.find(archive.seq);
  if (it == memory_.end()) {
    return Fail(Error::New(StrFormat("devserver: no archive %lld", (long long)archive.seq)));
  }
  return *it->second;
}

Result<std::vector<ZipEntry>> DevServer::ReadEntries(const StoredArchive& archive) const {
  if (!archive.path.empty()) return ReadZipFile(archive.path, ZipRead::kData);
  std::shared_ptr<const std::string> bytes;
  {
    MutexLock l(&mu_);
    auto it = memory_.find(archive.seq);
    if (it == memory_.end()) {
      return Fail(Error::New(StrFormat("devserver: no archive %lld", (long long)archive.seq)));
    }
    // Only the shared_ptr is copied under the lock. Parsing then runs unlocked, while the pointer
    // keeps the bytes alive.
    bytes = it->second;
  }
  return ReadZip(*bytes, ZipRead::kData);
}

RecordedRequest DevServer::LastRequest() const {
  MutexLock l(&mu_);
  return last_;
}

// Every handler call replaces last_. Uploads pass an empty body here, so the archive bytes are not
// held twice.
void DevServer::Record(const httplib::Request& req, std::string body) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.body = std::move(body);
  for (const auto& [k, v] : req.headers) {
    // Pseudo-headers that the HTTP library adds for the peer's address.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    r.headers.emplace_back(k, v);
  }
  MutexLock l(&mu_);
  last_ = std::move(r);
}

// A no-op when options_.log is null.
void DevServer::Log(const httplib::Request& req, int status, std::string_view note) const {
  if (!options_.log) return;
  std::string line = StrFormat("%s %s %d", req.method.c_str(), req.path.c_str(), status);
  if (!note.empty()) line.append(" ").append(note);
  options_.log(line);
}

Result<DevServer::TokenPair> DevServer::NewTokenPair() {
  // Both tokens are drawn before any state changes, so a failure of either one issues nothing.
  Result<std::string> access = RandomToken("at-");
  if (!access) return Fail(access.error());
  Result<std::string> refresh = RandomToken("rt-");
  if (!refresh) return Fail(refresh.error());
  return TokenPair{std::move(*access), std::move(*refresh)};
}

std::string DevServer::IssueTokens(const TokenPair& tokens, std::string_view email) {
  auto ttl = options_.tokenTTL;
  {
    MutexLock l(&mu_);
    // Each login adds a new pair, and earlier tokens of the same account stay valid. Uses start at
    // 0 for the expireTokensAfter limit.
    accessTokens_[tokens.access] = Token{Clock::now() + ttl, 0};
    refreshTokens_[tokens.refresh] = std::string(email);
  }
  return Dump(Json{{"access_token", tokens.access},
                   {"refresh_token", tokens.refresh},
                   {"expires_in", std::chrono::duration_cast<std::chrono::seconds>(ttl).count()}});
}

void DevServer::HandleLogin(const httplib::Request& req, httplib::Response& res) {
  Record(req, req.body);
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an object and so
  // ends in a 400.
  Json j = Json::parse(req.body, nullptr, false);
  auto email = j.is_object() ? j.find("email") : j.end();
  auto password = j.is_object() ? j.find("password") : j.end();
  if (!j.is_object() || email == j.end() || password == j.end() || !email->is_string() ||
      !password->is_string()) {
    {
      MutexLock l(&mu_);
      ++counters_.loginFailures;
    }
    ReplyError(res, 400, "expected a JSON object with string members email and password");
    Log(req, 400, "malformed");
    return;
  }
  const std::string& e = email->get_ref<const std::string&>();
  const std::string& p = password->get_ref<const std::string&>();
  // A linear, case-sensitive match of both email and password against the configured accounts.
  bool known = std::any_of(options_.accounts.begin(), options_.accounts.end(),
                           [&](const Account& a) { return a.email == e && a.password == p; });
  if (!known) {
    {
      MutexLock l(&mu_);
      ++counters_.loginFailures;
    }
    ReplyError(res, 401, "invalid e-mail or password");
    Log(req, 401, "");
    return;
  }
  Result<TokenPair> tokens = NewTokenPair();
  // A failing random source gives a 500, which counts neither as a login nor as a login failure.
  if (!tokens) {
    ReplyError(res, 500, tokens.error().message());
    Log(req, 500, "no tokens");
    return;
  }
  res.status = 200;
  res.set_content(IssueTokens(*tokens, e), "application/json");
  {
    MutexLock l(&mu_);
    ++counters_.logins;
  }
  Log(req, 200, "");
}

void DevServer::HandleRefresh(const httplib::Request& req, httplib::Response& res) {
  Record(req, req.body);
  Json j = Json::parse(req.body, nullptr, false);
  auto token = j.is_object() ? j.find("refresh_token") : j.end();
  // Drawn first, so that a failing random source leaves the refresh token usable.
  Result<TokenPair> tokens = NewTokenPair();
  int status = 200;
  std::string email;
  {
    MutexLock l(&mu_);
    // The checks and the erase happen under one lock, so of two refreshes with the same token only
    // one can succeed. The 400 and 500 cases come before the lookup, so an injected fault does not
    // use up the token.
    if (!j.is_object() || token == j.end() || !token->is_string()) {
      status = 400;
    } else if (faults_.failRefresh || !tokens) {
      status = 500;
    } else if (auto it = refreshTokens_.find(token->get_ref<const std::string&>());
               it == refreshTokens_.end()) {
      status = 401;
    } else {
      email = std::move(it->second);
      // The refresh token is single-use. The access token issued with it stays registered until
      // its own expiry.
      refreshTokens_.erase(it);
    }
    if (status == 200) {
      ++counters_.refreshes;
    } else {
      ++counters_.refreshFailures;
    }
  }
  switch (status) {
    case 400:
      ReplyError(res, 400, "expected a JSON object with a string member refresh_token");
      break;
    case 500:
      ReplyError(res, 500,
                 tokens ? "refresh unavailable (injected fault)" : tokens.error().message());
      break;
    case 401:
      ReplyError(res, 401, "unknown or used refresh token");
      break;
    default:
      res.status = 200;
      res.set_content(IssueTokens(*tokens, email), "application/json");
  }
  Log(req, status, "");
}

void DevServer::Delay(std::chrono::milliseconds d, int64_t n) {
  MutexLock l(&mu_);
  while (!stopping_ && n > 0 && holdFrom_ > 0 && n >= holdFrom_) wakeCV_.Wait();
  if (d <= std::chrono::milliseconds::zero()) return;
  auto deadline = Clock::now() + d;
  // A wake-up from HoldUploads or Stop re-checks stopping_, and otherwise the wait goes on toward
  // the same deadline.
  while (!stopping_) {
    if (!wakeCV_.WaitUntil(deadline)) break;
  }
}

void DevServer::HandleUpload(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
  Record(req, "");
  // Admission: the token check, and the request's number for the faults.
  Check check = Check::kOk;
  int64_t n = 0;
  Faults faults;
  {
    std::string auth = req.get_header_value("Authorization");
    std::string token;
    // The "Bearer " prefix is matched in any case, and the size test makes sure a token follows
    // it: "bearer abc" yields "abc".
    if (auth.size() > 7 && EqualFoldASCII(std::string_view(auth).substr(0, 7), "Bearer ")) {
      token = auth.substr(7);
    }
    MutexLock l(&mu_);
    ++counters_.uploadRequests;
    faults = faults_;
    auto it = token.empty() ? accessTokens_.end() : accessTokens_.find(token);
    if (token.empty()) {
      check = Check::kMissing;
    } else if (it == accessTokens_.end()) {
      check = Check::kUnknown;
    } else if (Clock::now() >= it->second.expiresAt ||
               (faults.expireTokensAfter > 0 && it->second.uses >= faults.expireTokensAfter)) {
      check = Check::kExpired;
    } else {
      ++it->second.uses;
      n = ++uploadNumber_;
    }
    if (check != Check::kOk) ++counters_.unauthorized;
  }

  if (check != Check::kOk) {
    // The body is drained so that the 401 reaches a client that is still sending; if that fails,
    // the connection is not kept.
    if (!Drain(req, reader)) res.set_header("Connection", "close");
    Delay(faults.delay, n);
    const char* why = check == Check::kMissing   ? "missing bearer token"
                      : check == Check::kUnknown ? "unknown bearer token"
                                                 : "expired bearer token";
    res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    ReplyError(res, 401, why);
    Log(req, 401, why);
    return;
  }

  Fault fault = FaultFor(n, faults);
  if (fault == Fault::kReset) {
    ReadStart(req, reader);
    // Uses the request's local port when it is set, otherwise the server's port.
    int local = req.local_port > 0 ? req.local_port : port();
    bool reset = ResetConnection(local, req.remote_port);
    if (reset) {
      MutexLock l(&mu_);
      ++counters_.resets;
    }
    // When the reset took place nothing of this answer reaches the peer.
    res.set_header("Connection", "close");
    ReplyError(res, 500, "connection reset (injected fault)");
    // Logged with status 0 because the peer receives no answer.
    Log(req, 0, reset ? "connection reset (fault)" : "connection reset failed");
    return;
  }

  // The whole body is read even for the 503 and 429 faults, so the client has finished sending
  // before the answer goes out.
  Result<httplib::MultipartFormData> part = ReadFilePart(req, reader);
  if (fault == Fault::kUnavailable || fault == Fault::kRateLimited) {
    // A non-multipart body was already drained in ReadFilePart; a multipart read that failed may
    // have left bytes unread.
    if (!part && req.is_multipart_form_data()) res.set_header("Connection", "close");
    Delay(faults.delay, n);
    if (fault == Fault::kUnavailable) {
      {
        MutexLock l(&mu_);
        ++counters_.unavailable;
      }
      ReplyError(res, 503, "service unavailable (injected fault)");
      Log(req, 503, "fault");
    } else {
      {
        MutexLock l(&mu_);
        ++counters_.rateLimited;
      }
      if (!faults.retryAfter.empty()) res.set_header("Retry-After", faults.retryAfter);
      ReplyError(res, 429, "rate limited (injected fault)");
      Log(req, 429,
          "fault, Retry-After: " +
              (faults.retryAfter.empty() ? std::string("(none)") : faults.retryAfter));
    }
    return;
  }

  // Counts the rejection, applies the configured delay, then answers and logs.
  auto reject = [&](int status, const std::string& why) {
    {
      MutexLock l(&mu_);
      ++counters_.rejected;
    }
    Delay(faults.delay, n);
    ReplyError(res, status, why);
    Log(req, status, why);
  };
  if (!part) {
    // The body may not have been read to its end.
    res.set_header("Connection", "close");
    reject(400, part.error().message());
    return;
  }
  // kVerify inflates every entry and checks its CRC-32, while kIndex reads only the directory.
  auto entries =
      ReadZip(part->content, options_.verifyEntries ? ZipRead::kVerify : ZipRead::kIndex);
  if (!entries) {
    reject(422, "broken zip archive: " + entries.error().message());
    return;
  }
  if (entries->empty()) {
    reject(422, "zip archive without entries");
    return;
  }
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  // count and size are taken before the content is moved into Store.
  size_t count = names.size();
  uint64_t size = part->content.size();
  Result<StoredArchive> stored = Store(std::move(part->filename), std::move(part->content_type),
                                       std::move(part->content), std::move(names));
  // The delay comes after Store, so a held upload already shows in Archives() while its answer
  // waits.
  Delay(faults.delay, n);
  if (!stored) {
    ReplyError(res, 500, stored.error().message());
    Log(req, 500, stored.error().message());
    return;
  }
  // The stored file's base name, or empty for an archive kept in memory.
  std::string file = stored->path.empty() ? std::string() : std::string(BaseName(stored->path));
  ReplyJson(res, 200,
            Json{{"status", "ok"},
                 {"seq", stored->seq},
                 {"file", file},
                 {"entries", count},
                 {"size", size}});
  Log(req, 200,
      StrFormat("stored #%lld %s (%zu entries, %llu bytes)", (long long)stored->seq, file.c_str(),
                count, (unsigned long long)size));
}

Result<StoredArchive> DevServer::Store(std::string name, std::string contentType, std::string bytes,
                                       std::vector<std::string> entryNames) {
  StoredArchive a;
  a.name = std::move(name);
  a.contentType = std::move(contentType);
  a.size = bytes.size();
  a.entryNames = std::move(entryNames);
  // Kept in memory: the number, the bytes and the listing are all set under one lock.
  if (options_.storeDir.empty()) {
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    MutexLock l(&mu_);
    a.seq = nextSeq_++;
    memory_[a.seq] = std::move(shared);
    ++counters_.uploadsAccepted;
    archives_[a.seq] = a;
    return a;
  }
  // Example: seq 7 and name "a b.zip" give "000007-a_b.zip", written first as
  // ".000007-a_b.zip.part". %06lld pads to at least six digits.
  std::string safe = SafeName(a.name);
  // Another server may share the folder: a taken number moves on to the next.
  for (int attempt = 0; attempt < 100; ++attempt) {
    {
      MutexLock l(&mu_);
      // A number is used up even when its file turns out to be taken.
      a.seq = nextSeq_++;
    }
    std::string file = StrFormat("%06lld-%s", (long long)a.seq, safe.c_str());
    std::string tmp = options_.storeDir + "/." + file + ".part";
    std::string finalPath = options_.storeDir + "/" + file;
    Status w = WriteNewFile(tmp, bytes);
    if (!w) {
      // Another writer already holds this temporary name, so the next number is tried.
      if (IsAlreadyExists(w.error())) continue;
      return Fail(w.error());
    }
    // link() never replaces an existing file, unlike rename().
    int rc = link(tmp.c_str(), finalPath.c_str());
    // errno is saved before unlink can change it.
    int err = errno;
    // The temporary name is removed whether or not the link succeeded; after a success the data
    // stays reachable through finalPath.
    unlink(tmp.c_str());
    if (rc != 0) {
      const Error linkError = Error::FromErrno(err);
      if (IsAlreadyExists(linkError)) continue;
      return Fail(Error::Wrap("link " + finalPath + ": %w", linkError));
    }
    // The archive is counted and listed only once its final file exists.
    a.path = finalPath;
    MutexLock l(&mu_);
    ++counters_.uploadsAccepted;
    archives_[a.seq] = a;
    return a;
  }
  // Reached after 100 numbers in a row were taken.
  return Fail(Error::New("devserver: no free file name in " + options_.storeDir));
}

}  // namespace vx::devserver
