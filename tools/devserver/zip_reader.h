// Reading ZIP archives for the development server: the list of entries, and,
// on request, every entry inflated with its CRC-32 checked. Built on libzip.
// An archive may hold several entries of one name; they are all returned, in
// central-directory order. All functions are pure (no shared state) and safe
// to call from any thread.
#ifndef VORTANEXA_TOOLS_DEVSERVER_ZIP_READER_H_
#define VORTANEXA_TOOLS_DEVSERVER_ZIP_READER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vx::devserver {

struct ZipEntry {
  std::string name;   // as recorded in the central directory
  uint64_t size = 0;  // uncompressed size
  uint32_t crc = 0;   // CRC-32 recorded in the central directory
  std::string data;   // the content; filled only by ZipRead::kData
};

enum class ZipRead {
  kIndex,   // open the archive and list its central directory
  kVerify,  // also inflate every entry and check its size and CRC-32
  kData,    // as kVerify, and keep every entry's content in ZipEntry::data
};

// Reads an archive held in memory. Fails when the bytes are not a ZIP
// archive, or (kVerify, kData) when an entry cannot be inflated or its
// content does not match its recorded size or CRC-32.
Result<std::vector<ZipEntry>> ReadZip(std::string_view bytes, ZipRead mode);

// As ReadZip, for an archive stored in a file.
Result<std::vector<ZipEntry>> ReadZipFile(const std::string& path, ZipRead mode);

}  // namespace vx::devserver

#endif  // VORTANEXA_TOOLS_DEVSERVER_ZIP_READER_H_
