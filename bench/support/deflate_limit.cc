#include "support/deflate_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "pipeline/zip_batch.h"
#include "pipeline/zip_writer.h"

namespace vxbench {
namespace {

vx::Error FileError(const char* op, const std::string& path, int errnum) {
  return vx::Error::Wrap(std::string(op) + " " + path + ": %w", vx::Error::FromErrno(errnum));
}

// A buffer that keeps its room, grown without zero-filling.
class Buffer {
 public:
  char* data() { return data_.get(); }
  size_t size() const { return size_; }
  void Reserve(size_t n) {
    if (n <= size_) return;
    size_ = std::max(n, 2 * size_);
    data_ = std::make_unique_for_overwrite<char[]>(size_);
  }
  // Doubles the room, keeping the first `used` bytes.
  void Grow(size_t used) {
    auto bigger = std::make_unique_for_overwrite<char[]>(2 * size_);
    std::copy_n(data_.get(), used, bigger.get());
    data_ = std::move(bigger);
    size_ *= 2;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

}  // namespace

double ProcessCPUSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// One thread's share of a run: its stream, its buffers and its totals.
// Used by one thread at a time.
class DeflateLimit::Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() = default;

  void Clear() {
    files_ = 0;
    bytes_ = 0;
    outBytes_ = 0;
    failure_.reset();
  }

  // Takes files by `next` until none is left or `stop` is set; the first
  // failure sets `stop` and is kept.
  void Work(const std::vector<std::string>& paths, std::atomic<size_t>& next,
            std::atomic<bool>& stop) {
    while (!stop.load(std::memory_order_relaxed)) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= paths.size()) return;
      if (vx::Status s = One(paths[i]); !s) {
        failure_ = std::move(s.error());
        stop.store(true, std::memory_order_relaxed);
        return;
      }
    }
  }

  size_t files() const { return files_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t outBytes() const { return outBytes_; }
  const std::optional<vx::Error>& failure() const { return failure_; }

 private:
  // Reads file `path` whole and deflates it with its CRC-32, as the archive
  // does: in one call up to the whole-file bound, through the stream above.
  vx::Status One(const std::string& path) {
    vx::Result<size_t> n = ReadWhole(path);
    if (!n) return vx::Fail(n.error());
    vx::ZipCentralEntry sizes;
    if (*n <= vx::kZipWholeFileMax) {
      vx::Result<size_t> bound = whole_.Bound(*n);
      if (!bound) return vx::Fail(bound.error());
      out_.Reserve(*bound);
      if (auto s = whole_.Deflate(in_.data(), *n, out_.data(), *bound, sizes); !s) return s;
    } else {
      if (*n > std::numeric_limits<uint32_t>::max())
        return vx::Fail(vx::Error::New("too large for one stream write: " + path));
      auto count = [](const char*, size_t) { return vx::Status(); };
      if (auto s = stream_.Reset(); !s) return s;
      if (auto s = stream_.Write(in_.data(), *n, count); !s) return s;
      if (auto s = stream_.Finish(sizes, count); !s) return s;
    }
    ++files_;
    bytes_ += *n;
    outBytes_ += sizes.compressedSize;
    return {};
  }

  // Reads the whole file into in_; returns its size.
  vx::Result<size_t> ReadWhole(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return vx::Fail(FileError("open", path, errno));
    struct stat sb {};
    if (fstat(fd, &sb) != 0) {
      const int e = errno;
      close(fd);
      return vx::Fail(FileError("stat", path, e));
    }
    // One byte more than the size, so that the read which finds the end is
    // the second one.
    in_.Reserve(static_cast<size_t>(sb.st_size) + 1);
    size_t used = 0;
    for (;;) {
      if (used == in_.size()) in_.Grow(used);  // the file grew since fstat
      const ssize_t r = read(fd, in_.data() + used, in_.size() - used);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        const int e = errno;
        close(fd);
        return vx::Fail(FileError("read", path, e));
      }
      if (r == 0) break;
      used += static_cast<size_t>(r);
    }
    close(fd);
    return used;
  }

  vx::ZipWholeDeflater whole_;
  vx::ZipEntryDeflater stream_;
  Buffer in_;
  Buffer out_;
  size_t files_ = 0;
  uint64_t bytes_ = 0;
  uint64_t outBytes_ = 0;
  std::optional<vx::Error> failure_;
};

DeflateLimit::DeflateLimit(int threads) {
  for (int i = 0; i < std::max(threads, 1); ++i) workers_.push_back(std::make_unique<Worker>());
}

DeflateLimit::~DeflateLimit() = default;

vx::Result<DeflateLimitResult> DeflateLimit::Run(const std::vector<std::string>& paths) {
  for (auto& w : workers_) w->Clear();
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::optional<vx::Error> startFailure;

  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = ProcessCPUSeconds();
  std::vector<std::thread> others;
  for (size_t k = 1; k < workers_.size(); ++k) {
    Worker* w = workers_[k].get();
    try {
      others.emplace_back([w, &paths, &next, &stop] { w->Work(paths, next, stop); });
    } catch (const std::system_error& e) {
      startFailure = vx::Error::New(std::string("cannot start a thread: ") + e.what());
      stop.store(true);
      break;
    }
  }
  workers_[0]->Work(paths, next, stop);
  for (std::thread& t : others) t.join();
  const double c1 = ProcessCPUSeconds();
  const auto t1 = std::chrono::steady_clock::now();

  if (startFailure) return vx::Fail(*startFailure);
  DeflateLimitResult r;
  for (const auto& w : workers_) {
    if (w->failure()) return vx::Fail(*w->failure());
    r.files += w->files();
    r.bytes += w->bytes();
    r.outBytes += w->outBytes();
  }
  r.wall = std::chrono::duration<double>(t1 - t0).count();
  r.cpu = c1 - c0;
  return r;
}

}  // namespace vxbench
