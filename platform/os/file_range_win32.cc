// The Windows half of file_range.h: CreateFileW with full sharing,
// GetFileSizeEx, ReadFile at an offset.
#include <algorithm>

#include "platform/os/file_range.h"
#include "platform/os/text_win32.h"

namespace vx {
namespace {

// ReadFile takes 32-bit counts.
constexpr size_t kMaxIO = 1u << 30;

// Reads up to n bytes at offset into out, placing each call with its own OVERLAPPED and stopping
// early at end of file; out is shrunk to what was read.
Status ReadAt(HANDLE h, int64_t offset, size_t n, std::string* out) {
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    const uint64_t at = static_cast<uint64_t>(offset) + got;
    OVERLAPPED ov{};
    // The 64-bit position is split into two DWORD halves: 5 GiB (0x140000000) gives OffsetHigh 1
    // and Offset 0x40000000.
    ov.Offset = static_cast<DWORD>(at & 0xffffffffu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD r = 0;
    // Each request is capped at kMaxIO, so a 3 GiB read takes at least three calls.
    const DWORD want = static_cast<DWORD>(std::min(n - got, kMaxIO));
    if (!ReadFile(h, out->data() + got, want, &r, &ov)) {
      const DWORD code = GetLastError();
      // End of file at the offset ends the read with a short result, not an error.
      if (code == ERROR_HANDLE_EOF) break;
      return Fail(SystemError(code));
    }
    if (r == 0) break;
    got += r;
  }
  out->resize(got);
  return {};
}

}  // namespace

Result<FileEnds> ReadFileEnds(const std::string& path, size_t headBytes, size_t tailBytes) {
  const std::wstring wide = WidePath(path);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastSystemError());
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }  // failures to close are ignored
  } closer{h};
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) return Fail(LastSystemError());
  FileEnds ends;
  // A negative size counts as empty.
  ends.size = size.QuadPart > 0 ? size.QuadPart : 0;
  const size_t head = static_cast<size_t>(std::min<int64_t>(ends.size, headBytes));
  if (Status s = ReadAt(h, 0, head, &ends.head); !s) return Fail(s.error());
  // The tail starts after the head: size 100, head 64 and tail 50 give from 64, so 36 tail bytes.
  const int64_t from =
      std::max<int64_t>(ends.size - static_cast<int64_t>(tailBytes), ends.head.size());
  if (from < ends.size) {
    if (Status s = ReadAt(h, from, static_cast<size_t>(ends.size - from), &ends.tail); !s) {
      return Fail(s.error());
    }
  }
  return ends;
}

}  // namespace vx
