// The persisted upload session (UploadState) and its file.
//
// UploadState is a plain record with no lock of its own. During a run it
// belongs to the run and is guarded by the run's lock (Pipeline::mu); the
// free functions here take no lock. SaveState replaces the file atomically
// (temporary file, flush, rename, folder flush), so a concurrent LoadState
// always reads a complete file, old or new.
#ifndef VORTANEXA_STATE_UPLOAD_STATE_H_
#define VORTANEXA_STATE_UPLOAD_STATE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vx {

// A point in time as RFC 3339 text gives it: UTC seconds since the Unix
// epoch, the fraction in nanoseconds, and the UTC offset it was written
// with. The zero value is January 1 of year 1, 00:00:00 UTC.
struct Timestamp {
  static constexpr int64_t kYearOneUnix = -62135596800;
  int64_t unixSeconds = kYearOneUnix;
  int32_t nanos = 0;          // 0 .. 999'999'999
  int32_t offsetSeconds = 0;  // east of UTC; 0 is written "Z"

  static Timestamp Now();  // local time with the local offset
  // "2024-01-02T03:04:05.1234567-03:00"; fraction trimmed, "Z" for offset 0.
  std::string ToRFC3339() const;
  static Result<Timestamp> ParseRFC3339(std::string_view text);
  bool operator==(const Timestamp&) const = default;
};

struct BatchError {
  int64_t Batch = 0;
  std::string Error;
  bool Retried = false;
  bool operator==(const BatchError&) const = default;
};

// Ordered by the bytes of the names (std::string compares as unsigned).
using SentFileMap = std::map<std::string, bool, std::less<>>;

struct UploadState {
  std::string SessionID;
  std::string Folder;
  std::string Server;
  Timestamp StartedAt;
  int64_t TotalXML = 0;
  int64_t TotalIgnored = 0;
  int64_t BatchesSent = 0;
  int64_t BatchesTotal = 0;
  SentFileMap SentFiles;
  std::vector<BatchError> Errors;

  // True when `baseName` is present in SentFiles with the value true.
  bool IsSent(std::string_view baseName) const;

  // The paths whose base name is not recorded as sent, in order, repeats
  // kept; `paths` unchanged when SentFiles is empty. Takes no lock.
  std::vector<std::string> FilterUnsent(const std::vector<std::string>& paths) const;
};

// The state file's path: $APPDATA/Vortanexa/upload-state.json when APPDATA
// is set and non-empty; on Linux otherwise $XDG_STATE_HOME, else
// $HOME/.local/state; the temporary folder only when none of these exists.
std::string DefaultStatePath();

// The exact text that SaveState writes.
std::string SerializeState(const UploadState& state);
// Reads the text of a state file by the reading rules.
Result<UploadState> ParseState(std::string_view text);

// Writes `state` to `path` atomically. Errors are the platform's, unchanged.
Status SaveState(const UploadState& state, const std::string& path);

// nullopt (and no error) when no file exists at `path`.
Result<std::optional<UploadState>> LoadState(const std::string& path);

}  // namespace vx

#endif  // VORTANEXA_STATE_UPLOAD_STATE_H_
