// Linux test helpers for batch archives: adapters to independent readers
// (libzip, Python's zipfile, Info-ZIP's unzip) beside the portable walker
// and reader of tests/testlib/zip_reader.h, which this header brings in.
// Header-only; every function is pure or touches only the files it is
// given.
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
#include <string>
#include <vector>

#include "tests/testlib/zip_reader.h"

namespace vx::ziptest {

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

// A fresh folder under the test temporary folder, removed with everything in
// it at the end of its scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "zipbatch-XXXXXX";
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
