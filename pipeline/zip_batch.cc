#include "pipeline/zip_batch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/strings.h"

namespace vx {
namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;

constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;
constexpr uint16_t kFlagDescriptor = 1 << 3;
constexpr uint16_t kFlagUTF8 = 1 << 11;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kZip64ExtraLen = 24;  // uncompressed size, compressed size, offset
constexpr uint64_t kMax16 = 0xFFFF;
constexpr uint64_t kMax32 = 0xFFFFFFFF;

constexpr size_t kLocalHeaderLen = 30;
constexpr size_t kCentralHeaderLen = 46;
constexpr size_t kEndLen = 22;
constexpr size_t kEnd64Len = 56;
constexpr size_t kEnd64LocatorLen = 20;

constexpr int kDeflateLevel = 5;
constexpr size_t kReadSize = 128 << 10;
constexpr size_t kChunkSize = 2 << 20;  // one huge page

char* Put16(char* p, uint64_t v) {
  for (int i = 0; i < 2; ++i) *p++ = static_cast<char>(v >> (8 * i));
  return p;
}
char* Put32(char* p, uint64_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<char>(v >> (8 * i));
  return p;
}
char* Put64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(v >> (8 * i));
  return p;
}

// An entry whose sizes need 64 bits: version 45, 8-byte descriptor sizes.
bool HasZip64Sizes(uint64_t compressed, uint64_t uncompressed) {
  return compressed >= kMax32 || uncompressed >= kMax32;
}

Error OutOfMemory() { return Error::Wrap("memoria insuficiente: %w", Error::FromErrno(ENOMEM)); }

Error ZlibError(int rc) { return Error::New(StrFormat("erro do compressor deflate (%d)", rc)); }

// The archive under construction, kept in chunks of anonymous memory so that
// growing it never copies. Each chunk is one huge page where the system
// offers them, faulted in with one call: far fewer faults and TLB misses than
// small pages. Take() assembles the final string and unmaps each chunk as
// soon as it is copied, so the peak stays near one archive plus two chunks
// (the unused end of the last one, and the one being copied). Not
// thread-safe.
class ChunkSink {
 public:
  ChunkSink() = default;
  ChunkSink(const ChunkSink&) = delete;
  ChunkSink& operator=(const ChunkSink&) = delete;
  ~ChunkSink() {
    for (char* c : chunks_) {
      if (c != nullptr) munmap(c, kChunkSize);
    }
  }

  uint64_t size() const { return size_; }

  // Ensures room() > 0.
  Status MakeRoom() {
    if (room_ > 0) return {};
    chunks_.push_back(nullptr);
    void* p = mmap(nullptr, kChunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      chunks_.pop_back();
      return Fail(OutOfMemory());
    }
    madvise(p, kChunkSize, MADV_HUGEPAGE);  // hints: failures are harmless
    madvise(p, kChunkSize, MADV_POPULATE_WRITE);
    chunks_.back() = static_cast<char*>(p);
    end_ = chunks_.back();
    room_ = kChunkSize;
    return {};
  }
  char* end() const { return end_; }
  size_t room() const { return room_; }
  // Counts `n` bytes written at end(). REQUIRES: n <= room().
  void Commit(size_t n) {
    end_ += n;
    room_ -= n;
    size_ += n;
  }

  Status Append(const char* data, size_t n) {
    while (n > 0) {
      if (auto s = MakeRoom(); !s) return s;
      size_t k = std::min(n, room_);
      memcpy(end_, data, k);
      Commit(k);
      data += k;
      n -= k;
    }
    return {};
  }

  // The whole content as one string; the sink is empty afterwards.
  std::string Take() {
    std::string out;
    out.resize_and_overwrite(size_, [this](char* p, size_t n) {
      size_t left = n;
      for (char*& c : chunks_) {
        size_t k = std::min(left, kChunkSize);
        memcpy(p, c, k);
        p += k;
        left -= k;
        munmap(c, kChunkSize);
        c = nullptr;
      }
      return n;
    });
    chunks_.clear();
    end_ = nullptr;
    room_ = 0;
    size_ = 0;
    return out;
  }

 private:
  std::vector<char*> chunks_;
  char* end_ = nullptr;
  size_t room_ = 0;
  uint64_t size_ = 0;
};

// Writes entries one after another. An entry stays open (its Deflate stream
// unfinished) until the next BeginEntry or Close completes it. One z_stream
// serves every entry. Not thread-safe.
class ZipWriter {
 public:
  ZipWriter() = default;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter() {
    if (zInit_) deflateEnd(&z_);
  }

  Status BeginEntry(std::string_view name) {
    if (open_) {
      if (auto s = FinishEntry(); !s) return s;
    }
    if (name.size() > kMax16) return Fail(Error::New("nome de entrada longo demais"));
    int rc = zInit_
                 ? deflateReset(&z_)
                 : deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return Fail(ZlibError(rc));
    zInit_ = true;

    zip_internal::CentralEntry e;
    e.name = name;
    e.flags = kFlagDescriptor | (zip_internal::NeedsUTF8Flag(name) ? kFlagUTF8 : 0);
    e.localHeaderOffset = sink_.size();

    char h[kLocalHeaderLen];
    char* p = Put32(h, kLocalHeaderSig);
    p = Put16(p, kVersion20);
    p = Put16(p, e.flags);
    p = Put16(p, kMethodDeflate);
    p = Put16(p, 0);  // time
    p = Put16(p, 0);  // date
    p = Put32(p, 0);  // CRC-32, in the descriptor
    p = Put32(p, 0);  // compressed size, in the descriptor
    p = Put32(p, 0);  // uncompressed size, in the descriptor
    p = Put16(p, name.size());
    Put16(p, 0);  // extra field length
    if (auto s = sink_.Append(h, sizeof h); !s) return s;
    if (auto s = sink_.Append(name.data(), name.size()); !s) return s;

    entries_.push_back(std::move(e));
    dataStart_ = sink_.size();
    open_ = true;
    return {};
  }

  // Adds `n` bytes of content to the open entry. REQUIRES: n <= kReadSize.
  Status Write(const char* data, size_t n) {
    zip_internal::CentralEntry& e = entries_.back();
    e.crc = crc32(e.crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
    e.uncompressedSize += n;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
    while (z_.avail_in > 0) {
      if (auto s = Deflate(Z_NO_FLUSH); !s) return s;
    }
    return {};
  }

  // Completes the open entry, then writes the central directory and the end
  // records.
  Status Close() {
    if (open_) {
      if (auto s = FinishEntry(); !s) return s;
    }
    uint64_t cdOffset = sink_.size();
    std::string tail;
    size_t cdBound = 0;
    for (const auto& e : entries_)
      cdBound += kCentralHeaderLen + e.name.size() + 4 + kZip64ExtraLen;
    tail.reserve(cdBound + kEnd64Len + kEnd64LocatorLen + kEndLen);
    for (const auto& e : entries_) zip_internal::AppendCentralRecord(tail, e);
    uint64_t cdSize = tail.size();
    zip_internal::AppendEndRecords(tail, entries_.size(), cdOffset, cdSize);
    return sink_.Append(tail.data(), tail.size());
  }

  std::string Take() { return sink_.Take(); }

 private:
  // One deflate call into the sink's free room.
  Status Deflate(int flush, int* rcOut = nullptr) {
    if (auto s = sink_.MakeRoom(); !s) return s;
    size_t room = sink_.room();
    z_.next_out = reinterpret_cast<Bytef*>(sink_.end());
    z_.avail_out = static_cast<uInt>(room);
    int rc = deflate(&z_, flush);
    sink_.Commit(room - z_.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END) return Fail(ZlibError(rc));
    if (rcOut != nullptr) *rcOut = rc;
    return {};
  }

  Status FinishEntry() {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    for (int rc = Z_OK; rc != Z_STREAM_END;) {
      if (auto s = Deflate(Z_FINISH, &rc); !s) return s;
    }
    open_ = false;

    zip_internal::CentralEntry& e = entries_.back();
    e.compressedSize = sink_.size() - dataStart_;
    char d[24];
    char* p = Put32(d, kDescriptorSig);
    p = Put32(p, e.crc);
    if (HasZip64Sizes(e.compressedSize, e.uncompressedSize)) {
      p = Put64(p, e.compressedSize);
      p = Put64(p, e.uncompressedSize);
    } else {
      p = Put32(p, e.compressedSize);
      p = Put32(p, e.uncompressedSize);
    }
    return sink_.Append(d, p - d);
  }

  ChunkSink sink_;
  z_stream z_{};
  bool zInit_ = false;
  bool open_ = false;
  uint64_t dataStart_ = 0;
  std::vector<zip_internal::CentralEntry> entries_;
};

// The step a batch is in, for the message of a failure.
enum class Step { kOpen, kBegin, kCopy, kClose };

Error StepError(Step step, std::string_view path, const Error& cause) {
  std::string base(BaseName(path));
  switch (step) {
    case Step::kOpen:
      return Error::Wrap("erro ao abrir " + base + ": %w", cause);
    case Step::kBegin:
      return Error::Wrap("erro ao criar entrada zip " + base + ": %w", cause);
    case Step::kCopy:
      return Error::Wrap("erro ao copiar " + base + ": %w", cause);
    case Step::kClose:
      break;
  }
  return Error::Wrap("erro ao fechar zip: %w", cause);
}

// The platform's text for a failed file operation: "<op> <path>: <reason>".
Error FileError(const char* op, const std::string& path, int errnum) {
  return Error::Wrap(std::string(op) + " " + path + ": %w", Error::FromErrno(errnum));
}

// Closes a descriptor on every way out; a failure to close is ignored.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { close(fd_); }

 private:
  int fd_;
};

// OpenSource's answer for a path that is no longer a file that can be read
// to an end: a FIFO (whose open waits for a writer), a device (which may
// never end), a socket.
constexpr int kNotRegular = -2;

Error NotRegular() { return Error::New("not a regular file"); }

// Opens a batch's file for reading. The scan queues only regular files and
// links to them, but a path may have been replaced since: the open does not
// wait (O_NONBLOCK), and what it reached must be a regular file, or a folder
// (whose read then fails). Returns the descriptor, in blocking mode again;
// -1 with errno set; or kNotRegular, with nothing left open.
int OpenSource(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  int result = fd;
  if (fstat(fd, &st) != 0) {
    result = -1;
  } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    result = kNotRegular;
  } else if (fcntl(fd, F_SETFL, 0) != 0) {
    result = -1;
  }
  if (result != fd) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return result;
}

Result<std::string> Build(const std::vector<std::string>& paths, Step& step,
                          std::string_view& current) {
  ZipWriter zip;
  std::unique_ptr<char[]> buf;
  for (const std::string& path : paths) {
    current = path;
    step = Step::kOpen;
    int fd = OpenSource(path);
    if (fd < 0) {
      const Error cause = fd == kNotRegular ? Error::Wrap("open " + path + ": %w", NotRegular())
                                            : FileError("open", path, errno);
      return Fail(StepError(step, path, cause));
    }
    FileCloser closer(fd);

    step = Step::kBegin;
    if (auto s = zip.BeginEntry(BaseName(path)); !s) return Fail(StepError(step, path, s.error()));

    step = Step::kCopy;
    if (!buf) buf = std::make_unique_for_overwrite<char[]>(kReadSize);
    for (;;) {
      ssize_t n = read(fd, buf.get(), kReadSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(StepError(step, path, FileError("read", path, errno)));
      }
      if (n == 0) break;
      if (auto s = zip.Write(buf.get(), n); !s) return Fail(StepError(step, path, s.error()));
    }
  }
  step = Step::kClose;
  if (auto s = zip.Close(); !s) return Fail(StepError(step, {}, s.error()));
  return zip.Take();
}

}  // namespace

Result<std::string> CreateZipBatch(const std::vector<std::string>& paths) {
  if (paths.empty()) return Fail(Error::New("lista de arquivos vazia"));
  Step step = Step::kOpen;
  std::string_view current;
  try {
    return Build(paths, step, current);
  } catch (const std::bad_alloc&) {
    return Fail(StepError(step, current, OutOfMemory()));
  }
}

namespace zip_internal {

bool NeedsUTF8Flag(std::string_view name) {
  bool require = false;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = name[i];
    if (c < 0x80) {
      if (c < 0x20 || c > 0x7D || c == '\\') require = true;
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (name.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = name[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    require = true;  // every multi-byte character is above U+007D
    i += len;
  }
  return require;
}

void AppendCentralRecord(std::string& out, const CentralEntry& e) {
  bool bigSizes = HasZip64Sizes(e.compressedSize, e.uncompressedSize);
  bool zip64 = bigSizes || e.localHeaderOffset >= kMax32;
  char h[kCentralHeaderLen];
  char* p = Put32(h, kCentralSig);
  p = Put16(p, kVersion20);  // made by: version 2.0, MS-DOS attributes
  p = Put16(p, bigSizes ? kVersion45 : kVersion20);
  p = Put16(p, e.flags);
  p = Put16(p, kMethodDeflate);
  p = Put16(p, 0);  // time
  p = Put16(p, 0);  // date
  p = Put32(p, e.crc);
  p = Put32(p, zip64 ? kMax32 : e.compressedSize);
  p = Put32(p, zip64 ? kMax32 : e.uncompressedSize);
  p = Put16(p, e.name.size());
  p = Put16(p, zip64 ? 4 + kZip64ExtraLen : 0);
  p = Put16(p, 0);  // comment length
  p = Put16(p, 0);  // disk number start
  p = Put16(p, 0);  // internal attributes
  p = Put32(p, 0);  // external attributes
  Put32(p, zip64 ? kMax32 : e.localHeaderOffset);
  out.append(h, sizeof h);
  out.append(e.name);
  if (zip64) {
    char x[4 + kZip64ExtraLen];
    p = Put16(x, kZip64ExtraId);
    p = Put16(p, kZip64ExtraLen);
    p = Put64(p, e.uncompressedSize);
    p = Put64(p, e.compressedSize);
    Put64(p, e.localHeaderOffset);
    out.append(x, sizeof x);
  }
}

void AppendEndRecords(std::string& out, uint64_t entries, uint64_t cdOffset, uint64_t cdSize) {
  bool zip64 = entries >= kMax16 || cdSize >= kMax32 || cdOffset >= kMax32;
  if (zip64) {
    char r[kEnd64Len + kEnd64LocatorLen];
    char* p = Put32(r, kEnd64Sig);
    p = Put64(p, kEnd64Len - 12);  // size of the rest of the record
    p = Put16(p, kVersion45);      // made by
    p = Put16(p, kVersion45);      // needed to extract
    p = Put32(p, 0);               // this disk
    p = Put32(p, 0);               // disk of the central directory
    p = Put64(p, entries);         // entries on this disk
    p = Put64(p, entries);         // entries in all
    p = Put64(p, cdSize);
    p = Put64(p, cdOffset);
    p = Put32(p, kEnd64LocatorSig);
    p = Put32(p, 0);                  // disk of the ZIP64 end record
    p = Put64(p, cdOffset + cdSize);  // offset of the ZIP64 end record
    Put32(p, 1);                      // disks in all
    out.append(r, sizeof r);
  }
  char r[kEndLen];
  char* p = Put32(r, kEndSig);
  p = Put16(p, 0);  // this disk
  p = Put16(p, 0);  // disk of the central directory
  p = Put16(p, zip64 ? kMax16 : entries);
  p = Put16(p, zip64 ? kMax16 : entries);
  p = Put32(p, zip64 ? kMax32 : cdSize);
  p = Put32(p, zip64 ? kMax32 : cdOffset);
  Put16(p, 0);  // comment length
  out.append(r, sizeof r);
}

}  // namespace zip_internal
}  // namespace vx
