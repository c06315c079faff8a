// Ledger: the durable record of every document a server accepted, kept in
// one SQLite database file, so that a later run (next month, next year)
// sends only documents the server does not hold yet.
//
// What it owns. The database file at the path its caller gives, and its
// "-wal" and "-shm" companions (write-ahead logging). The files are made
// private to the user before SQLite first opens them (mode 0600; on Windows
// a protected access list naming the user alone, as File::kPrivate), and
// the write-ahead log is kept rather than deleted between uses, so it keeps
// that protection. Commits are durable (synchronous FULL): a batch that
// RecordBatch reported recorded survives a crash or a power cut; one that
// it did not is absent whole.
//
// The schema (version kSchemaVersion in PRAGMA user_version):
//   origin(id, server, account)                        one per (server, account)
//   batch(id, origin_id, archive, accepted_ns, accepted_offset)
//                                                      one per accepted archive
//   doc(id, batch_id, doc_key, kind, tp_evento, n_seq_evento, base_name,
//       size, mtime_ns, crc32)                         one per document
// indexed by doc(doc_key), doc(batch_id) and batch(accepted_ns). doc_key is
// the 44-character chave de acesso, or for a document without a valid one
// its FileIdentity (pipeline/doc_key.h); kind is doc_key's kind code. The
// acceptance time is stored in nanoseconds since 1970 (UTC) with the local
// offset it was taken with, which the month counts use.
//
// Thread contract: one SQLite connection per Ledger, opened without
// SQLite's own locking; every operation takes the Ledger's mutex for its
// whole length, so a Ledger may be shared by any number of threads, whose
// calls run one at a time. No call is made out of the module while the
// mutex is held. Two Ledgers (or two processes) on one file are serialized
// by SQLite's file locks; a writer waits up to kBusyWait for another.
//
// Errors: Status / Result with Portuguese messages that wrap SQLite's own
// message (value() its extended result code). A file that is not a ledger,
// or whose pages are damaged, gives an error that Is(errLedgerCorrupt), from
// Open or from any later call that meets the damage; MoveAside then puts
// the file aside for support. A missing file opened with kMustExist gives a
// kNotFound error. A ledger of a newer schema than this program's gives
// errLedgerNewer and is left as it is.
#ifndef VORTANEXA_STATE_LEDGER_H_
#define VORTANEXA_STATE_LEDGER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "state/timestamp.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vx {

// The file is not a ledger, or is damaged. Recognise with Error::Is.
extern const Error errLedgerCorrupt;
// The file is a ledger of a later schema than this program knows.
extern const Error errLedgerNewer;

// One document of an accepted batch.
struct LedgerRow {
  std::string key;   // the chave de acesso, or a FileIdentity
  std::string kind;  // DocKey::KindCode
  int32_t tpEvento = 0;
  int32_t nSeqEvento = 0;
  std::string baseName;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint32_t crc32 = 0;
  bool operator==(const LedgerRow&) const = default;
};

// One batch the server accepted: its archive's name, where it went, when
// the server accepted it, and its documents.
struct LedgerBatch {
  std::string archive;
  std::string server;
  std::string account;
  Timestamp acceptedAt;
  std::vector<LedgerRow> rows;
};

// A recorded document with its batch.
struct LedgerEntry {
  int64_t id = 0;  // increasing in the order of recording
  LedgerRow row;
  std::string archive;
  std::string server;
  std::string account;
  Timestamp acceptedAt;
};

// What a lookup finds: the first batch recorded with the document for that
// server and account (its acceptance, kind and archive), and how many
// batches held it.
struct LedgerHit {
  Timestamp firstAccepted;
  std::string kind;
  std::string archive;
  int64_t times = 0;
};

// The key a lookup asks for: a document (tpEvento 0) or an event.
struct LedgerKey {
  std::string_view key;
  int32_t tpEvento = 0;
  int32_t nSeqEvento = 0;
};

struct KindMonthCount {
  std::string month;  // "2026-07", in the offset each batch was accepted with
  std::string kind;
  int64_t count = 0;
  bool operator==(const KindMonthCount&) const = default;
};

class Ledger {
 public:
  static constexpr int kSchemaVersion = 1;
  static constexpr std::chrono::milliseconds kBusyWait{10000};

  enum class OpenMode {
    kCreate,     // create the file (and its folder) when missing
    kMustExist,  // a missing file is a kNotFound error
  };
  // Opens the ledger at `path`, creating it by `mode`, and checks that it is
  // a ledger of this schema (creating the schema in a new file).
  static Result<std::unique_ptr<Ledger>> Open(const std::string& path,
                                              OpenMode mode = OpenMode::kCreate);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  const std::string& path() const { return path_; }
  // True when Open made the file.
  bool created() const { return created_; }

  // Records one accepted batch, all its rows in one transaction: after a
  // failure or a crash none of them is recorded.
  Status RecordBatch(const LedgerBatch& batch) EXCLUDES(mu_);

  // Whether `server` and `account` accepted the document or event `key`.
  Result<std::optional<LedgerHit>> Lookup(const LedgerKey& key, std::string_view server,
                                          std::string_view account) EXCLUDES(mu_);
  // Lookup of each of `keys`, in order, in one read of the file (cheaper per
  // key: for a folder's files at a time).
  Result<std::vector<std::optional<LedgerHit>>> LookupMany(std::span<const LedgerKey> keys,
                                                           std::string_view server,
                                                           std::string_view account) EXCLUDES(mu_);

  // Every recorded row of `key` (documents and events, any server), in the
  // order of recording.
  Result<std::vector<LedgerEntry>> FindByKey(std::string_view key) EXCLUDES(mu_);
  // Documents by kind and month of acceptance, by month then kind.
  Result<std::vector<KindMonthCount>> CountByKindAndMonth() EXCLUDES(mu_);
  // Up to `limit` rows with an id above `afterId`, in id order: all of them
  // (for export), or only those accepted before `before`. A caller pages
  // through with the last id it got.
  Result<std::vector<LedgerEntry>> ReadPage(int64_t afterId, size_t limit) EXCLUDES(mu_);
  Result<std::vector<LedgerEntry>> RowsBefore(const Timestamp& before, int64_t afterId,
                                              size_t limit) EXCLUDES(mu_);
  // Deletes every row of `key`; the count deleted.
  Result<int64_t> DeleteByKey(std::string_view key) EXCLUDES(mu_);
  // Deletes every batch accepted before `before` with its rows; the count
  // of rows deleted.
  Result<int64_t> DeleteBefore(const Timestamp& before) EXCLUDES(mu_);
  // The count of recorded rows.
  Result<int64_t> Count() EXCLUDES(mu_);

  // PRAGMA integrity_check over the whole file: a damaged file gives
  // errLedgerCorrupt with SQLite's first finding. Reads every page.
  Status Check() EXCLUDES(mu_);

  // Moves the ledger at `path` (which no Ledger may hold open) aside as
  // "<path>.corrupt-<YYYYMMDDTHHMMSSZ>" of `now` in UTC, its "-wal" beside
  // it with the same suffix, and removes its "-shm"; returns the new name.
  // A name already taken gets "-2", "-3", ... after the time.
  static Result<std::string> MoveAside(const std::string& path, const Timestamp& now);

 private:
  Ledger(std::string path, sqlite3* db, bool created);

  // A kept statement in use: reset (its bindings cleared, any read it
  // holds ended) when it goes out of scope, which must be before mu_ is
  // released.
  class Stmt {
   public:
    explicit Stmt(sqlite3_stmt* st) : st_(st) {}
    Stmt(Stmt&& other) noexcept : st_(other.st_) { other.st_ = nullptr; }
    Stmt& operator=(Stmt&&) = delete;
    ~Stmt();
    operator sqlite3_stmt*() const { return st_; }

   private:
    sqlite3_stmt* st_;
  };

  // The connection; only under mu_.
  sqlite3* db() REQUIRES(mu_) { return db_; }
  // The statement of `sql` in `slot`, prepared on first use and kept.
  Result<Stmt> Statement(int slot, const char* sql) REQUIRES(mu_);
  // The error for the connection's last failure (`rc`), `what` its context.
  Error SqlError(std::string_view what, int rc) REQUIRES(mu_);
  // The id of (server, account); 0 when absent and not `create`d.
  Result<int64_t> OriginId(std::string_view server, std::string_view account, bool create)
      REQUIRES(mu_);
  // The id of a kind code, added when absent.
  Result<int64_t> KindId(std::string_view code) REQUIRES(mu_);
  Result<std::optional<LedgerHit>> LookupLocked(const LedgerKey& key, int64_t origin) REQUIRES(mu_);
  Result<std::vector<LedgerEntry>> Entries(sqlite3_stmt* st) REQUIRES(mu_);
  Status RecordLocked(const LedgerBatch& batch) REQUIRES(mu_);

  // Constant after construction.
  const std::string path_;
  const bool created_;

  Mutex mu_;
  sqlite3* const db_ GUARDED_BY(mu_);
  static constexpr int kSlots = 16;
  sqlite3_stmt* statements_[kSlots] GUARDED_BY(mu_) = {};
  // The last (server, account) found and its id (origins are never
  // deleted, so an id once found stays right).
  std::string originServer_ GUARDED_BY(mu_);
  std::string originAccount_ GUARDED_BY(mu_);
  int64_t originId_ GUARDED_BY(mu_) = 0;
};

// For tests: RecordBatch calls `hook` with the index of each row it has
// inserted, with the batch's transaction open and the Ledger's mutex held,
// so a test can stop the process in the middle of a batch. Process-wide;
// nullptr (the default) for none.
namespace ledger_internal {
void SetRowHook(void (*hook)(size_t row));
}  // namespace ledger_internal

}  // namespace vx

#endif  // VORTANEXA_STATE_LEDGER_H_
