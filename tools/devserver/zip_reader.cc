/*
 * Opens a ZIP archive with libzip, from memory or from a file, and lists its central directory.
 * ReadZip and ReadZipFile only open the archive and hand the handle to ReadOpen, which stats each
 * entry and, unless the mode is kIndex, calls ReadEntry to inflate it. ReadEntry also compares the
 * inflated byte count with the recorded size. The first failing entry ends the whole read, and its
 * index and name are wrapped around libzip's message.
 */
#include "tools/devserver/zip_reader.h"

#include <zip.h>

#include <memory>

#include "base/strings.h"

namespace vx::devserver {
namespace {

// Deleter for the archive handle: zip_discard frees it without writing anything back, which suits
// archives opened read-only.
struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

// Turns a libzip error into text and then finishes the error, so callers must not call
// zip_error_fini on it again.
std::string ErrorText(zip_error_t* err) {
  std::string text = zip_error_strerror(err);
  zip_error_fini(err);
  return text;
}

// Inflates entry `index` to its end, which makes libzip check the CRC-32.
Status ReadEntry(zip_t* za, zip_uint64_t index, ZipEntry* entry, bool keep) {
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (f == nullptr) return Fail(Error::New(zip_strerror(za)));
  // Content is read in chunks of at most this 64 KiB stack buffer, whatever the entry's size.
  char buf[64 * 1024];
  uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string text = zip_file_strerror(f);
      zip_fclose(f);
      return Fail(Error::New(text));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // With keep false (kVerify) the bytes are only counted, so verifying a large entry holds no
    // more than one chunk in memory.
    if (keep) entry->data.append(buf, static_cast<size_t>(n));
  }
  // zip_fclose returns a libzip error code rather than setting an error object, so the code is
  // wrapped into a zip_error_t only to get its text.
  int rc = zip_fclose(f);
  if (rc != 0) {
    zip_error_t err;
    zip_error_init_with_code(&err, rc);
    return Fail(Error::New(ErrorText(&err)));
  }
  // An entry whose inflated length differs from its recorded size fails, e.g. 100 bytes read where
  // the directory says 120. When stat supplied no size, entry->size stays 0, so any non-empty
  // content then fails.
  if (total != entry->size) {
    return Fail(Error::New(StrFormat("inflated %llu bytes, directory says %llu",
                                     static_cast<unsigned long long>(total),
                                     static_cast<unsigned long long>(entry->size))));
  }
  return {};
}

Result<std::vector<ZipEntry>> ReadOpen(zip_t* za, ZipRead mode) {
  // Flags 0 counts every entry of the central directory; a negative count means libzip could not
  // tell.
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return Fail(Error::New(zip_strerror(za)));
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<size_t>(count));
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0) {
      return Fail(Error::New(
          StrFormat("entry %llu: %s", static_cast<unsigned long long>(i), zip_strerror(za))));
    }
    ZipEntry e;
    // Fields libzip could not supply keep their defaults: empty name, zero size and zero CRC.
    if (st.valid & ZIP_STAT_NAME) e.name = st.name;
    if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
    if (st.valid & ZIP_STAT_CRC) e.crc = st.crc;
    if (mode != ZipRead::kIndex) {
      Status s = ReadEntry(za, i, &e, mode == ZipRead::kData);
      if (!s) {
        return Fail(Error::Wrap(
            StrFormat("entry %llu (%s): %%w", static_cast<unsigned long long>(i), e.name.c_str()),
            s.error()));
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

Result<std::vector<ZipEntry>> ReadZip(std::string_view bytes, ZipRead mode) {
  // libzip treats zero bytes as an empty archive; an upload of nothing is not one.
  if (bytes.empty()) return Fail(Error::New("not a zip archive: no bytes"));
  zip_error_t err;
  zip_error_init(&err);
  // Flag 0 tells libzip not to free the buffer, so `bytes` must outlive the source; it does,
  // because the archive is read in full before ReadZip returns.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) return Fail(Error::New(ErrorText(&err)));
  ZipHandle za(zip_open_from_source(src, ZIP_RDONLY, &err));
  // A failed open leaves the source owned here, so it must be freed; after a successful open the
  // archive owns it and frees it on discard.
  if (!za) {
    zip_source_free(src);
    return Fail(Error::New(ErrorText(&err)));
  }
  zip_error_fini(&err);
  return ReadOpen(za.get(), mode);
}

Result<std::vector<ZipEntry>> ReadZipFile(const std::string& path, ZipRead mode) {
  int code = 0;
  // zip_open reports failure as a plain code, which is turned into a zip_error_t only to get its
  // text.
  ZipHandle za(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    return Fail(Error::New(path + ": " + ErrorText(&err)));
  }
  return ReadOpen(za.get(), mode);
}

}  // namespace vx::devserver
