/*
 * Writes one row per file to a temporary file next to the report's path, in CSV or JSONL as its
 * extension says, and renames it over that path in Commit. A row is appended at once by Settled,
 * or in two steps: Queued keeps a file's size, kind, note and key in pending_, and BatchDone or
 * Done writes the row when its batch ends, adding the batch number and archive name. Rows gather
 * in buf_ under mu_ and are written out about a megabyte at a time. A write failure is held in
 * writeError_ and reported only by Commit. KeyRows remembers the first row of each access key, so
 * later rows with that key point back to it.
 */
#include "pipeline/run_report.h"

#include <charconv>
#include <cstring>

#include "base/json_escape.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/os/file.h"
#include "platform/os/random.h"

namespace vx {

namespace {

// Append flushes once buf_ reaches this size; the constructor reserves 4096 bytes more, so the row
// that crosses the limit seldom reallocates.
constexpr size_t kBufferSize = 1 << 20;
// Written only at the start of a CSV report.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// "<path>.<8 hex digits>.tmp": a name of this run's own, so that a second
// command given the same report (and refused for the run lock) never
// touches the first one's file.
std::string TempName(const std::string& path) {
  Result<std::string> tag = RandomHex(8);
  // When RandomHex fails the tag is "0"; Create opens the name with kExclusive, so a name that
  // already exists makes Create fail rather than share the file.
  return path + "." + (tag ? *tag : std::string("0")) + ".tmp";
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  // The longest int64 has 20 characters, so 24 bytes always suffice and the error code is not
  // checked.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// One CSV text cell: valid UTF-8, a leading apostrophe before what a
// spreadsheet would read as a formula, quoted when it holds ';', '"', CR or
// LF.
void AppendCSVText(std::string& out, std::string_view text) {
  // An empty text leaves the cell empty, not even quoted.
  if (text.empty()) return;
  const size_t start = out.size();
  const char first = text.front();
  if (first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' ||
      first == '\r') {
    out.push_back('\'');
  }
  AppendValidUTF8(out, text);
  // The search starts at `start`, so only this cell's bytes count; for example a"b becomes "a""b".
  if (out.find_first_of(";\"\r\n", start) == std::string::npos) return;
  // The cell is copied out because `out` is rewritten from `start` with the quotes added.
  const std::string cell = out.substr(start);
  out.resize(start);
  out.push_back('"');
  for (char c : cell) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void AppendJSONOrNull(std::string& out, std::string_view text) {
  if (text.empty()) {
    out.append("null");
  } else {
    AppendJSONString(out, text);
  }
}

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// 44 digits as three numbers (19, 19 and 6 digits), mixed into 64 bits.
uint64_t Fingerprint(std::string_view key) {
  uint64_t part[3] = {0, 0, 0};
  for (size_t i = 0; i < key.size(); ++i) {
    // Digits 0 to 18 go to part[0], 19 to 37 to part[1], the rest to part[2]; 19 digits stay below
    // 10^19, which fits in 64 bits.
    uint64_t& p = part[i < 19 ? 0 : i < 38 ? 1 : 2];
    p = p * 10 + static_cast<uint64_t>(key[i] - '0');
  }
  // The length is mixed in so that keys whose parts read the same number, such as "0" and "00",
  // get different fingerprints.
  uint64_t fp = Mix(part[0] ^ Mix(part[1] ^ Mix(part[2] ^ key.size())));
  return fp;
}

}  // namespace

// For example, a note "x" and firstRow 7 give "x; mesma chave da linha 7"; firstRow 0 leaves the
// note as it is.
std::string RunReport::Note(const Row& row, int64_t firstRow) {
  std::string note(row.note);
  if (firstRow > 0) {
    if (!note.empty()) note.append("; ");
    note.append("mesma chave da linha ");
    AppendInt(note, firstRow);
  }
  return note;
}

std::string_view OutcomeWord(ReportOutcome outcome) {
  switch (outcome) {
    case ReportOutcome::kSent:
      return "enviado";
    case ReportOutcome::kFailed:
      return "falhou";
    case ReportOutcome::kAlreadySent:
      return "ja-enviado";
    case ReportOutcome::kMessage:
      return "mensagem";
    case ReportOutcome::kOther:
      return "outro";
    case ReportOutcome::kEmpty:
      return "vazio";
    case ReportOutcome::kUnreadable:
      return "ilegivel";
    case ReportOutcome::kDuplicate:
      return "duplicado";
  }
  // Reached only for a value outside the listed outcomes; such a row gets an empty outcome word.
  return "";
}

// Returns 0 and records `row` when the key's fingerprint is new, otherwise the row first stored
// under it; keys are compared by their 64-bit fingerprint only, since the key text is not stored.
int64_t KeyRows::FirstRow(std::string_view key, int64_t row) {
  // Keeps the load under three quarters: an empty table grows to 1024 slots on the first call, and
  // 1024 slots grow once 768 are used.
  if ((used_ + 1) * 4 > slots_.size() * 3) Grow();
  const uint64_t fp = Fingerprint(key);
  const size_t mask = slots_.size() - 1;
  // Linear probing; the mask works because the size is a power of two, and the load limit leaves
  // an empty slot, so the loop ends.
  for (size_t i = fp & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    // Row 0 marks an empty slot; Append numbers rows from 1, so a used slot never holds 0.
    if (s.row == 0) {
      s = Slot{fp, row};
      ++used_;
      return 0;
    }
    if (s.fingerprint == fp) return s.row;
  }
}

void KeyRows::Grow() {
  std::vector<Slot> old = std::move(slots_);
  // 1024 at first, then doubled, so the size stays a power of two.
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{0, 0});
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.row == 0) continue;
    size_t i = s.fingerprint & mask;
    while (slots_[i].row != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

std::optional<RunReport::Format> RunReport::FormatOf(std::string_view path) {
  std::string_view ext = Extension(path);
  // The extension is compared ignoring ASCII case, so ".CSV" is accepted too.
  if (EqualFoldASCII(ext, ".csv")) return Format::kCSV;
  if (EqualFoldASCII(ext, ".jsonl")) return Format::kJSONL;
  return std::nullopt;
}

Result<std::unique_ptr<RunReport>> RunReport::Create(const std::string& path,
                                                     const std::string& root) {
  std::optional<Format> format = FormatOf(path);
  if (!format) {
    return Fail(
        Error::New(StrFormat("o relatorio deve terminar em .csv ou .jsonl: %s", path.c_str())));
  }
  auto createError = [&path](const Error& cause) {
    return Fail(Error::Wrap(StrFormat("erro ao criar o relatorio %s: %%w", path.c_str()), cause));
  };
  // What is at the final name must be a file that may be replaced: the
  // rows would otherwise be written all run long and fail at the end.
  if (Result<PathInfo> there = StatPath(path)) {
    if (there->kind == FileKind::kFolder) return createError(Error::New("e uma pasta"));
    if (there->kind != FileKind::kRegular) return createError(Error::New("nao e um arquivo comum"));
    if (!there->writable) return createError(Error::New("o arquivo e somente leitura"));
  } else if (!there.error().Is(ErrorKind::kNotFound)) {
    return createError(there.error());
  }
  std::string temp = TempName(path);
  Result<File> file = File::Create(temp, File::kExclusive);
  if (!file) return createError(file.error());
  return std::unique_ptr<RunReport>(
      new RunReport(path, std::move(temp), root, *format, std::move(*file)));
}

RunReport::RunReport(std::string path, std::string temp, std::string root, Format format,
                     File file)
    : path_(std::move(path)),
      temp_(std::move(temp)),
      root_(std::move(root)),
      format_(format),
      file_(std::move(file)) {
  // buf_ is guarded by mu_, so the header is written under the lock.
  MutexLock l(&mu_);
  buf_.reserve(kBufferSize + 4096);
  // A CSV report starts with the BOM and one header line of the column names joined by ';'; JSONL
  // has no header.
  if (format_ == Format::kCSV) {
    buf_.append(kBOM);
    for (size_t i = 0; i < std::size(kReportColumns); ++i) {
      if (i > 0) buf_.push_back(';');
      buf_.append(kReportColumns[i]);
    }
    buf_.append("\r\n");
  }
}

RunReport::~RunReport() {
  MutexLock l(&mu_);
  // A committed report keeps its file, including the rows left under the temporary name when the
  // rename failed.
  if (committed_) return;
  file_.Close();
  IgnoreError(RemoveFile(temp_),
              "an uncommitted report is dropped; a temporary file that stays is only clutter");
}

std::string_view RunReport::Relative(std::string_view path) const {
  // For example, root "/data" and path "/data/a.xml" give "a.xml"; a path equal to the root or
  // outside it is kept whole.
  if (path.size() > root_.size() && path.substr(0, root_.size()) == root_) {
    path.remove_prefix(root_.size());
    while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  }
  return path;
}

void RunReport::Settled(std::string_view path, int64_t size, ReportOutcome outcome,
                        const DocInfo& info, std::string_view note, const Error* error) {
  // The label and the message are built before the lock is taken, so that work does not hold up
  // other writers.
  const std::string kind = info.Label();
  const std::string message = error != nullptr ? error->message() : std::string();
  Row row;
  row.path = path;
  row.size = size;
  row.outcome = outcome;
  row.kind = kind;
  row.key = info.key;
  row.note = note;
  row.error = message;
  MutexLock l(&mu_);
  Append(row);
}

void RunReport::Queued(const std::string& path, int64_t size, const DocInfo& info,
                       std::string_view note) {
  // hasKey is false for an empty key; otherwise exactly kAccessKeyDigits bytes of the key are
  // copied into the fixed array.
  Pending p{size, std::string(note), info.Label(), {}, !info.key.empty()};
  if (p.hasKey) std::memcpy(p.key.data(), info.key.data(), kAccessKeyDigits);
  MutexLock l(&mu_);
  // A path queued again keeps only its latest details.
  pending_.insert_or_assign(path, std::move(p));
  pendingPeak_ = std::max(pendingPeak_, pending_.size());
}

void RunReport::BatchDone(const std::vector<std::string>& paths, int64_t batch,
                          std::string_view archive, const Error* error) {
  Done(paths, error != nullptr ? ReportOutcome::kFailed : ReportOutcome::kSent, batch, archive,
       error);
}

void RunReport::Done(const std::vector<std::string>& paths, ReportOutcome outcome, int64_t batch,
                     std::string_view archive, const Error* error) {
  const std::string message = error != nullptr ? error->message() : std::string();
  MutexLock l(&mu_);
  for (const std::string& path : paths) {
    Row row;
    row.path = path;
    row.outcome = outcome;
    row.batch = batch;
    row.archive = archive;
    row.error = message;
    auto it = pending_.find(path);
    // A path that was never queued gets a row with no kind, note or key.
    if (it == pending_.end()) {
      Append(row);
      continue;
    }
    const Pending& p = it->second;
    row.size = p.size;
    row.kind = p.kind;
    row.note = p.note;
    if (p.hasKey) row.key = std::string_view(p.key.data(), p.key.size());
    Append(row);
    // Erasing the entry means a path gets at most one row from Done, and Commit does not write it
    // again as unfinished.
    pending_.erase(it);
  }
}

void RunReport::Append(const Row& row) {
  const int64_t n = ++rows_;
  // Rows without a key are not entered in the key table.
  const int64_t first = row.key.empty() ? 0 : keys_.FirstRow(row.key, n);
  if (format_ == Format::kCSV) {
    AppendCSV(row, n, first);
  } else {
    AppendJSON(row, n, first);
  }
  if (buf_.size() >= kBufferSize) Flush();
}

void RunReport::AppendCSV(const Row& row, int64_t n, int64_t firstRow) {
  std::string& o = buf_;
  AppendInt(o, n);
  o.push_back(';');
  AppendCSVText(o, Relative(row.path));
  o.push_back(';');
  // A negative size leaves the cell empty, as a batch number of 0 or less does below.
  if (row.size >= 0) AppendInt(o, row.size);
  o.push_back(';');
  o.append(OutcomeWord(row.outcome));
  o.push_back(';');
  if (row.batch > 0) AppendInt(o, row.batch);
  o.push_back(';');
  AppendCSVText(o, row.archive);
  o.push_back(';');
  AppendCSVText(o, row.error);
  o.push_back(';');
  AppendCSVText(o, row.kind);
  o.push_back(';');
  if (!row.key.empty()) {
    // ="digits", quoted: the spreadsheet keeps the 44 digits as text.
    o.append("\"=\"\"");
    o.append(row.key);
    o.append("\"\"\"");
  }
  o.push_back(';');
  AppendCSVText(o, Note(row, firstRow));
  o.append("\r\n");
}

void RunReport::AppendJSON(const Row& row, int64_t n, int64_t firstRow) {
  std::string& o = buf_;
  o.append("{\"linha\":");
  AppendInt(o, n);
  o.append(",\"caminho\":");
  AppendJSONString(o, Relative(row.path));
  o.append(",\"tamanho\":");
  if (row.size >= 0) {
    AppendInt(o, row.size);
  } else {
    o.append("null");
  }
  o.append(",\"resultado\":\"");
  o.append(OutcomeWord(row.outcome));
  o.append("\",\"lote\":");
  if (row.batch > 0) {
    AppendInt(o, row.batch);
  } else {
    o.append("null");
  }
  o.append(",\"arquivo_lote\":");
  AppendJSONOrNull(o, row.archive);
  o.append(",\"erro\":");
  AppendJSONOrNull(o, row.error);
  o.append(",\"tipo\":");
  AppendJSONOrNull(o, row.kind);
  o.append(",\"chave\":");
  AppendJSONOrNull(o, row.key);
  o.append(",\"observacao\":");
  AppendJSONOrNull(o, Note(row, firstRow));
  o.append("}\n");
}

void RunReport::Flush() {
  // After a failed write, later flushes only drop the buffer, so it does not grow for the rest of
  // the run.
  if (!writeError_ && file_.IsOpen()) {
    if (Status st = file_.WriteAll(buf_); !st) {
      writeError_ = st.error();
      // The rows cannot be whole any more: the partial file goes at once,
      // so that a full disk gets its room back for the state file's saves.
      file_.Close();
      IgnoreError(RemoveFile(temp_), "the write's failure is the one reported");
    }
  }
  buf_.clear();
}

Status RunReport::Commit() {
  MutexLock l(&mu_);
  // Queued files that no batch ended: only a run cut short leaves any.
  for (auto& [path, p] : pending_) {
    Row row;
    row.path = path;
    row.size = p.size;
    row.outcome = ReportOutcome::kFailed;
    row.error = "o lote deste arquivo nao terminou";
    row.kind = p.kind;
    row.note = p.note;
    if (p.hasKey) row.key = std::string_view(p.key.data(), p.key.size());
    Append(row);
  }
  pending_.clear();
  Flush();
  // The error is copied first because the file is closed and the temporary file removed before it
  // is returned.
  std::optional<Error> err = writeError_;
  file_.Close();
  if (err) {
    IgnoreError(RemoveFile(temp_), "the write's failure is the one reported");
    return Fail(Error::Wrap(StrFormat("erro ao gravar o relatorio %s: %%w", path_.c_str()), *err));
  }
  if (Status st = RenameReplacing(temp_, path_); !st) {
    // The rows are whole: they stay under the temporary name, which the
    // message gives (the final name may be held open by a spreadsheet, or
    // a folder may have appeared there since Create).
    committed_ = true;
    return Fail(Error::Wrap(StrFormat("erro ao gravar o relatorio %s (as linhas estao em %s): %%w",
                                      path_.c_str(), temp_.c_str()),
                            st.error()));
  }
  committed_ = true;
  return {};
}

int64_t RunReport::rows() const {
  MutexLock l(&mu_);
  return rows_;
}

size_t RunReport::pendingPeak() const {
  MutexLock l(&mu_);
  return pendingPeak_;
}

size_t RunReport::keyTableBytes() const {
  MutexLock l(&mu_);
  return keys_.bytes();
}

}  // namespace vx
