// The run report: one row for every ".xml" entry a run's scan meets, saying
// what became of the file (sent in which batch and archive, failed with which
// message, already sent, ignored and why), with its size, its document kind
// and its access key.
//
// Rows are written as their outcomes become known: at once for the files the
// scan settles itself (ignored, already sent), and when its batch ends for a
// queued file. A queued file's row waits in a side table keyed by path, so
// the table never holds more than the run has in flight (the path queue, the
// batch being formed, the batch queue and the batch being sent); rows
// themselves go to a 1 MiB buffer and on to the file, never kept.
//
// The format follows the file's extension:
//  - ".csv": for a spreadsheet in pt-BR. UTF-8 with a byte-order mark, ';'
//    between cells, CRLF line ends, quoted by the CSV rules. A text cell that
//    begins with = + - @ TAB or CR gets a leading apostrophe, so that a file
//    named "=cmd|...xml" is never taken for a formula. The key is written
//    ="<44 digits>", which a spreadsheet shows as the 44 digits as text (as
//    a number it would lose all but 15 of them).
//  - ".jsonl": one JSON object a line, the same columns as keys, null where
//    a cell is empty.
// Text that is not valid UTF-8 (a file name's bytes) is written with U+FFFD
// in place of each invalid byte.
//
// The report is written under "<path>.<8 random hex digits>.tmp" beside its
// final name and put there by Commit at the end of the run, so a run that is
// killed leaves no report under the final name, and two commands given the
// same name never write one file. A report destroyed without Commit removes
// its temporary file, and so does a write that fails (a full disk).
//
// The "observacao" cell says which file stood for which, when the run
// gave one (a file of the same name and other content, or a byte-for-byte
// duplicate), and names the earlier row of the same key, joined by "; ".
//
// Duplicate keys: each key written is remembered as a 64-bit fingerprint and
// its row number in an open-addressing table of 16-byte slots, at most three
// quarters full (between 21 and 43 bytes per distinct key); a row whose key
// an earlier row carried gets the note "mesma chave da linha N".
//
// Thread contract: the scanner calls Settled and Queued, the upload worker
// BatchDone, all at the same time; one lock guards the file, the buffer, the
// side table and the key table, and nothing is called out while it is held.
// Commit and the destructor run after the run has ended.
#ifndef VORTANEXA_PIPELINE_RUN_REPORT_H_
#define VORTANEXA_PIPELINE_RUN_REPORT_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "pipeline/doc_kind.h"
#include "platform/os/file.h"

namespace vx {

enum class ReportOutcome : uint8_t {
  kSent,         // "enviado"
  kFailed,       // "falhou"
  kAlreadySent,  // "ja-enviado"
  kMessage,      // "mensagem"
  kOther,        // "outro"
  kEmpty,        // "vazio"
  kUnreadable,   // "ilegivel"
  kDuplicate,    // "duplicado": the same bytes as a file sent in its place
};
std::string_view OutcomeWord(ReportOutcome outcome);

// The columns, in order; the CSV header and the JSON keys.
inline constexpr std::string_view kReportColumns[] = {
    "linha",        "caminho", "tamanho", "resultado", "lote",
    "arquivo_lote", "erro",    "tipo",    "chave",     "observacao"};

// Remembers the row of the first appearance of each access key.
// Not thread-safe: its owner locks.
class KeyRows {
 public:
  // The earlier row that carried `key`, or 0 when none did; then `row` is
  // remembered for it. REQUIRES: row > 0.
  int64_t FirstRow(std::string_view key, int64_t row);
  // Bytes held by the table.
  size_t bytes() const { return slots_.size() * sizeof(Slot); }

 private:
  struct Slot {
    uint64_t fingerprint;
    int64_t row;  // 0: empty
  };
  void Grow();
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

class RunReport {
 public:
  enum class Format { kCSV, kJSONL };

  // The format that the extension of `path` picks (letters in any case).
  static std::optional<Format> FormatOf(std::string_view path);

  // Creates the temporary file and writes the header. `root` is the folder the scan
  // walks; rows name files relative to it. Fails with "o relatorio deve
  // terminar em .csv ou .jsonl: %s" for any other extension, or with
  // "erro ao criar o relatorio %s: %w": the temporary file cannot be made
  // (a missing folder, one that cannot be written), or what is at `path`
  // cannot be replaced by it at the end ("e uma pasta", "nao e um arquivo
  // comum", "o arquivo e somente leitura").
  static Result<std::unique_ptr<RunReport>> Create(const std::string& path,
                                                   const std::string& root);
  ~RunReport();
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  // Scanner: a file (or folder) whose outcome the scan decided
  // (kAlreadySent, kMessage, kOther, kEmpty, kUnreadable, kDuplicate,
  // kFailed with its `error`). `size` is -1 when unknown.
  void Settled(std::string_view path, int64_t size, ReportOutcome outcome, const DocInfo& info,
               std::string_view note = {}, const Error* error = nullptr);
  // Scanner: a file about to be put on the path queue; its row waits for
  // BatchDone or Done. REQUIRES: called before the path is put on the queue.
  void Queued(const std::string& path, int64_t size, const DocInfo& info,
              std::string_view note = {});
  // Upload worker: batch number `batch` of `paths` ended; `error` null when
  // it was accepted. `archive` is its name, empty when it never got one.
  void BatchDone(const std::vector<std::string>& paths, int64_t batch, std::string_view archive,
                 const Error* error);
  // Queued files whose outcome is now known: as BatchDone, with the outcome
  // given (kSent, kDuplicate or kFailed); `batch` 0 when none.
  void Done(const std::vector<std::string>& paths, ReportOutcome outcome, int64_t batch,
            std::string_view archive, const Error* error);

  // After the run: writes out what is buffered, closes the file and puts it
  // under its final name. Rows of queued files that no batch ended (none in
  // a run that reached its end) are written as "falhou" first. Rows that
  // could not all be written fail with "erro ao gravar o relatorio %s: %w",
  // and their file was removed when the first write failed. Whole rows that
  // cannot take the final name stay under tempPath(): "erro ao gravar o
  // relatorio %s (as linhas estao em %s): %w".
  Status Commit();

  const std::string& path() const { return path_; }
  // The name the rows go to until Commit.
  const std::string& tempPath() const { return temp_; }
  // Rows written so far.
  int64_t rows() const;
  // The most queued files whose rows waited at one time.
  size_t pendingPeak() const;
  // Bytes of the key table.
  size_t keyTableBytes() const;

 private:
  struct Pending {
    int64_t size;
    std::string note;
    std::string kind;
    std::array<char, kAccessKeyDigits> key;
    bool hasKey;
  };
  struct Row {
    std::string_view path;  // full; made relative when written
    int64_t size = -1;
    ReportOutcome outcome;
    int64_t batch = 0;  // 0: none
    std::string_view archive;
    std::string_view error;
    std::string_view kind;
    std::string_view key;
    std::string_view note;
  };

  RunReport(std::string path, std::string temp, std::string root, Format format, File file);
  void Append(const Row& row) REQUIRES(mu_);
  void AppendCSV(const Row& row, int64_t n, int64_t firstRow) REQUIRES(mu_);
  void AppendJSON(const Row& row, int64_t n, int64_t firstRow) REQUIRES(mu_);
  void Flush() REQUIRES(mu_);
  std::string_view Relative(std::string_view path) const;
  // The "observacao" cell of `row`, written as row `firstRow` says.
  static std::string Note(const Row& row, int64_t firstRow);

  const std::string path_;
  const std::string temp_;
  const std::string root_;
  const Format format_;
  mutable Mutex mu_;
  File file_ GUARDED_BY(mu_);
  std::string buf_ GUARDED_BY(mu_);
  std::optional<Error> writeError_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Pending> pending_ GUARDED_BY(mu_);
  size_t pendingPeak_ GUARDED_BY(mu_) = 0;
  KeyRows keys_ GUARDED_BY(mu_);
  int64_t rows_ GUARDED_BY(mu_) = 0;
  bool committed_ GUARDED_BY(mu_) = false;
};

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_RUN_REPORT_H_
