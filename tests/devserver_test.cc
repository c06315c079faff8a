/*
 * Tests a development HTTP server that hands out bearer tokens on login and refresh, accepts one
 * ZIP archive per multipart upload, stores it, and can inject faults on a schedule. Helpers build
 * stored ZIP archives and multipart bodies by hand, so tests can feed the server duplicate names,
 * empty entries and damaged bytes. The DevServerTest fixture starts a DevServer with one account
 * and a temporary folder, logs in, and posts uploads; tests then check status codes, the server's
 * counters, its archive list and the files on disk. The last tests parse command lines directly
 * and spawn the built program with posix_spawn, reading the first line it writes to stdout.
 */
#include "tools/devserver/devserver.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/os/random.h"
#include "tests/testlib/wait.h"
#include "tools/devserver/cli.h"

// Passed to posix_spawn so the spawned program inherits this process's environment.
extern char** environ;

namespace vx::devserver {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using vx::testing::WaitFor;

// The only account that Serve gives each server; Login posts exactly these credentials.
constexpr char kEmail[] = "ana@escritorio.com.br";
// Contains a colon, the character that splits e-mail from password on the command line, though
// here it reaches Options directly.
constexpr char kPassword[] = "s3nha:secreta";
// Every upload in these tests is posted here, and RecordedRequest paths are compared against it.
constexpr char kUploadPath[] = "/upload/zip-rar-processar";

// ---- fixtures: archives and multipart bodies -------------------------------

void Put16(std::string& s, uint32_t v) {
  // Writes little-endian, low byte first: 0x1234 appends 0x34 then 0x12. Bits above the low 16 are
  // dropped.
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& s, uint32_t v) {
  // Two 16-bit halves, low half first, give the four little-endian bytes of a 32-bit field.
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive with "stored" (uncompressed) entries, written by hand so
// that duplicate names and corruptions are possible.
std::string StoredZip(const Entries& entries) {
  // `out` collects each entry's header, name and data in turn; `central` collects the matching
  // directory entries, which go after all the data.
  std::string out, central;
  for (const auto& [name, data] : entries) {
    // zlib's crc32 seeded with 0 over the raw bytes; because nothing is compressed, the same CRC
    // goes into both headers.
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
    // Where this entry's header starts, which its directory entry points back to.
    uint32_t offset = static_cast<uint32_t>(out.size());
    Put32(out, 0x04034b50);
    // Version 20, then flags, method 0 (stored), time and date, all zero.
    Put16(out, 20), Put16(out, 0), Put16(out, 0), Put16(out, 0), Put16(out, 0);
    // Compressed and uncompressed sizes are equal because entries are stored as is.
    Put32(out, crc), Put32(out, data.size()), Put32(out, data.size());
    // Name length, then a zero-length extra field. Signature, five 16-bit and three 32-bit fields
    // plus these two make a 30-byte header before the name.
    Put16(out, name.size()), Put16(out, 0);
    out += name;
    out += data;
    // Directory entry: versions, flags, method, time, date, CRC, sizes, name length, empty extra
    // and comment fields, disk and attributes, then the offset recorded above.
    Put32(central, 0x02014b50);
    Put16(central, 20), Put16(central, 20), Put16(central, 0), Put16(central, 0);
    Put16(central, 0), Put16(central, 0);
    Put32(central, crc), Put32(central, data.size()), Put32(central, data.size());
    Put16(central, name.size()), Put16(central, 0), Put16(central, 0), Put16(central, 0);
    Put16(central, 0), Put32(central, 0), Put32(central, offset);
    central += name;
  }
  // The directory begins right after the last entry's data.
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  // End record: both disk numbers zero, then the entry count twice. With no entries this still
  // yields a well-formed, empty archive, which the "no entries" case relies on.
  Put16(out, 0), Put16(out, 0), Put16(out, entries.size()), Put16(out, entries.size());
  Put32(out, central.size()), Put32(out, cd_offset), Put16(out, 0);
  return out;
}

// The first and third entries share a name but differ in content, and the second is empty, so
// duplicates and zero-length data are exercised; tests compare results to these by index.
const Entries kEntries = {{"35240112345678000190550010000012341000012345-nfe.xml", "<nfeProc/>"},
                          {"vazio.xml", ""},
                          {"35240112345678000190550010000012341000012345-nfe.xml", "<outra/>"}};

// Parts in every multipart body here are delimited by "--" plus this string.
constexpr char kBoundary[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";

// One part, as the uploader writes it.
std::string FilePart(std::string_view filename, std::string_view data,
                     std::string_view field = "file") {
  // One part with its closing delimiter; `field` lets a test name the form field something other
  // than "file".
  std::string b = kBoundary;
  std::string s = "--" + b + "\r\n";
  s += "Content-Disposition: form-data; name=\"" + std::string(field) + "\"; filename=\"" +
       std::string(filename) + "\"\r\n";
  s += "Content-Type: application/octet-stream\r\n\r\n";
  s += data;
  // The CRLF before the delimiter belongs to the delimiter, not the data, so the archive arrives
  // byte for byte. This closing line is b.size() + 6 bytes long.
  s += "\r\n--" + b + "--\r\n";
  return s;
}

// The Content-Type whose boundary matches FilePart's bodies.
std::string MultipartType() { return std::string("multipart/form-data; boundary=") + kBoundary; }

std::string MakeTempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, inside the string's own buffer.
  std::string pattern = (fs::temp_directory_path() / "devserver-test-XXXXXX").string();
  // A failure is recorded without stopping the test, and the pattern is then returned unchanged.
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  return pattern;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True when every character of `s` is one of `set`.
bool AllOf(std::string_view s, std::string_view set) {
  // An empty `s` counts as true.
  return s.find_first_not_of(set) == std::string_view::npos;
}

// "<six or more digits>-<[A-Za-z0-9._-]+>"
bool IsSafeStoredName(std::string_view f) {
  // Only the first dash splits: "000001-batch-x-1.zip" has it at 6, passes, and keeps later dashes
  // in the tail; "12345-a" fails with the dash at 5, and "123456-" fails with nothing after it.
  size_t dash = f.find('-');
  return dash != std::string_view::npos && dash >= 6 && dash + 1 < f.size() &&
         AllOf(f.substr(0, dash), "0123456789") &&
         AllOf(f.substr(dash + 1),
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-");
}

// The three fields of a login answer; left empty when Login fails.
struct Tokens {
  std::string access, refresh;
  int64_t expires_in = 0;
};

// ---- in-process server fixture ----------------------------------------------

class DevServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The server goes before its folder. The folder is shared by every Serve call in one test and
    // removed only here.
    server_.reset();
    if (!store_.empty()) fs::remove_all(store_);
  }

  // Starts a server with one account, storing into a fresh folder unless
  // `in_memory`.
  DevServer& Serve(Options o = {}, bool in_memory = false) {
    // Any accounts already in `o` are replaced by the single fixture account.
    o.accounts = {{kEmail, kPassword}};
    if (!in_memory) {
      // Made once per test, so a second Serve on the fixture reuses the same folder, as the
      // restart test needs.
      if (store_.empty()) store_ = MakeTempDir();
      o.storeDir = store_;
    }
    // Assigning destroys the previous server, if any, before the new one is started below.
    server_ = std::make_unique<DevServer>(std::move(o));
    auto port = server_->Start();
    // The error is only formatted when the expectation fails; the server is returned even then.
    EXPECT_TRUE(port.has_value()) << port.error().message();
    return *server_;
  }

  // A fresh client per call, pointed at the running server's port.
  httplib::Client Client() { return httplib::Client("127.0.0.1", server_->port()); }

  httplib::Result PostJson(const std::string& path, const std::string& body) {
    return Client().Post(path, body, "application/json");
  }

  Tokens Login() {
    // A failed login records a non-fatal failure and gives empty Tokens, so later calls fail with
    // 401 instead of crashing.
    auto r = PostJson("/auth/login", Json{{"email", kEmail}, {"password", kPassword}}.dump());
    EXPECT_TRUE(r && r->status == 200);
    if (!r || r->status != 200) return {};
    Json j = Json::parse(r->body);
    return {j["access_token"], j["refresh_token"], j["expires_in"]};
  }

  httplib::Result Upload(const std::string& token, const std::string& body,
                         const std::string& content_type = MultipartType()) {
    // The Accept header is sent so the recorded request can be checked for it.
    httplib::Headers h = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
    return Client().Post(kUploadPath, h, body, content_type);
  }

  httplib::Result UploadZip(const std::string& token, const std::string& name = "batch-a-1.zip") {
    return Upload(token, FilePart(name, StoredZip(kEntries)));
  }

  std::string store_;
  std::unique_ptr<DevServer> server_;
};

// ---- authentication ---------------------------------------------------------

TEST_F(DevServerTest, LoginAnswersByCredentialsAndBodyShape) {
  // A 90-second TTL is expected back as expires_in 90, so the field is in seconds.
  Options o;
  o.tokenTTL = std::chrono::seconds(90);
  DevServer& s = Serve(o);
  struct Case {
    const char* label;
    std::string body;
    int status;
  } cases[] = {
      {"right credentials", Json{{"email", kEmail}, {"password", kPassword}}.dump(), 200},
      {"wrong password", Json{{"email", kEmail}, {"password", "s3nha"}}.dump(), 401},
      {"unknown e-mail", Json{{"email", "x@y.z"}, {"password", kPassword}}.dump(), 401},
      {"e-mail differs in case",
       Json{{"email", "ANA@escritorio.com.br"}, {"password", kPassword}}.dump(), 401},
      {"not JSON", "email=ana", 400},
      {"truncated JSON", R"({"email":"ana@escritorio.com.br","password":)", 400},
      {"password missing", Json{{"email", kEmail}}.dump(), 400},
      {"password not a string", R"({"email":"ana@escritorio.com.br","password":123})", 400},
      {"array", "[]", 400},
      {"empty body", "", 400},
  };
  // All cases hit one server and only the first succeeds, so logins ends at 1 and loginFailures at
  // 9; malformed bodies that get 400 count as failures too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = PostJson("/auth/login", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Parsed without exceptions: a non-JSON answer becomes a discarded value and fails is_object,
    // so error answers must be JSON objects as well.
    Json j = Json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r->body;
    if (c.status == 200) {
      EXPECT_EQ(j["expires_in"], 90);
      EXPECT_TRUE(j["access_token"].is_string() && !j["access_token"].get<std::string>().empty());
      EXPECT_TRUE(j["refresh_token"].is_string() && !j["refresh_token"].get<std::string>().empty());
      EXPECT_NE(j["access_token"], j["refresh_token"]);
    } else {
      EXPECT_TRUE(j.contains("error"));
    }
  }
  EXPECT_EQ(s.counters().logins, 1);
  EXPECT_EQ(s.counters().loginFailures, 9);
  // The last case posted is still the last recorded request.
  EXPECT_EQ(s.LastRequest().path, "/auth/login");
}

TEST_F(DevServerTest, RefreshTokensAreSingleUse) {
  DevServer& s = Serve();
  Tokens first = Login();
  std::string body = Json{{"refresh_token", first.refresh}}.dump();
  auto r = PostJson("/auth/refresh", body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // The recorded body is the raw bytes that were posted.
  EXPECT_EQ(s.LastRequest().body, body);
  Json j = Json::parse(r->body);
  std::string access = j["access_token"], refresh = j["refresh_token"];
  EXPECT_NE(access, first.access);
  EXPECT_NE(refresh, first.refresh);

  // The access token from the refresh is accepted for uploads.
  auto up = UploadZip(access);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);

  struct Case {
    const char* label;
    std::string body;
    int status;
  } cases[] = {
      {"used refresh token", body, 401},
      {"unknown refresh token", Json{{"refresh_token", "rt-nope"}}.dump(), 401},
      {"access token given as refresh token", Json{{"refresh_token", access}}.dump(), 401},
      {"not JSON", "refresh_token=x", 400},
      {"refresh_token not a string", R"({"refresh_token":7})", 400},
      {"the new refresh token", Json{{"refresh_token", refresh}}.dump(), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto rr = PostJson("/auth/refresh", c.body);
    ASSERT_TRUE(rr);
    EXPECT_EQ(rr->status, c.status);
  }
  EXPECT_EQ(s.counters().refreshes, 2);
  EXPECT_EQ(s.counters().refreshFailures, 5);
}

TEST_F(DevServerTest, UploadsNeedALiveBearerToken) {
  DevServer& s = Serve();
  Tokens t = Login();
  std::string body = FilePart("batch-a-1.zip", StoredZip(kEntries));
  struct Case {
    const char* label;
    std::optional<std::string> authorization;
  } cases[] = {
      {"no header", std::nullopt},
      {"scheme alone", "Bearer"},
      {"scheme and space", "Bearer "},
      {"unknown token", "Bearer at-0000"},
      {"refresh token", "Bearer " + t.refresh},
      {"other scheme", "Basic " + t.access},
      {"token with a tail", "Bearer " + t.access + "x"},
  };
  // Each case must get 401 with WWW-Authenticate; "token with a tail" shows the token must match
  // whole, not as a prefix.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    httplib::Headers h;
    if (c.authorization) h.emplace("Authorization", *c.authorization);
    auto r = Client().Post(kUploadPath, h, body, MultipartType());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(r->has_header("WWW-Authenticate"));
  }
  EXPECT_EQ(s.counters().unauthorized, 7);
  EXPECT_EQ(s.counters().uploadsAccepted, 0);
  EXPECT_TRUE(s.Archives().empty());
  // Refused uploads leave nothing in the list and nothing on disk.
  EXPECT_TRUE(fs::is_empty(store_));

  // The seven refusals did not spend or revoke the real token.
  auto ok = UploadZip(t.access);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(DevServerTest, TokenPastItsLifetimeIsRefused) {
  Options o;
  // expires_in is expected in whole seconds, so a 30 ms lifetime is reported as 0.
  o.tokenTTL = std::chrono::milliseconds(30);
  Serve(o);
  Tokens t = Login();
  EXPECT_EQ(t.expires_in, 0);
  // Twice the lifetime, so the token has surely expired by the upload.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  auto r = UploadZip(t.access);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_THAT(r->body, HasSubstr("expired"));
}

// ---- uploads ----------------------------------------------------------------

TEST_F(DevServerTest, AcceptedArchiveIsStoredByteForByte) {
  DevServer& s = Serve();
  Tokens t = Login();
  std::string zip = StoredZip(kEntries);
  auto r = Upload(t.access, FilePart("batch-0f3c9a2e-1.zip", zip));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json j = Json::parse(r->body);
  // The entry count includes both entries with the same name.
  EXPECT_EQ(j["entries"], 3);
  // Stored names are the sequence number, zero-padded to six digits, a dash and the client's name:
  // upload 1 of "batch-0f3c9a2e-1.zip" becomes "000001-batch-0f3c9a2e-1.zip".
  EXPECT_EQ(j["file"], "000001-batch-0f3c9a2e-1.zip");

  auto archives = s.Archives();
  ASSERT_EQ(archives.size(), 1u);
  const StoredArchive& a = archives[0];
  EXPECT_EQ(a.seq, 1);
  EXPECT_EQ(a.name, "batch-0f3c9a2e-1.zip");
  EXPECT_EQ(a.contentType, "application/octet-stream");
  EXPECT_EQ(a.path, store_ + "/000001-batch-0f3c9a2e-1.zip");
  EXPECT_EQ(a.size, zip.size());
  EXPECT_EQ(ReadFile(a.path), zip);
  EXPECT_EQ(*s.ReadArchive(a), zip);
  // Duplicate entry names are legal in a batch and both arrive, in order.
  EXPECT_THAT(a.entryNames,
              ::testing::ElementsAre(kEntries[0].first, kEntries[1].first, kEntries[2].first));
  auto entries = s.ReadEntries(a);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), kEntries.size());
  for (size_t i = 0; i < kEntries.size(); ++i) {
    EXPECT_EQ((*entries)[i].name, kEntries[i].first);
    EXPECT_EQ((*entries)[i].data, kEntries[i].second);
  }
  // The folder holds exactly that one file.
  EXPECT_EQ(fs::directory_iterator(store_)->path().filename(), "000001-batch-0f3c9a2e-1.zip");

  RecordedRequest last = s.LastRequest();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.path, kUploadPath);
  // Header lookup ignores case: "authorization" finds the "Authorization" that was sent.
  EXPECT_EQ(last.Header("authorization"), "Bearer " + t.access);
  EXPECT_EQ(last.Header("Content-Type"), MultipartType());
  EXPECT_EQ(last.Header("Accept"), "application/json");
  // A header the client never sent does not appear in the recording.
  EXPECT_FALSE(last.HasHeader("REMOTE_ADDR"));
  EXPECT_EQ(s.counters().uploadsAccepted, 1);
}

TEST_F(DevServerTest, InMemoryStoreKeepsBytes) {
  DevServer& s = Serve({}, /*in_memory=*/true);
  Tokens t = Login();
  std::string zip = StoredZip(kEntries);
  auto r = Upload(t.access, FilePart("batch-a-1.zip", zip));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto archives = s.Archives();
  ASSERT_EQ(archives.size(), 1u);
  // Without a folder the path is empty, yet the bytes can still be read through ReadArchive.
  EXPECT_TRUE(archives[0].path.empty());
  EXPECT_EQ(*s.ReadArchive(archives[0]), zip);
  auto entries = s.ReadEntries(archives[0]);
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)[2].data, "<outra/>");
}

TEST_F(DevServerTest, RepeatedNamesNeverOverwriteAcrossRuns) {
  Serve();
  Tokens t = Login();
  ASSERT_EQ(Upload(t.access, FilePart("batch-x-1.zip", StoredZip({{"a.xml", "1"}})))->status, 200);
  ASSERT_EQ(Upload(t.access, FilePart("batch-x-1.zip", StoredZip({{"a.xml", "2"}})))->status, 200);
  // A new run of the server on the same folder starts from scratch in memory.
  server_.reset();
  DevServer& again = Serve();
  t = Login();
  ASSERT_EQ(Upload(t.access, FilePart("batch-x-1.zip", StoredZip({{"a.xml", "3"}})))->status, 200);
  ASSERT_EQ(again.Archives().size(), 1u);
  // The new run lists only its own upload, but numbers it 3, so numbering continues past files
  // already in the folder and 000001 and 000002 are left in place.
  EXPECT_EQ(again.Archives()[0].seq, 3);

  std::vector<std::string> contents;
  for (const char* f : {"000001-batch-x-1.zip", "000002-batch-x-1.zip", "000003-batch-x-1.zip"}) {
    // Each file is read back from disk, independently of any server.
    auto e = ReadZipFile(store_ + "/" + f, ZipRead::kData);
    ASSERT_TRUE(e) << f;
    contents.push_back((*e)[0].data);
  }
  EXPECT_THAT(contents, ::testing::ElementsAre("1", "2", "3"));
}

TEST_F(DevServerTest, StoredFileNameNeverLeavesTheStore) {
  DevServer& s = Serve();
  Tokens t = Login();
  // Traversal, an absolute path, backslashes, a leading dot, non-ASCII text, separators and
  // quotes; in the C++ literal each "\\\\" is two backslashes on the wire.
  const char* names[] = {
      "../../evil.zip",    "..",          "/etc/cron.d/x.zip", "a\\\\..\\\\..\\\\b.zip", ".hidden",
      "nota fiscal ç.zip", "a;b=c'd.zip", R"(x\"y.zip)"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto r = Upload(t.access, FilePart(name, StoredZip(kEntries)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  auto archives = s.Archives();
  ASSERT_EQ(archives.size(), std::size(names));
  // Every file sits directly in the store and has a name of the form IsSafeStoredName accepts,
  // whatever the client sent.
  for (const auto& a : archives) {
    SCOPED_TRACE(a.name);
    fs::path p(a.path);
    EXPECT_EQ(p.parent_path(), fs::path(store_));
    EXPECT_TRUE(IsSafeStoredName(p.filename().string())) << p;
    EXPECT_TRUE(fs::is_regular_file(p));
  }
  // Names are reported as they stood on the wire, escapes included.
  for (size_t i = 0; i < archives.size(); ++i) EXPECT_EQ(archives[i].name, names[i]);
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(store_); it != fs::recursive_directory_iterator();
       ++it) {
    ++files;
  }
  // The recursive count equals the uploads, so no subfolders or extra files were made.
  EXPECT_EQ(files, std::size(names));
}

TEST_F(DevServerTest, BrokenMultipartIs400) {
  DevServer& s = Serve();
  Tokens t = Login();
  std::string zip = StoredZip(kEntries);
  std::string good = FilePart("batch-a-1.zip", zip);
  std::string b = kBoundary;
  struct Case {
    const char* label;
    std::string body;
    std::string content_type;
  } cases[] = {
      {"raw zip body", zip, "application/zip"},
      {"no boundary parameter", good, "multipart/form-data"},
      {"other boundary", good, "multipart/form-data; boundary=zzzz"},
      {"no closing delimiter", good.substr(0, good.size() - b.size() - 6), MultipartType()},
      {"cut inside the archive", good.substr(0, good.size() / 2), MultipartType()},
      {"field not named file", FilePart("batch-a-1.zip", zip, "arquivo"), MultipartType()},
      {"no file name",
       "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + zip + "\r\n--" + b +
           "--\r\n",
       MultipartType()},
      {"two parts",
       "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\n" +
           zip + "\r\n--" + b +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n\r\n" + zip +
           "\r\n--" + b + "--\r\n",
       MultipartType()},
      {"no parts", "--" + b + "--\r\n", MultipartType()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = Upload(t.access, c.body, c.content_type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
  }
  // Each of the nine cases counts as one rejection, and none of them writes anything.
  EXPECT_EQ(s.counters().rejected, static_cast<int64_t>(std::size(cases)));
  EXPECT_TRUE(s.Archives().empty());
  EXPECT_TRUE(fs::is_empty(store_));
}

TEST_F(DevServerTest, BrokenArchiveIs422) {
  std::string zip = StoredZip({{"a.xml", "<nfeProc>conteudo</nfeProc>"}});
  std::string bad_crc = zip;
  // The header is 30 bytes and "a.xml" 5, so index 38 is data byte 3, 'e'; XOR with 0x20 turns it
  // into 'E', which no longer matches the stored CRC.
  bad_crc[30 + 5 + 3] ^= 0x20;  // a byte of a.xml's data, after its local header
  struct Case {
    const char* label;
    std::string archive;
    bool verify;
    int status;
  } cases[] = {
      {"not a zip", "<nfeProc/>", true, 422},
      {"empty part", "", true, 422},
      {"cut in half", zip.substr(0, zip.size() / 2), true, 422},
      {"no entries", StoredZip({}), true, 422},
      {"content does not match its CRC-32", bad_crc, true, 422},
      // Without inflating, only the directory is checked.
      {"CRC-32 mismatch, --no-verify", bad_crc, false, 200},
  };
  // Each case gets a fresh in-memory server, so the counters start at zero and rejected is 1 only
  // for a 422.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Options o;
    o.verifyEntries = c.verify;
    DevServer& s = Serve(o, /*in_memory=*/true);
    Tokens t = Login();
    auto r = Upload(t.access, FilePart("batch-a-1.zip", c.archive));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(s.Archives().size(), c.status == 200 ? 1u : 0u);
    EXPECT_EQ(s.counters().rejected, c.status == 422 ? 1 : 0);
  }
}

// ---- faults -----------------------------------------------------------------

TEST_F(DevServerTest, FaultSchedulesByUploadNumber) {
  struct Case {
    const char* label;
    Faults faults;
    // Expected status of consecutive uploads; 429 answers carry `retry_after`
    // (nullopt: no header).
    std::vector<int> statuses;
    std::optional<std::string> retry_after;
  };
  // Builds a Faults through a filler lambda so each case can be written as one aggregate
  // initialiser.
  auto make = [](auto fill) {
    Faults f;
    fill(f);
    return f;
  };
  Case cases[] = {
      {"every 3rd 503",
       make([](Faults& f) { f.failEvery = 3; }),
       {200, 200, 503, 200, 200, 503},
       std::nullopt},
      {"bursts of three 503 in four",
       make([](Faults& f) { f.failEvery = 4, f.failBurst = 3; }),
       {200, 503, 503, 503, 200, 503},
       std::nullopt},
      {"always 503", make([](Faults& f) { f.failEvery = 1; }), {503, 503, 503}, std::nullopt},
      {"every 2nd 429 with Retry-After",
       make([](Faults& f) { f.rateLimitEvery = 2, f.retryAfter = "7"; }),
       {200, 429, 200, 429},
       "7"},
      {"429 without Retry-After",
       make([](Faults& f) { f.rateLimitEvery = 1, f.retryAfter = ""; }),
       {429, 429},
       std::nullopt},
      {"503 wins over 429 on the same upload",
       make([](Faults& f) { f.failEvery = 2, f.rateLimitEvery = 2; }),
       {200, 503, 200, 503},
       std::nullopt},
      {"a token used up counts as expired",
       make([](Faults& f) { f.expireTokensAfter = 2; }),
       {200, 200, 401, 401},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Options o;
    o.faults = c.faults;
    DevServer& s = Serve(o, /*in_memory=*/true);
    Tokens t = Login();
    std::vector<int> got;
    // Uploads go one after another on the same token, so upload numbers match the positions in
    // `statuses`.
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      auto r = UploadZip(t.access);
      ASSERT_TRUE(r);
      got.push_back(r->status);
      if (r->status == 429) {
        EXPECT_EQ(r->has_header("Retry-After"), c.retry_after.has_value());
        if (c.retry_after) {
          EXPECT_EQ(r->get_header_value("Retry-After"), *c.retry_after);
        }
      }
    }
    EXPECT_EQ(got, c.statuses);
    // Each counter must match its status count, and only 200 answers add an archive.
    Counters n = s.counters();
    EXPECT_EQ(n.uploadsAccepted, std::count(got.begin(), got.end(), 200));
    EXPECT_EQ(n.unavailable, std::count(got.begin(), got.end(), 503));
    EXPECT_EQ(n.rateLimited, std::count(got.begin(), got.end(), 429));
    EXPECT_EQ(n.unauthorized, std::count(got.begin(), got.end(), 401));
    EXPECT_EQ(static_cast<int64_t>(s.Archives().size()), n.uploadsAccepted);
  }
}

// The client's path after a token expires mid-run: 401, refresh, retry.
TEST_F(DevServerTest, ExpiredTokenIsRenewedByRefresh) {
  Options o;
  o.faults.expireTokensAfter = 1;
  DevServer& s = Serve(o);
  Tokens t = Login();
  EXPECT_EQ(UploadZip(t.access)->status, 200);
  // The second upload on the same token passes expireTokensAfter and is refused.
  EXPECT_EQ(UploadZip(t.access)->status, 401);
  // The refresh token still works after its access token has expired.
  auto r = PostJson("/auth/refresh", Json{{"refresh_token", t.refresh}}.dump());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  std::string renewed = Json::parse(r->body)["access_token"];
  EXPECT_EQ(UploadZip(renewed)->status, 200);
  EXPECT_EQ(s.counters().uploadsAccepted, 2);
}

TEST_F(DevServerTest, FailingRefreshKeepsTheRefreshToken) {
  Options o;
  o.faults.failRefresh = true;
  DevServer& s = Serve(o);
  Tokens t = Login();
  std::string body = Json{{"refresh_token", t.refresh}}.dump();
  auto r = PostJson("/auth/refresh", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // Faults change on the running server, and the refresh token survived the 500.
  s.SetFaults({});
  r = PostJson("/auth/refresh", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(DevServerTest, WithoutTheRandomSourceTokenAnswersFailAndTheServerKeepsServing) {
  Serve();
  Tokens t = Login();
  const std::string login = Json{{"email", kEmail}, {"password", kPassword}}.dump();
  const std::string refresh = Json{{"refresh_token", t.refresh}}.dump();
  {
    // While `fault` lives, both token answers are expected to be 500 with the error's text as the
    // JSON error.
    ScopedRandomFault fault(Error::New("sem fonte"));
    for (const auto& [path, body] : {std::pair{"/auth/login", login}, {"/auth/refresh", refresh}}) {
      SCOPED_TRACE(path);
      auto r = PostJson(path, body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 500);
      EXPECT_EQ(Json::parse(r->body, nullptr, false), (Json{{"error", "sem fonte"}}));
    }
  }
  // The refresh token was not spent by the failed answer.
  auto r = PostJson("/auth/refresh", refresh);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(DevServerTest, DelayOutlastsAShortClientTimeout) {
  Options o;
  o.faults.delay = std::chrono::milliseconds(150);
  Serve(o, /*in_memory=*/true);
  Tokens t = Login();
  httplib::Client impatient("127.0.0.1", server_->port());
  // Zero seconds plus 30,000 microseconds: a 30 ms read timeout, well below the 150 ms delay.
  impatient.set_read_timeout(0, 30 * 1000);
  httplib::Headers h = {{"Authorization", "Bearer " + t.access}};
  auto r = impatient.Post(kUploadPath, h, FilePart("b.zip", StoredZip(kEntries)), MultipartType());
  // No result: the client gave up before the answer came.
  EXPECT_FALSE(r);

  auto start = std::chrono::steady_clock::now();
  auto slow = UploadZip(t.access);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 200);
  // A patient client gets 200, but only after at least the delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

// Posts `body` as an upload on a thread of its own and records the answer's
// status (-1: none, the connection failed) in `status`. Everything is taken
// by value: a failed test may leave the thread behind.
std::thread UploadInTheBackground(int port, std::string token, std::string body,
                                  std::shared_ptr<std::atomic<int>> status) {
  // The shared pointer keeps the atomic alive even if the thread is detached and outlives the
  // test.
  return std::thread([port, token = std::move(token), body = std::move(body), status] {
    httplib::Client c("127.0.0.1", port);
    httplib::Headers h = {{"Authorization", "Bearer " + token}};
    auto r = c.Post(kUploadPath, h, body, MultipartType());
    *status = r ? r->status : -1;
  });
}

// The answer of a held request waits for the release, and only requests from
// the hold's number on are held; the archive is stored meanwhile.
TEST_F(DevServerTest, HeldUploadIsAnsweredAfterTheRelease) {
  DevServer& s = Serve({}, /*in_memory=*/true);
  // Requests from upload 2 on are held; upload 1 is not.
  s.HoldUploads(2);
  Tokens t = Login();
  auto first = UploadZip(t.access, "batch-a-1.zip");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << "request 1 comes before the hold";

  auto status = std::make_shared<std::atomic<int>>(0);
  std::thread client =
      UploadInTheBackground(s.port(), t.access, FilePart("batch-a-2.zip", StoredZip(kEntries)), status);
  // The held upload is stored before the release, and its status is read while it is still held.
  const bool stored = WaitFor([&] { return s.Archives().size() == 2; });
  const int whileHeld = status->load();
  s.ReleaseUploads();
  const bool answered = WaitFor([&] { return status->load() != 0; });
  // Join only when the thread has finished; otherwise join would block forever.
  answered ? client.join() : client.detach();
  EXPECT_TRUE(stored) << "the held request's archive was never stored";
  EXPECT_EQ(whileHeld, 0) << "answered while held";
  ASSERT_TRUE(answered) << "no answer after the release";
  EXPECT_EQ(status->load(), 200);
}

// Stop() cuts short an answer held back by a delay or by a hold: it returns,
// and the waiting client gets its outcome (an answer or a closed connection),
// instead of both waiting out ten minutes or a release that never comes.
TEST_F(DevServerTest, StopCutsADelayedOrHeldAnswerShort) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    bool hold;
  };
  const Case cases[] = {
      {"delayed ten minutes", std::chrono::minutes(10), false},
      {"held", std::chrono::milliseconds(0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.faults.delay = c.delay;
    DevServer& s = Serve(o, /*in_memory=*/true);
    if (c.hold) s.HoldUploads();
    Tokens t = Login();
    auto status = std::make_shared<std::atomic<int>>(0);
    std::thread client =
        UploadInTheBackground(s.port(), t.access, FilePart("b.zip", StoredZip(kEntries)), status);
    // Waits until the server has counted the request, so Stop meets an answer already held back.
    EXPECT_TRUE(WaitFor([&] { return s.counters().uploadRequests == 1; }))
        << "the upload never reached the server";
    EXPECT_EQ(status->load(), 0) << "answered before the stop";

    auto stopped = std::make_shared<std::atomic<bool>>(false);
    // Stop runs on its own thread so that a Stop that hangs is caught by WaitFor instead of
    // blocking the test.
    std::thread stopper([&s, stopped] {
      s.Stop();
      *stopped = true;
    });
    if (!WaitFor([&] { return stopped->load(); })) {
      // Both threads wait on the answer: leave them, and the server, behind.
      stopper.detach();
      client.detach();
      (void)server_.release();
      FAIL() << "Stop() waited for the held-back answer";
    }
    stopper.join();
    const bool ended = WaitFor([&] { return status->load() != 0; });
    ended ? client.join() : client.detach();
    EXPECT_TRUE(ended) << "the client still waits after Stop()";
  }
}

TEST_F(DevServerTest, ResetDropsTheConnectionMidBody) {
  Options o;
  // The second upload's connection is dropped; the first and third are answered.
  o.faults.resetEvery = 2;
  DevServer& s = Serve(o, /*in_memory=*/true);
  Tokens t = Login();
  // Larger than the socket buffers, so the client is still sending.
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string body = FilePart("batch-a-1.zip", StoredZip({{"big.xml", big}}));
  auto first = Upload(t.access, body);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto second = Upload(t.access, body);
  // The message is only built when the expectation fails, which is when `second` holds an answer.
  EXPECT_FALSE(second) << "got an answer: " << second->status;
  auto third = Upload(t.access, body);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(s.counters().resets, 1);
  // The dropped upload stores nothing and counts as one reset.
  EXPECT_EQ(s.Archives().size(), 2u);
}

TEST_F(DevServerTest, ComesBackOnTheSamePortWithItsTokens) {
  DevServer& s = Serve();
  Tokens t = Login();
  int port = s.port();
  // Stop and Start on the same object; tokens issued before Stop keep working after it.
  s.Stop();
  auto gone = UploadZip(t.access);
  // While stopped, nothing accepts the connection.
  EXPECT_FALSE(gone);
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(s.port(), port);
  auto back = UploadZip(t.access);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
}

TEST_F(DevServerTest, LogCarriesNoSecrets) {
  Mutex mu;
  std::vector<std::string> lines;
  Options o;
  // Called from the server's threads, so appends are guarded by `mu`.
  o.log = [&](std::string_view line) {
    MutexLock l(&mu);
    lines.emplace_back(line);
  };
  // Makes the second upload a 401, so a refused token is logged too.
  o.faults.expireTokensAfter = 1;
  Serve(o);
  Tokens t = Login();
  PostJson("/auth/login", Json{{"email", kEmail}, {"password", "errada-123"}}.dump());
  UploadZip(t.access);
  UploadZip(t.access);  // 401: used up
  auto r = PostJson("/auth/refresh", Json{{"refresh_token", t.refresh}}.dump());
  ASSERT_TRUE(r && r->status == 200);
  Json j = Json::parse(r->body);
  // Stopped first so no more lines arrive while they are checked.
  server_->Stop();

  MutexLock l(&mu);
  ASSERT_GE(lines.size(), 5u);
  for (const std::string& line : lines) {
    // Neither password, wrong or right, nor any token, old or new, may appear in any line.
    for (std::string secret :
         {std::string(kPassword), std::string("errada-123"), t.access, t.refresh,
          j["access_token"].get<std::string>(), j["refresh_token"].get<std::string>()}) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr(secret))) << line;
    }
  }
  // Lines take the form method, path, status.
  EXPECT_THAT(lines.front(), HasSubstr("POST /auth/login 200"));
}

// ---- the command line ---------------------------------------------------------

TEST(DevServerCommandLineTest, ParsesOptions) {
  auto parse = [](std::vector<const char*> args) { return ParseCommandLine(args); };
  auto cl = parse({"--port=8080",
                   "--account",
                   "a@b.c:p:w",
                   "--token-ttl",
                   "60",
                   "--store",
                   "/s",
                   "--retry-after",
                   "",
                   "--rate-limit-every=2",
                   "--fail-every",
                   "5",
                   "--fail-burst",
                   "2",
                   "--expire-tokens-after",
                   "3",
                   "--fail-refresh",
                   "--delay-ms",
                   "250",
                   "--reset-every",
                   "7",
                   "--no-verify",
                   "--quiet"});
  ASSERT_TRUE(cl) << cl.error().message();
  const Options& o = cl->options;
  EXPECT_EQ(o.port, 8080);
  ASSERT_EQ(o.accounts.size(), 1u);
  EXPECT_EQ(o.accounts[0].email, "a@b.c");
  EXPECT_EQ(o.accounts[0].password, "p:w");
  EXPECT_EQ(o.tokenTTL, std::chrono::seconds(60));
  EXPECT_EQ(o.storeDir, "/s");
  EXPECT_EQ(o.faults.retryAfter, "");
  EXPECT_EQ(o.faults.rateLimitEvery, 2);
  EXPECT_EQ(o.faults.failEvery, 5);
  EXPECT_EQ(o.faults.failBurst, 2);
  EXPECT_EQ(o.faults.expireTokensAfter, 3);
  EXPECT_TRUE(o.faults.failRefresh);
  EXPECT_EQ(o.faults.delay, std::chrono::milliseconds(250));
  EXPECT_EQ(o.faults.resetEvery, 7);
  EXPECT_FALSE(o.verifyEntries);
  EXPECT_TRUE(cl->quiet);
  // "--retry-after=" with nothing after it also gives an empty value.
  EXPECT_EQ(parse({"--retry-after="})->options.faults.retryAfter, "");

  // Out of 16-bit range, missing value, non-digit, negative delay, no colon, empty e-mail, a value
  // on a plain flag, an unknown flag, a burst larger than its period, and an unreadable account
  // file.
  const std::vector<const char*> bad[] = {
      {"--port", "65536"},
      {"--port"},
      {"--port", "8o"},
      {"--delay-ms", "-1"},
      {"--account", "ab"},
      {"--account", ":pw"},
      {"--quiet=yes"},
      {"--frobnicate"},
      {"--fail-every", "2", "--fail-burst", "3"},
      {"--account-file", "/nonexistent/accounts"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0]);
    EXPECT_FALSE(parse(args));
  }
}

TEST(DevServerCommandLineTest, AccountFileSkipsCommentsAndKeepsColonsInPasswords) {
  std::string dir = MakeTempDir();
  std::string path = dir + "/accounts";
  // The temporary stream is flushed and closed at the end of the statement, before parsing. The
  // CRLF line must lose its carriage return, or the password would end in "\r".
  std::ofstream(path) << "# demo accounts\n\na@b.c:um:dois\r\nx@y.z:pw\n";
  std::vector<const char*> args = {"--account-file", path.c_str()};
  auto cl = ParseCommandLine(args);
  ASSERT_TRUE(cl) << cl.error().message();
  ASSERT_EQ(cl->options.accounts.size(), 2u);
  EXPECT_EQ(cl->options.accounts[0].password, "um:dois");
  EXPECT_EQ(cl->options.accounts[1].email, "x@y.z");

  std::ofstream(path) << "a@b.c:ok\nsem-senha\n";
  auto bad = ParseCommandLine(args);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr(":2:"));
  fs::remove_all(dir);
}

// Runs the program with `args`; stdout is returned through a pipe.
struct Child {
  // The child's process id and the read end of a pipe carrying its stdout.
  pid_t pid = -1;
  int out = -1;
};

Child Spawn(std::vector<std::string> args) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except the copy dup2 puts on fd 1, which
  // loses the flag.
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // The child's stderr goes to /dev/null, so only stdout is read.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // argv[0] is the program path; the pointers stay valid while `args` lives, which covers the
  // spawn.
  args.insert(args.begin(), VX_DEVSERVER_BIN);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, VX_DEVSERVER_BIN, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its write end so reads see EOF once the child exits.
  close(fds[1]);
  c.out = fds[0];
  return c;
}

// Everything up to the first newline (or EOF), waiting at most 30 s.
std::string ReadLine(int fd) {
  std::string line;
  char ch;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 30000) > 0 && read(fd, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  return line;
}

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal death is reported as 128 plus the signal number, as shells do.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(DevServerProgramTest, PrintsItsUrlFirstAndStopsOnSigterm) {
  std::string dir = MakeTempDir();
  std::ofstream(dir + "/accounts") << "file@x.com:pw2\n";
  // Port 0 lets the program choose; one account comes from an argument and one from the file.
  Child c = Spawn({"--port", "0", "--account", "arg@x.com:pw1", "--account-file", dir + "/accounts",
                   "--store", dir + "/store"});
  std::string url = ReadLine(c.out);
  const std::string prefix = "http://127.0.0.1:";
  // The first stdout line must be the address with a numeric port.
  ASSERT_TRUE(url.starts_with(prefix) && url.size() > prefix.size() &&
              AllOf(url.substr(prefix.size()), "0123456789"))
      << url;
  httplib::Client client(url);
  for (const char* who : {"arg@x.com:pw1", "file@x.com:pw2"}) {
    std::string s = who;
    std::string body =
        Json{{"email", s.substr(0, s.find(':'))}, {"password", s.substr(s.find(':') + 1)}}.dump();
    auto r = client.Post("/auth/login", body, "application/json");
    ASSERT_TRUE(r) << who;
    EXPECT_EQ(r->status, 200) << who;
  }
  kill(c.pid, SIGTERM);
  // SIGTERM must end the program with exit status 0.
  EXPECT_EQ(WaitExit(c.pid), 0);
  close(c.out);
  fs::remove_all(dir);
}

TEST(DevServerProgramTest, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* first_line;
  } cases[] = {
      {{"--help"}, 0, "Usage: vortanexa-devserver [OPTIONS]"},
      {{"--bogus"}, 64, ""},
      {{"--port", "x"}, 64, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Child child = Spawn(c.args);
    EXPECT_EQ(ReadLine(child.out), c.first_line);
    EXPECT_EQ(WaitExit(child.pid), c.exit);
    close(child.out);
  }
}

}  // namespace
}  // namespace vx::devserver
