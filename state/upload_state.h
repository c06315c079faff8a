// The persisted upload session (UploadState), its file format and the file's
// save and load.
//
// UploadState is a plain record with no lock of its own. During a run it
// belongs to the run and is guarded by the run's lock (Pipeline::mu); the
// functions here take no lock. SaveState replaces the file atomically
// (temporary file, flush, rename, folder flush), so a concurrent LoadState
// always reads a complete file, old or new, and a power cut never leaves an
// empty one.
//
// File text: UTF-8 JSON, two-space layout, keys in field order, no final
// line break; sent_files in byte order of the names (the map's order), `{}`
// when empty; errors `null` when empty. Text escapes are JSON's own plus
// "\u003c", "\u003e", "\u0026", "\u2028", "\u2029"; invalid UTF-8 bytes
// become U+FFFD (see base/json_escape.h; the reader is base/json_reader.h).
#ifndef VORTANEXA_STATE_UPLOAD_STATE_H_
#define VORTANEXA_STATE_UPLOAD_STATE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/sent_files.h"
#include "state/state_paths.h"  // DefaultStatePath
#include "state/timestamp.h"

namespace vx {

struct BatchError {
  int64_t Batch = 0;
  std::string Error{};
  bool Retried = false;
  bool operator==(const BatchError&) const = default;
};

struct UploadState {
  std::string SessionID{};
  std::string Folder{};
  std::string Server{};
  Timestamp StartedAt{};
  int64_t TotalXML = 0;
  int64_t TotalIgnored = 0;
  int64_t BatchesSent = 0;
  int64_t BatchesTotal = 0;
  SentFileMap SentFiles{};  // written with each name's own value
  std::vector<BatchError> Errors{};

  // True when `baseName` is present in SentFiles with the value true.
  bool IsSent(std::string_view baseName) const;

  // The paths whose base name (trailing separators removed first) is not
  // recorded as sent, in order, repeats kept; `paths` unchanged when
  // SentFiles is empty. Takes no lock.
  std::vector<std::string> FilterUnsent(const std::vector<std::string>& paths) const;

  bool operator==(const UploadState&) const = default;
};

// The exact text that SaveState writes.
std::string SerializeState(const UploadState& state);

// How much of a record a read keeps.
enum class StateParts {
  kAll,
  // SentFiles stays empty: its names are read and checked as kAll checks
  // them (so the same texts succeed and fail) but not kept, and a file of
  // millions of names loads in the memory of its reading window alone.
  kWithoutNames,
};

// Reads a state file's text. Keys match fields regardless of letter case
// (the later of two wins); unknown keys are skipped; null or missing values
// leave a field empty; a top-level null is an empty record. Integers must be
// integer literals in the int64 range. A wrong type, a malformed time,
// malformed JSON or anything but white space after the value is an error.
Result<UploadState> ParseState(std::string_view text, StateParts parts = StateParts::kAll);

// ParseState over a text that `source` hands out a piece at a time: it
// fills up to `n` bytes of `buf` and returns the count, 0 at the end. At
// most about `window` bytes of the text are held at once (more only for a
// single longer string). An error of the source is the result.
using StateSource = std::function<Result<size_t>(char* buf, size_t n)>;
Result<UploadState> ParseStateFrom(StateSource source, size_t window = size_t{1} << 20,
                                   StateParts parts = StateParts::kAll);

// The largest state file LoadState reads: 2 GiB. A name takes its length
// plus 14 bytes in the file (indent, quotes, ": true", comma, line end), so
// about 65-72 bytes for an NF-e file name: the bound holds some 30 million
// names, three times the 10 million a session is sized for. It exists so
// that a file that cannot be a state (a disk image, a log that grew without
// end) is refused at once instead of read for minutes.
inline constexpr uint64_t kMaxStateFileBytes = uint64_t{2} << 30;

// Creates the folder of `path` (0755, with its parents), writes
// `path`.tmp (created or truncated, mode 0600), flushes it, renames it over
// `path` and flushes the folder. Errors are the platform's, unchanged; the
// file at `path` is never left damaged, and a save that fails once it has
// opened `path`.tmp removes it (one it could not open is left alone).
Status SaveState(const UploadState& state, const std::string& path);

// nullopt and no error when the file, or a folder on its path, is missing;
// other read errors unchanged; parse errors as ParseState gives them.
// The file is opened without waiting (a FIFO in its place has no writer to
// wait for) and read only when it is a regular file of at most
// kMaxStateFileBytes (counted as it is read, too, so a file that grows
// meanwhile stops there); anything else fails with a message of its own,
// in Portuguese, without the path: "e uma pasta, nao um arquivo", "nao e um
// arquivo comum", "tem mais de 2 GiB (%d bytes)".
Result<std::optional<UploadState>> LoadState(const std::string& path,
                                             StateParts parts = StateParts::kAll);

}  // namespace vx

#endif  // VORTANEXA_STATE_UPLOAD_STATE_H_
