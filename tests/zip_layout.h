// Test helpers for batch archives: a strict walker of the archive's raw
// records, and adapters to independent readers (libzip, Python's zipfile,
// Info-ZIP's unzip).
//
// The walker takes the central directory as its guide and checks that the
// records follow one another with nothing between them: local header, data,
// descriptor for every entry, then the central directory, the ZIP64 end
// records (if any) and the end record as the last bytes. Field values are
// left to the tests. Header-only; every function is pure or touches only
// the files it is given.
#ifndef VORTANEXA_TESTS_ZIP_LAYOUT_H_
#define VORTANEXA_TESTS_ZIP_LAYOUT_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vx::ziptest {

struct LocalHeader {
  uint32_t sig = 0;
  uint16_t version = 0, flags = 0, method = 0, time = 0, date = 0;
  uint32_t crc = 0, compressedSize = 0, uncompressedSize = 0;
  uint16_t extraLen = 0;
  std::string name;
};

struct Descriptor {
  uint32_t sig = 0, crc = 0;
  uint64_t compressedSize = 0, uncompressedSize = 0;
  size_t length = 0;  // 16, or 24 with 8-byte sizes
};

struct CentralRecord {
  uint16_t madeBy = 0, version = 0, flags = 0, method = 0, time = 0, date = 0;
  uint32_t crc = 0, compressedSize32 = 0, uncompressedSize32 = 0;
  uint16_t commentLen = 0, diskStart = 0, internalAttrs = 0;
  uint32_t externalAttrs = 0, offset32 = 0;
  std::string name;
  std::string extra;
  // Resolved through the ZIP64 extra field where a 32-bit field is all ones.
  uint64_t compressedSize = 0, uncompressedSize = 0, offset = 0;
};

struct EndRecord {
  uint16_t disk = 0, cdDisk = 0, entriesOnDisk = 0, entries = 0;
  uint32_t cdSize = 0, cdOffset = 0;
  uint16_t commentLen = 0;
};

struct End64Records {
  uint64_t recordSize = 0;
  uint16_t madeBy = 0, version = 0;
  uint32_t disk = 0, cdDisk = 0;
  uint64_t entriesOnDisk = 0, entries = 0, cdSize = 0, cdOffset = 0;
  uint32_t locatorDisk = 0, locatorDisks = 0;
  uint64_t locatorOffset = 0;
};

struct Entry {
  uint64_t localOffset = 0;
  LocalHeader local;
  uint64_t dataOffset = 0;
  Descriptor descriptor;
  CentralRecord central;
};

struct Layout {
  std::vector<Entry> entries;
  uint64_t cdOffset = 0, cdSize = 0;
  EndRecord end;
  std::optional<End64Records> end64;
};

class ByteReader {
 public:
  ByteReader(const std::string& s, uint64_t at) : s_(s), at_(at) {}
  bool ok() const { return ok_; }
  uint64_t at() const { return at_; }
  uint64_t Get(int n) {
    if (!ok_ || at_ + n > s_.size()) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(uint8_t(s_[at_ + i])) << (8 * i);
    at_ += n;
    return v;
  }
  uint16_t U16() { return uint16_t(Get(2)); }
  uint32_t U32() { return uint32_t(Get(4)); }
  uint64_t U64() { return Get(8); }
  std::string Bytes(uint64_t n) {
    if (!ok_ || at_ + n > s_.size()) {
      ok_ = false;
      return {};
    }
    std::string out = s_.substr(at_, n);
    at_ += n;
    return out;
  }

 private:
  const std::string& s_;
  uint64_t at_;
  bool ok_ = true;
};

inline std::string Hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Walks `zip` from its end record. An error names the first record that is
// malformed or out of place.
inline std::expected<Layout, std::string> ParseLayout(const std::string& zip) {
  auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
  Layout L;
  if (zip.size() < 22) return fail("shorter than an end record");
  uint64_t endAt = zip.size() - 22;
  ByteReader e(zip, endAt);
  if (e.U32() != 0x06054b50) return fail("no end record in the last 22 bytes");
  L.end = {e.U16(), e.U16(), e.U16(), e.U16(), e.U32(), e.U32(), e.U16()};
  L.cdOffset = L.end.cdOffset;
  L.cdSize = L.end.cdSize;
  uint64_t entries = L.end.entries;
  uint64_t cdEnd = endAt;
  if (endAt >= 20 + 56 && ByteReader(zip, endAt - 20).U32() == 0x07064b50) {
    ByteReader loc(zip, endAt - 20 + 4);
    End64Records z;
    z.locatorDisk = loc.U32();
    z.locatorOffset = loc.U64();
    z.locatorDisks = loc.U32();
    if (z.locatorOffset != endAt - 20 - 56) return fail("ZIP64 locator points elsewhere");
    ByteReader r(zip, z.locatorOffset);
    if (r.U32() != 0x06064b50) return fail("no ZIP64 end record before the locator");
    z.recordSize = r.U64();
    z.madeBy = r.U16();
    z.version = r.U16();
    z.disk = r.U32();
    z.cdDisk = r.U32();
    z.entriesOnDisk = r.U64();
    z.entries = r.U64();
    z.cdSize = r.U64();
    z.cdOffset = r.U64();
    L.cdOffset = z.cdOffset;
    L.cdSize = z.cdSize;
    entries = z.entries;
    cdEnd = z.locatorOffset;
    L.end64 = z;
  }
  if (L.cdOffset + L.cdSize != cdEnd)
    return fail("central directory does not end at the end records");

  ByteReader c(zip, L.cdOffset);
  for (uint64_t i = 0; i < entries; ++i) {
    Entry en;
    CentralRecord& r = en.central;
    if (c.U32() != 0x02014b50)
      return fail("central record " + std::to_string(i) + ": bad signature");
    r.madeBy = c.U16();
    r.version = c.U16();
    r.flags = c.U16();
    r.method = c.U16();
    r.time = c.U16();
    r.date = c.U16();
    r.crc = c.U32();
    r.compressedSize32 = c.U32();
    r.uncompressedSize32 = c.U32();
    uint16_t nameLen = c.U16(), extraLen = c.U16();
    r.commentLen = c.U16();
    r.diskStart = c.U16();
    r.internalAttrs = c.U16();
    r.externalAttrs = c.U32();
    r.offset32 = c.U32();
    r.name = c.Bytes(nameLen);
    r.extra = c.Bytes(extraLen);
    c.Bytes(r.commentLen);
    if (!c.ok()) return fail("central record " + std::to_string(i) + ": truncated");
    r.uncompressedSize = r.uncompressedSize32;
    r.compressedSize = r.compressedSize32;
    r.offset = r.offset32;
    for (ByteReader x(r.extra, 0); x.at() < r.extra.size();) {
      uint16_t id = x.U16(), len = x.U16();
      std::string body = x.Bytes(len);
      if (!x.ok()) return fail("central record " + std::to_string(i) + ": bad extra field");
      if (id != 0x0001) continue;
      ByteReader b(body, 0);
      if (r.uncompressedSize32 == 0xFFFFFFFF) r.uncompressedSize = b.U64();
      if (r.compressedSize32 == 0xFFFFFFFF) r.compressedSize = b.U64();
      if (r.offset32 == 0xFFFFFFFF) r.offset = b.U64();
      if (!b.ok() || b.at() != body.size()) return fail("ZIP64 field does not match its header");
    }
    L.entries.push_back(std::move(en));
  }
  if (c.at() != cdEnd) return fail("central directory size does not match its records");

  uint64_t expectAt = 0;
  for (size_t i = 0; i < L.entries.size(); ++i) {
    Entry& en = L.entries[i];
    std::string where = "entry " + std::to_string(i) + " (" + en.central.name + "): ";
    en.localOffset = en.central.offset;
    if (en.localOffset != expectAt) {
      return fail(where + "local header at " + Hex(en.localOffset) + ", expected " + Hex(expectAt));
    }
    ByteReader l(zip, en.localOffset);
    LocalHeader& h = en.local;
    h.sig = l.U32();
    h.version = l.U16();
    h.flags = l.U16();
    h.method = l.U16();
    h.time = l.U16();
    h.date = l.U16();
    h.crc = l.U32();
    h.compressedSize = l.U32();
    h.uncompressedSize = l.U32();
    uint16_t nameLen = l.U16();
    h.extraLen = l.U16();
    h.name = l.Bytes(nameLen);
    l.Bytes(h.extraLen);
    if (!l.ok() || h.sig != 0x04034b50) return fail(where + "bad local header");
    en.dataOffset = l.at();
    bool wide =
        en.central.compressedSize >= 0xFFFFFFFF || en.central.uncompressedSize >= 0xFFFFFFFF;
    ByteReader d(zip, en.dataOffset + en.central.compressedSize);
    Descriptor& dd = en.descriptor;
    dd.sig = d.U32();
    dd.crc = d.U32();
    dd.compressedSize = wide ? d.U64() : d.U32();
    dd.uncompressedSize = wide ? d.U64() : d.U32();
    dd.length = wide ? 24 : 16;
    if (!d.ok()) return fail(where + "truncated descriptor");
    expectAt = d.at();
  }
  if (expectAt != L.cdOffset) {
    return fail("central directory at " + Hex(L.cdOffset) + ", last entry ends at " +
                Hex(expectAt));
  }
  return L;
}

struct ReadEntry {
  std::string name;  // raw bytes as stored
  std::string content;
};

// Every entry through libzip. libzip's consistency checks (local against
// central headers, among others) also reject repeated names, so they are on
// only when `uniqueNames`.
inline std::expected<std::vector<ReadEntry>, std::string> ReadWithLibzip(const std::string& zip,
                                                                         bool uniqueNames) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
  if (src == nullptr) return std::unexpected(std::string(zip_error_strerror(&err)));
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | (uniqueNames ? ZIP_CHECKCONS : 0), &err);
  if (za == nullptr) {
    std::string why = zip_error_strerror(&err);
    zip_source_free(src);
    return std::unexpected("zip_open: " + why);
  }
  std::vector<ReadEntry> out;
  std::string why;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n && why.empty(); ++i) {
    ReadEntry r;
    r.name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (f == nullptr) {
      why = r.name + ": " + zip_strerror(za);
      break;
    }
    char buf[1 << 16];
    for (zip_int64_t got; (got = zip_fread(f, buf, sizeof buf)) != 0;) {
      if (got < 0) {
        why = r.name + ": " + zip_file_strerror(f);
        break;
      }
      r.content.append(buf, got);
    }
    zip_fclose(f);
    out.push_back(std::move(r));
  }
  zip_close(za);
  if (!why.empty()) return std::unexpected(why);
  return out;
}

// Runs `command` through the shell; its standard output, or an error with
// the exit status.
inline std::expected<std::string, std::string> RunCommand(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return std::unexpected("popen failed: " + command);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  if (status != 0)
    return std::unexpected(command + " -> status " + std::to_string(status) + "\n" + out);
  return out;
}

// One line per entry as Python's zipfile sees it, after unpacking the entry
// to its end (where zipfile fails unless the content's CRC-32 is the stored
// one): "<name as hex> <unpacked size> <stored crc32 hex>". Names are taken
// back to their stored bytes (UTF-8 with bit 11, else cp437).
inline const char* kPythonLister = R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as zf:
    for info in zf.infolist():
        raw = info.filename.encode('utf-8' if info.flag_bits & 0x800 else 'cp437')
        size = 0
        with zf.open(info) as f:
            while True:
                n = len(f.read(1 << 20))
                if n == 0:
                    break
                size += n
        print(raw.hex(), size, '%08x' % info.CRC)
)";

inline std::string PythonLine(const std::string& name, uint64_t size, uint32_t crc) {
  std::string hex;
  for (unsigned char ch : name) {
    char b[3];
    snprintf(b, sizeof b, "%02x", ch);
    hex += b;
  }
  char tail[64];
  snprintf(tail, sizeof tail, " %llu %08x\n", static_cast<unsigned long long>(size), crc);
  return hex + tail;
}

// Only the number of entries that zipfile finds in the central directory.
inline const char* kPythonCounter = R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as zf:
    print(len(zf.infolist()))
)";

// The output of `script` (kPythonLister, kPythonCounter) for the archive
// file at `path`.
inline std::expected<std::string, std::string> RunPython(const char* script,
                                                         const std::string& path) {
  std::string scriptPath = path + ".py";
  std::ofstream(scriptPath) << script;
  auto out = RunCommand("python3 '" + scriptPath + "' '" + path + "' 2>&1");
  std::remove(scriptPath.c_str());
  return out;
}

inline bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f.write(content.data(), content.size());
  return bool(f);
}

inline uint32_t Crc32(const std::string& s) {
  return crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size());
}

// A fresh folder under the test temporary folder, removed with everything in
// it at the end of its scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = testing::TempDir() + "zipbatch-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Writes `content` to `rel` (folders created) and returns the full path.
  std::string Put(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    if (!WriteFile(p, content)) ADD_FAILURE() << "cannot write " << p;
    return p;
  }

 private:
  std::string path_;
};

}  // namespace vx::ziptest

#endif  // VORTANEXA_TESTS_ZIP_LAYOUT_H_
