// Time per upload request of a 3 MB archive to a loopback server: the
// Uploader (body assembly, token lookup, one request) against curl's
// command-line tool sending the same multipart body with the same headers.
// Run with --benchmark_repetitions=N for medians; the target is the
// Uploader within 1.5x of curl.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "auth/auth_client.h"
#include "pipeline/uploader.h"

// Declared so posix_spawnp can hand curl this process's environment, which main has already
// stripped of proxy variables.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// The server answers uploads only on this path, and curl posts to the server URL with it appended.
constexpr char kUploadPath[] = "/upload/zip-rar-processar";
// 3 << 20 is 3,145,728 bytes. Both benchmarks count exactly this many bytes per request, leaving
// out the multipart framing.
constexpr size_t kArchiveBytes = 3 << 20;

// The processing server: a token for any sign-in, 200 for any upload whose
// multipart body parses with one file.
class Server {
 public:
  // Binds loopback on a free port and listens on its own thread. It returns only once the server
  // reports running, so the first request cannot arrive before the listener.
  Server() {
    // Every sign-in gets the token "tok", which is the bearer token curl sends by hand.
    svr_.Post("/auth/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"access_token":"tok","refresh_token":"r","expires_in":86400})",
                      "application/json");
    });
    // Exactly one parsed file gives 200; anything else gives 400, which curl's --fail turns into a
    // nonzero exit.
    svr_.Post(kUploadPath, [](const httplib::Request& req, httplib::Response& res) {
      res.status = req.files.size() == 1 ? 200 : 400;
    });
    // The port is stored before the listening thread starts, so URL() is usable as soon as the
    // constructor returns.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop(), hence the separate thread.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes listen_after_bind return, so the join cannot wait forever.
  ~Server() {
    svr_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

// Built on first call and never deleted. The one server serves both benchmarks, and its destructor
// never runs at exit.
Server& TheServer() {
  static Server* s = new Server();
  return *s;
}

// Built once from a fixed seed, so every request and every run sends the same bytes.
const std::string& Archive() {
  static const std::string a = [] {
    std::string out(kArchiveBytes, '\0');
    std::mt19937_64 rng(42);
    // Each byte keeps the low 8 bits of one 64-bit draw.
    for (char& c : out) c = static_cast<char>(rng());
    return out;
  }();
  return a;
}

// Signs in once, outside the timed loop. Each iteration is then one UploadBatch of the same
// archive.
void BM_UploaderRequest(benchmark::State& state) {
  auto auth = std::make_shared<vx::AuthClient>(TheServer().URL());
  if (!auth->Login("bench@x.com", "bench")) {
    state.SkipWithError("login failed");
    return;
  }
  // The 0 stands where app.cc passes kMaxRetries, so a failed upload is reported rather than
  // retried.
  vx::Uploader up(TheServer().URL(), auth, 120s, 0);
  for (auto _ : state) {
    if (!up.UploadBatch(Archive(), "batch-bench-1.zip")) {
      state.SkipWithError("upload failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveBytes));
}
BENCHMARK(BM_UploaderRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlToolRequest(benchmark::State& state) {
  const std::string boundary(60, 'b');
  // mkstemp replaces the XXXXXX in place. The descriptor is only used to create the file, which
  // ofstream reopens below.
  char path[] = "/tmp/vx-upload-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  close(fd);
  {
    std::ofstream f(path, std::ios::binary);
    // The body is written once. curl rereads it from the file on every iteration.
    f << "--" << boundary << "\r\n"
      << "Content-Disposition: form-data; name=\"file\"; filename=\"batch-bench-1.zip\"\r\n"
      << "Content-Type: application/octet-stream\r\n\r\n"
      << Archive() << "\r\n--" << boundary << "--\r\n";
  }
  // --fail makes an HTTP error a nonzero exit, --noproxy "*" keeps curl off any proxy, and the
  // empty "Expect:" header stops curl from asking for 100-continue before a large body.
  std::vector<std::string> args = {"curl",
                                   "--silent",
                                   "--show-error",
                                   "--fail",
                                   "--output",
                                   "/dev/null",
                                   "--noproxy",
                                   "*",
                                   "--data-binary",
                                   std::string("@") + path,
                                   "-H",
                                   "Content-Type: multipart/form-data; boundary=" + boundary,
                                   "-H",
                                   "Authorization: Bearer tok",
                                   "-H",
                                   "Accept: application/json",
                                   "-H",
                                   "Expect:",
                                   "--compressed",
                                   TheServer().URL() + kUploadPath};
  // The char pointers point into args, which must outlive every spawn below.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Each iteration spawns a fresh curl, so process start-up is inside the measured time.
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot run curl");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal or any nonzero exit, such as a 400 under --fail, ends the benchmark with an error.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  // Reached after a break as well, so the temporary body file is removed on failure too.
  unlink(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveBytes));
}
BENCHMARK(BM_CurlToolRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Proxy variables are removed before any benchmark runs, so spawned curl processes inherit none of
// them.
int main(int argc, char** argv) {
  for (const char* v :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(v);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
