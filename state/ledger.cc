/*
 * Records each accepted batch of documents in an SQLite file and answers lookups by document key,
 * paged listings, monthly counts and deletions over it. Open creates or checks the file and its
 * -wal and -shm companions as private files, then Prepare switches the connection to WAL and
 * either writes the schema into an empty database or rejects a foreign or newer one. Each public
 * method takes mu_ and gets its SQL from the slot cache through Statement; the Stmt it returns
 * resets and unbinds the cached statement when destroyed, leaving it ready for the next call.
 * Times are kept as nanoseconds since 1970 plus the offset in seconds, and FromNs rebuilds them.
 * OriginId caches the last server and account id, and RecordBatch clears that cache when a write
 * fails.
 */
#include "state/ledger.h"

#include <sqlite3.h>

#include <atomic>
#include <limits>

#include "base/strings.h"
#include "platform/os/file.h"

namespace vx {

// Wrapped into every error that IsCorruption flags, and into the errors for a non-regular file, a
// foreign schema and a failed integrity check, so callers can match one error for all of these.
const Error errLedgerCorrupt = Error::New("registro de envios corrompido");
// Open returns it when the file's user_version is above Ledger::kSchemaVersion.
const Error errLedgerNewer =
    Error::New("registro de envios gravado por uma versao mais nova do programa");

namespace {

// Set through ledger_internal::SetRowHook; RecordLocked loads it once per batch and calls it with
// each row's index right after that row's insert.
std::atomic<void (*)(size_t)> rowHook{nullptr};

// Prepare writes this only into a file with no schema objects and user_version 0. Servers with
// accounts, and kind codes, are interned into their own tables so batch and doc rows hold ids;
// doc_by_key starts with the triple LookupLocked filters on, and the user_version set here is what
// Prepare later compares with Ledger::kSchemaVersion.
constexpr const char* kSchema = R"sql(
CREATE TABLE origin(
  id INTEGER PRIMARY KEY,
  server TEXT NOT NULL,
  account TEXT NOT NULL,
  UNIQUE(server, account));
CREATE TABLE kind(
  id INTEGER PRIMARY KEY,
  code TEXT NOT NULL UNIQUE);
CREATE TABLE batch(
  id INTEGER PRIMARY KEY,
  origin_id INTEGER NOT NULL REFERENCES origin(id),
  archive TEXT NOT NULL,
  accepted_ns INTEGER NOT NULL,
  accepted_offset INTEGER NOT NULL);
CREATE INDEX batch_by_time ON batch(accepted_ns);
CREATE TABLE doc(
  id INTEGER PRIMARY KEY,
  batch_id INTEGER NOT NULL REFERENCES batch(id),
  doc_key TEXT NOT NULL,
  kind_id INTEGER NOT NULL REFERENCES kind(id),
  tp_evento INTEGER NOT NULL,
  n_seq_evento INTEGER NOT NULL,
  base_name TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  crc32 INTEGER NOT NULL);
CREATE INDEX doc_by_key ON doc(doc_key, tp_evento, n_seq_evento, batch_id, kind_id);
PRAGMA user_version = 1;
)sql";

// The row a listing reads, and its columns' order.
#define VX_ENTRY_COLUMNS                                                                       \
  "d.id, d.doc_key, k.code, d.tp_evento, d.n_seq_evento, d.base_name, d.size, d.mtime_ns, "    \
  "d.crc32, b.archive, o.server, o.account, b.accepted_ns, b.accepted_offset FROM doc d JOIN " \
  "batch b ON b.id = d.batch_id JOIN origin o ON o.id = b.origin_id JOIN kind k ON k.id = "    \
  "d.kind_id "

// The statements kept prepared, by slot.
enum Slot {
  // Each value indexes statements_, where Statement prepares the slot's SQL on first use and keeps
  // it until the destructor.
  kOriginFind,
  kOriginAdd,
  kKindFind,
  kKindAdd,
  kBatchAdd,
  kDocAdd,
  kLookup,
  kFindByKey,
  kReadPage,
  kRowsBefore,
  kDeleteKey,
  kDeleteBeforeDocs,
  kDeleteBeforeBatches,
  kCount,
  kMonths,
};

constexpr int64_t kNsPerSecond = 1000000000;

// The stored form of a time: nanoseconds since 1970 (years 1678 to 2262).
std::optional<int64_t> ToNs(const Timestamp& t) {
  // One below the largest whole second count so that seconds times 1e9 plus nanos still fits: max
  // int64 / 1e9 is 9223372036, and 9223372036e9 plus 999999999 would overflow, while 9223372035e9
  // plus 999999999 does not.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNsPerSecond - 1;
  if (t.unixSeconds > kMaxSeconds || t.unixSeconds < -kMaxSeconds) return std::nullopt;
  return t.unixSeconds * kNsPerSecond + t.nanos;
}
// The same for a bound of a query, saturating.
int64_t BoundNs(const Timestamp& t) {
  // Saturates instead of failing, so a query bound far outside the stored range still compares: a
  // bound past the upper limit becomes int64 max, above every value ToNs can store.
  if (std::optional<int64_t> ns = ToNs(t)) return *ns;
  return t.unixSeconds < 0 ? std::numeric_limits<int64_t>::min()
                           : std::numeric_limits<int64_t>::max();
}
// Floors toward minus infinity: ns = -1 gives unixSeconds -1 and nanos 999999999, not 0 and -1.
// The stored offset is narrowed back to int32.
Timestamp FromNs(int64_t ns, int64_t offset) {
  Timestamp t;
  t.unixSeconds = ns / kNsPerSecond;
  int64_t rest = ns % kNsPerSecond;
  if (rest < 0) {
    rest += kNsPerSecond;
    --t.unixSeconds;
  }
  t.nanos = static_cast<int32_t>(rest);
  t.offsetSeconds = static_cast<int32_t>(offset);
  return t;
}

// A NULL column gives an empty string; the byte count is read after sqlite3_column_text, so it
// measures the text form just fetched.
std::string Text(sqlite3_stmt* st, int col) {
  const unsigned char* p = sqlite3_column_text(st, col);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<size_t>(sqlite3_column_bytes(st, col)))
           : std::string();
}

// SQLITE_STATIC makes SQLite keep a pointer to `s` rather than a copy, so the viewed bytes must
// live until the statement is reset, which the Stmt destructor does at the end of each method.
int BindText(sqlite3_stmt* st, int i, std::string_view s) {
  return sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

// Connections use extended result codes, so the low byte is taken to match the primary code: an
// extended code such as SQLITE_CORRUPT_INDEX still counts as corruption.
bool IsCorruption(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The error of a failure before there is a connection to ask.
Error OpenError(const std::string& path, sqlite3* db, int rc) {
  // Without a connection handle the message comes from the result code alone.
  const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const std::string what = StrFormat("erro ao abrir o registro de envios %s", path.c_str());
  if (IsCorruption(rc)) return Error::Wrap(what + " (sqlite: " + msg + "): %w", errLedgerCorrupt);
  return Error::Wrap(what + ": %w", Error::New(msg));
}

// Makes `path` a private empty file when it does not exist; true when it
// made it.
Result<bool> CreatePrivate(const std::string& path) {
  // kExclusive makes creation fail when the file already exists, which is reported as false rather
  // than as an error.
  Result<File> f = File::Create(path, File::kExclusive | File::kPrivate);
  if (f) return true;
  if (IsAlreadyExists(f.error())) return false;
  return Fail(f.error());
}

// Runs the statements of `sql`, without results.
int ExecAll(sqlite3* db, const char* sql) {
  // The caller turns a failing code into an error through SqlError or OpenError, which read the
  // connection's own message.
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// The single integer a statement of `sql` returns, or the failure's code.
int QueryInt(sqlite3* db, const char* sql, int64_t* out) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      *out = sqlite3_column_int64(st, 0);
      rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
      *out = 0;
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(st);
  return rc;
}

// Sets the connection up and checks (or, in an empty file, writes) the
// schema. SQLITE_OK, or the failing code with *corrupt/*newer telling the
// checks' own findings.
int Prepare(sqlite3* db, bool* foreign, bool* newer) {
  *foreign = *newer = false;
  // Extended codes let IsCorruption and OpenError see the exact failure; sqlite3_busy_timeout
  // takes milliseconds, so kBusyWait's count is passed as that many.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(Ledger::kBusyWait.count()));
  int persist = 1;
  // Keeps the -wal file after the last connection closes, so the private file Open made is reused
  // instead of being deleted and recreated with default permissions.
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // WAL is asked for first: it reads the file's header, so a file that is
  // no database fails here.
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const unsigned char* mode = sqlite3_column_text(st, 0);
      // Any mode other than "wal" is turned into SQLITE_ERROR, which Open reports through
      // OpenError.
      rc = mode && std::string_view(reinterpret_cast<const char*>(mode)) == "wal" ? SQLITE_OK
                                                                                  : SQLITE_ERROR;
    }
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) return rc;
  // synchronous=FULL syncs the log on each commit; journal_size_limit bounds, in bytes, the log
  // size kept after it is reset; a negative cache_size is read by SQLite as kibibytes.
  rc = ExecAll(
      db, "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=4194304; PRAGMA cache_size=-32768;");
  if (rc != SQLITE_OK) return rc;
  // The write lock is taken before the schema is read, so two processes opening a new file at once
  // cannot both see it empty and both write the schema; the later one waits up to the busy timeout
  // and then finds the tables.
  rc = ExecAll(db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  int64_t version = 0, objects = 0, tables = 0;
  rc = QueryInt(db, "PRAGMA user_version", &version);
  if (rc == SQLITE_OK) rc = QueryInt(db, "SELECT count(*) FROM sqlite_schema", &objects);
  if (rc == SQLITE_OK) {
    rc = QueryInt(db,
                  "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                  "('origin', 'kind', 'batch', 'doc')",
                  &tables);
  }
  if (rc == SQLITE_OK) {
    // Empty means no schema objects at all as well as version 0; a file with version 0 and any
    // table, index or view of its own falls to the foreign branch.
    if (version == 0 && objects == 0) {
      rc = ExecAll(db, kSchema);
    } else if (version > Ledger::kSchemaVersion) {
      *newer = true;
      rc = SQLITE_ERROR;
    } else if (version != Ledger::kSchemaVersion || tables != 4) {
      *foreign = true;
      rc = SQLITE_ERROR;
    }
  }
  // Only a fully successful check commits; any failure, including a failed COMMIT, rolls back, and
  // rc keeps the first failing code.
  if (rc == SQLITE_OK) rc = ExecAll(db, "COMMIT");
  if (rc != SQLITE_OK) ExecAll(db, "ROLLBACK");
  return rc;
}

}  // namespace

namespace ledger_internal {
// The store is atomic, so the hook may be set from one thread while another records a batch.
void SetRowHook(void (*hook)(size_t row)) { rowHook.store(hook); }
}  // namespace ledger_internal

Ledger::Ledger(std::string path, sqlite3* db, bool created)
    : path_(std::move(path)), created_(created), db_(db) {}

// Every cached statement is finalized before sqlite3_close, which refuses to close a connection
// that still has unfinalized statements.
Ledger::~Ledger() {
  MutexLock l(&mu_);
  for (sqlite3_stmt*& st : statements_) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  sqlite3_close(db_);
}

// A non-blocking open for reading tells whether the file exists; any failure other than not-found
// is returned as it is. `created` records whether this call made the file.
Result<std::unique_ptr<Ledger>> Ledger::Open(const std::string& path, OpenMode mode) {
  const std::string what = StrFormat("erro ao abrir o registro de envios %s", path.c_str());
  bool created = false;
  {
    Result<File> existing = File::OpenForRead(path, File::kNoWait);
    if (!existing) {
      if (!existing.error().Is(ErrorKind::kNotFound)) {
        return Fail(Error::Wrap(what + ": %w", existing.error()));
      }
      if (mode == OpenMode::kMustExist) {
        return Fail(
            Error::Wrap(StrFormat("registro de envios %s nao encontrado: %%w", path.c_str()),
                        existing.error(), ErrorKind::kNotFound));
      }
      if (Status s = MakeDirs(DirName(path)); !s)
        return Fail(Error::Wrap(what + ": %w", s.error()));
      Result<bool> made = CreatePrivate(path);
      if (!made) return Fail(Error::Wrap(what + ": %w", made.error()));
      created = *made;
    } else {
      Result<FileKind> kind = existing->Kind();
      // When the file's kind cannot be read, the open goes on and SQLite reports any problem; only
      // a known non-regular kind is rejected.
      if (kind && *kind != FileKind::kRegular) {
        return Fail(Error::Wrap(what + " (nao e um arquivo comum): %w", errLedgerCorrupt));
      }
    }
  }
  // The companions SQLite would otherwise create with the folder's
  // permissions.
  for (const char* suffix : {"-wal", "-shm"}) {
    // Companions that already exist are left as they are, since CreatePrivate then returns false.
    Result<bool> made = CreatePrivate(path + suffix);
    if (!made) return Fail(Error::Wrap(what + ": %w", made.error()));
  }

  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE the file must already exist, which the steps above ensure; NOMUTEX
  // leaves all locking to mu_.
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    Error e = OpenError(path, db, rc);
    // The handle may exist even when the open fails, so it is closed here too.
    sqlite3_close(db);
    return Fail(e);
  }
  bool foreign = false, newer = false;
  rc = Prepare(db, &foreign, &newer);
  if (rc != SQLITE_OK) {
    // Prepare's own findings are checked first, because for them SQLite's message would only say
    // the plain SQLITE_ERROR.
    Error e = foreign ? Error::Wrap(what + " (nao e um registro de envios): %w", errLedgerCorrupt)
              : newer ? Error::Wrap(what + ": %w", errLedgerNewer)
                      : OpenError(path, db, rc);
    sqlite3_close(db);
    return Fail(e);
  }
  return std::unique_ptr<Ledger>(new Ledger(path, db, created));
}

Error Ledger::SqlError(std::string_view what, int rc) {
  // The connection's latest message is read here, so this must run before any further call on the
  // connection replaces it; RecordBatch rolls back only after the error is built.
  const std::string msg = sqlite3_errmsg(db());
  const std::string context = StrFormat("%.*s no registro de envios %s",
                                        static_cast<int>(what.size()), what.data(), path_.c_str());
  if (IsCorruption(rc)) {
    return Error::Wrap(context + " (sqlite: " + msg + "): %w", errLedgerCorrupt);
  }
  return Error::Wrap(context + ": %w", Error::New(msg));
}

// Resetting ends the step, letting go of its read snapshot; clearing drops bindings that point at
// callers' strings before those strings go away.
Ledger::Stmt::~Stmt() {
  if (st_ != nullptr) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
}

// A failed prepare clears the slot, so the next call tries again instead of using a bad handle.
Result<Ledger::Stmt> Ledger::Statement(int slot, const char* sql) {
  sqlite3_stmt*& st = statements_[slot];
  if (st == nullptr) {
    const int rc = sqlite3_prepare_v3(db(), sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      st = nullptr;
      return Fail(SqlError("erro ao preparar consulta", rc));
    }
  }
  return Stmt(st);
}

Result<int64_t> Ledger::OriginId(std::string_view server, std::string_view account, bool create) {
  // A repeat of the last server and account skips the query; RecordBatch resets originId_ to 0 to
  // make this miss.
  if (originId_ != 0 && server == originServer_ && account == originAccount_) return originId_;
  // The first pass finds or inserts the row; the second pass finds the row just inserted, the
  // first pass's Stmt having already reset the find statement. Without `create` a missing origin
  // yields 0, which LookupLocked reads as no hits.
  for (int pass = 0; pass < 2; ++pass) {
    Result<Stmt> find =
        Statement(kOriginFind, "SELECT id FROM origin WHERE server = ?1 AND account = ?2");
    if (!find) return Fail(find.error());
    BindText(*find, 1, server);
    BindText(*find, 2, account);
    int rc = sqlite3_step(*find);
    if (rc == SQLITE_ROW) {
      originServer_ = std::string(server);
      originAccount_ = std::string(account);
      originId_ = sqlite3_column_int64(*find, 0);
      return originId_;
    }
    if (rc != SQLITE_DONE) return Fail(SqlError("erro ao consultar servidor e conta", rc));
    if (!create || pass == 1) return int64_t{0};
    Result<Stmt> add = Statement(kOriginAdd, "INSERT INTO origin(server, account) VALUES(?1, ?2)");
    if (!add) return Fail(add.error());
    BindText(*add, 1, server);
    BindText(*add, 2, account);
    rc = sqlite3_step(*add);
    if (rc != SQLITE_DONE) return Fail(SqlError("erro ao gravar servidor e conta", rc));
  }
  return int64_t{0};
}

Result<int64_t> Ledger::KindId(std::string_view code) {
  // Like OriginId but without a cache, and a missing code is always added; not finding it on the
  // second pass is an error.
  for (int pass = 0; pass < 2; ++pass) {
    Result<Stmt> find = Statement(kKindFind, "SELECT id FROM kind WHERE code = ?1");
    if (!find) return Fail(find.error());
    BindText(*find, 1, code);
    int rc = sqlite3_step(*find);
    if (rc == SQLITE_ROW) return sqlite3_column_int64(*find, 0);
    if (rc != SQLITE_DONE || pass == 1) return Fail(SqlError("erro ao consultar tipo", rc));
    Result<Stmt> add = Statement(kKindAdd, "INSERT INTO kind(code) VALUES(?1)");
    if (!add) return Fail(add.error());
    BindText(*add, 1, code);
    rc = sqlite3_step(*add);
    if (rc != SQLITE_DONE) return Fail(SqlError("erro ao gravar tipo", rc));
  }
  return int64_t{0};
}

// sqlite3_get_autocommit returns 0 while a transaction is open, so a failure inside RecordLocked's
// transaction is rolled back here; a failure before BEGIN has nothing to undo.
Status Ledger::RecordBatch(const LedgerBatch& batch) {
  MutexLock l(&mu_);
  Status s = RecordLocked(batch);
  if (!s) {
    if (sqlite3_get_autocommit(db()) == 0) ExecAll(db(), "ROLLBACK");
    originId_ = 0;  // it may have been added by the transaction rolled back
  }
  return s;
}

Status Ledger::RecordLocked(const LedgerBatch& batch) {
  const std::string what = "erro ao gravar o lote " + batch.archive;
  // The time range is checked before BEGIN, so this failure leaves no transaction open.
  const std::optional<int64_t> accepted = ToNs(batch.acceptedAt);
  if (!accepted) {
    return Fail(Error::New(what + ": hora de aceite fora do intervalo (anos 1678 a 2262)"));
  }
  // All rows go into one write transaction, so a batch is recorded whole or not at all.
  int rc = ExecAll(db(), "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return Fail(SqlError(what, rc));
  Result<int64_t> origin = OriginId(batch.server, batch.account, true);
  if (!origin) return Fail(origin.error());

  Result<Stmt> addBatch = Statement(
      kBatchAdd,
      "INSERT INTO batch(origin_id, archive, accepted_ns, accepted_offset) VALUES(?1, ?2, ?3, ?4)");
  if (!addBatch) return Fail(addBatch.error());
  sqlite3_bind_int64(*addBatch, 1, *origin);
  BindText(*addBatch, 2, batch.archive);
  sqlite3_bind_int64(*addBatch, 3, *accepted);
  // The offset is stored apart from the nanoseconds so FromNs can rebuild the local time, and the
  // monthly count can place it in the right month.
  sqlite3_bind_int64(*addBatch, 4, batch.acceptedAt.offsetSeconds);
  rc = sqlite3_step(*addBatch);
  if (rc != SQLITE_DONE) return Fail(SqlError(what, rc));
  // Read right after the batch insert, before any other insert on this connection, so it is that
  // batch's id.
  const int64_t batchId = sqlite3_last_insert_rowid(db());

  // Kind codes repeat from row to row: their ids are looked up once each.
  std::string lastKind;
  int64_t lastKindId = 0;
  void (*hook)(size_t) = rowHook.load();
  for (size_t i = 0; i < batch.rows.size(); ++i) {
    const LedgerRow& row = batch.rows[i];
    // Only the last code is remembered: kinds A, A, B, A cost three KindId calls (A, B, then A
    // again).
    if (i == 0 || row.kind != lastKind) {
      Result<int64_t> id = KindId(row.kind);
      if (!id) return Fail(id.error());
      lastKind = row.kind;
      lastKindId = *id;
    }
    Result<Stmt> add = Statement(
        kDocAdd,
        "INSERT INTO doc(batch_id, doc_key, kind_id, tp_evento, n_seq_evento, base_name, size, "
        "mtime_ns, crc32) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!add) return Fail(add.error());
    sqlite3_bind_int64(*add, 1, batchId);
    BindText(*add, 2, row.key);
    sqlite3_bind_int64(*add, 3, lastKindId);
    sqlite3_bind_int(*add, 4, row.tpEvento);
    sqlite3_bind_int(*add, 5, row.nSeqEvento);
    BindText(*add, 6, row.baseName);
    sqlite3_bind_int64(*add, 7, row.size);
    sqlite3_bind_int64(*add, 8, row.mtimeNs);
    sqlite3_bind_int64(*add, 9, row.crc32);
    rc = sqlite3_step(*add);
    if (rc != SQLITE_DONE) return Fail(SqlError(what, rc));
    // Called after the row is inserted but before COMMIT, with the row's index in batch.rows.
    if (hook) hook(i);
  }
  // A failed COMMIT leaves the transaction open, and RecordBatch then rolls it back.
  rc = ExecAll(db(), "COMMIT");
  if (rc != SQLITE_OK) return Fail(SqlError(what, rc));
  return {};
}

Result<std::optional<LedgerHit>> Ledger::Lookup(const LedgerKey& key, std::string_view server,
                                                std::string_view account) {
  MutexLock l(&mu_);
  // Without `create` an unknown server and account give origin 0, and LookupLocked returns no hit
  // without querying.
  Result<int64_t> origin = OriginId(server, account, false);
  if (!origin) return Fail(origin.error());
  return LookupLocked(key, *origin);
}

Result<std::vector<std::optional<LedgerHit>>> Ledger::LookupMany(std::span<const LedgerKey> keys,
                                                                 std::string_view server,
                                                                 std::string_view account) {
  MutexLock l(&mu_);
  // One read transaction for all: one snapshot, and the log's locks taken
  // once instead of per key.
  int rc = ExecAll(db(), "BEGIN");
  if (rc != SQLITE_OK) return Fail(SqlError("erro ao consultar", rc));
  Result<std::vector<std::optional<LedgerHit>>> out = std::vector<std::optional<LedgerHit>>();
  Result<int64_t> origin = OriginId(server, account, false);
  if (!origin) {
    out = Fail(origin.error());
  } else {
    // On success the result holds one entry per key in the same order; any failure replaces the
    // whole result with that error.
    out->reserve(keys.size());
    for (const LedgerKey& key : keys) {
      Result<std::optional<LedgerHit>> hit = LookupLocked(key, *origin);
      if (!hit) {
        out = Fail(hit.error());
        break;
      }
      out->push_back(std::move(*hit));
    }
  }
  ExecAll(db(), "COMMIT");
  return out;
}

Result<std::optional<LedgerHit>> Ledger::LookupLocked(const LedgerKey& key, int64_t origin) {
  // Zero stands for an origin not found, so nothing has been recorded for it.
  if (origin == 0) return std::optional<LedgerHit>();
  Result<Stmt> st = Statement(
      kLookup,
      "SELECT b.accepted_ns, b.accepted_offset, k.code, b.archive FROM doc d INDEXED BY "
      "doc_by_key JOIN batch b ON b.id = d.batch_id JOIN kind k ON k.id = d.kind_id WHERE "
      "d.doc_key = ?1 AND d.tp_evento = ?2 AND d.n_seq_evento = ?3 AND b.origin_id = ?4 "
      "ORDER BY d.batch_id");
  if (!st) return Fail(st.error());
  BindText(*st, 1, key.key);
  sqlite3_bind_int(*st, 2, key.tpEvento);
  sqlite3_bind_int(*st, 3, key.nSeqEvento);
  sqlite3_bind_int64(*st, 4, origin);
  std::optional<LedgerHit> hit;
  int rc;
  // Rows come in batch_id order, so the lowest batch id gives the time, kind and archive, and
  // times grows by one per matching row: a key recorded in three batches gives times 3 and the
  // first batch's archive.
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
    if (!hit) {
      hit.emplace();
      hit->firstAccepted = FromNs(sqlite3_column_int64(*st, 0), sqlite3_column_int64(*st, 1));
      hit->kind = Text(*st, 2);
      hit->archive = Text(*st, 3);
    }
    ++hit->times;
  }
  if (rc != SQLITE_DONE) return Fail(SqlError("erro ao consultar", rc));
  return hit;
}

// Column indexes follow VX_ENTRY_COLUMNS; changing that macro means changing these. The crc32
// stored as an integer is narrowed back to uint32.
Result<std::vector<LedgerEntry>> Ledger::Entries(sqlite3_stmt* st) {
  std::vector<LedgerEntry> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    LedgerEntry& e = out.emplace_back();
    e.id = sqlite3_column_int64(st, 0);
    e.row.key = Text(st, 1);
    e.row.kind = Text(st, 2);
    e.row.tpEvento = sqlite3_column_int(st, 3);
    e.row.nSeqEvento = sqlite3_column_int(st, 4);
    e.row.baseName = Text(st, 5);
    e.row.size = sqlite3_column_int64(st, 6);
    e.row.mtimeNs = sqlite3_column_int64(st, 7);
    e.row.crc32 = static_cast<uint32_t>(sqlite3_column_int64(st, 8));
    e.archive = Text(st, 9);
    e.server = Text(st, 10);
    e.account = Text(st, 11);
    e.acceptedAt = FromNs(sqlite3_column_int64(st, 12), sqlite3_column_int64(st, 13));
  }
  if (rc != SQLITE_DONE) return Fail(SqlError("erro ao consultar", rc));
  return out;
}

Result<std::vector<LedgerEntry>> Ledger::FindByKey(std::string_view key) {
  MutexLock l(&mu_);
  Result<Stmt> st =
      Statement(kFindByKey, "SELECT " VX_ENTRY_COLUMNS "WHERE d.doc_key = ?1 ORDER BY d.id");
  if (!st) return Fail(st.error());
  BindText(*st, 1, key);
  return Entries(*st);
}

Result<std::vector<LedgerEntry>> Ledger::ReadPage(int64_t afterId, size_t limit) {
  MutexLock l(&mu_);
  Result<Stmt> st =
      Statement(kReadPage, "SELECT " VX_ENTRY_COLUMNS "WHERE d.id > ?1 ORDER BY d.id LIMIT ?2");
  if (!st) return Fail(st.error());
  sqlite3_bind_int64(*st, 1, afterId);
  sqlite3_bind_int64(*st, 2, static_cast<int64_t>(limit));
  return Entries(*st);
}

Result<std::vector<LedgerEntry>> Ledger::RowsBefore(const Timestamp& before, int64_t afterId,
                                                    size_t limit) {
  MutexLock l(&mu_);
  Result<Stmt> st =
      Statement(kRowsBefore, "SELECT " VX_ENTRY_COLUMNS
                             "WHERE b.accepted_ns < ?1 AND d.id > ?2 ORDER BY d.id LIMIT ?3");
  if (!st) return Fail(st.error());
  sqlite3_bind_int64(*st, 1, BoundNs(before));
  sqlite3_bind_int64(*st, 2, afterId);
  sqlite3_bind_int64(*st, 3, static_cast<int64_t>(limit));
  return Entries(*st);
}

Result<std::vector<KindMonthCount>> Ledger::CountByKindAndMonth() {
  MutexLock l(&mu_);
  // The month of each batch in the offset it was accepted with; rounding
  // the nanoseconds down to seconds first.
  Result<Stmt> st = Statement(
      kMonths,
      "SELECT strftime('%Y-%m', (b.accepted_ns - ((b.accepted_ns % 1000000000) + 1000000000) % "
      "1000000000) / 1000000000 + b.accepted_offset, 'unixepoch') AS month, k.code, sum(n) "
      "FROM (SELECT batch_id, kind_id, count(*) AS n FROM doc GROUP BY batch_id, kind_id) c "
      "JOIN batch b ON b.id = c.batch_id JOIN kind k ON k.id = c.kind_id "
      "GROUP BY month, k.code ORDER BY month, k.code");
  if (!st) return Fail(st.error());
  std::vector<KindMonthCount> out;
  int rc;
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
    out.push_back(KindMonthCount{Text(*st, 0), Text(*st, 1), sqlite3_column_int64(*st, 2)});
  }
  if (rc != SQLITE_DONE) return Fail(SqlError("erro ao contar", rc));
  return out;
}

Result<int64_t> Ledger::DeleteByKey(std::string_view key) {
  MutexLock l(&mu_);
  // Removes the key's rows for every origin; batch rows stay even when left with no documents.
  Result<Stmt> st = Statement(kDeleteKey, "DELETE FROM doc WHERE doc_key = ?1");
  if (!st) return Fail(st.error());
  BindText(*st, 1, key);
  const int rc = sqlite3_step(*st);
  if (rc != SQLITE_DONE) return Fail(SqlError("erro ao apagar", rc));
  // The count is of deleted doc rows only.
  return static_cast<int64_t>(sqlite3_changes64(db()));
}

Result<int64_t> Ledger::DeleteBefore(const Timestamp& before) {
  MutexLock l(&mu_);
  const int64_t bound = BoundNs(before);
  // Documents go first because doc rows reference batch rows; both deletes share one transaction
  // so a failure leaves neither done.
  int rc = ExecAll(db(), "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return Fail(SqlError("erro ao apagar", rc));
  sqlite3* const conn = db();
  // Captures the connection rather than `this`; every failure after BEGIN passes through it so the
  // transaction is rolled back.
  auto failed = [conn](Error e) {
    ExecAll(conn, "ROLLBACK");
    return Fail(std::move(e));
  };
  Result<Stmt> docs =
      Statement(kDeleteBeforeDocs,
                "DELETE FROM doc WHERE batch_id IN (SELECT id FROM batch WHERE accepted_ns < ?1)");
  if (!docs) return failed(docs.error());
  sqlite3_bind_int64(*docs, 1, bound);
  rc = sqlite3_step(*docs);
  if (rc != SQLITE_DONE) return failed(SqlError("erro ao apagar", rc));
  // The count returned is of doc rows; removed batch rows are not counted.
  const int64_t deleted = sqlite3_changes64(db());
  Result<Stmt> batches =
      Statement(kDeleteBeforeBatches, "DELETE FROM batch WHERE accepted_ns < ?1");
  if (!batches) return failed(batches.error());
  sqlite3_bind_int64(*batches, 1, bound);
  rc = sqlite3_step(*batches);
  if (rc != SQLITE_DONE) return failed(SqlError("erro ao apagar", rc));
  rc = ExecAll(db(), "COMMIT");
  if (rc != SQLITE_OK) return failed(SqlError("erro ao apagar", rc));
  return deleted;
}

Result<int64_t> Ledger::Count() {
  MutexLock l(&mu_);
  Result<Stmt> st = Statement(kCount, "SELECT count(*) FROM doc");
  if (!st) return Fail(st.error());
  const int rc = sqlite3_step(*st);
  if (rc != SQLITE_ROW) return Fail(SqlError("erro ao contar", rc));
  return sqlite3_column_int64(*st, 0);
}

Status Ledger::Check() {
  MutexLock l(&mu_);
  sqlite3_stmt* st = nullptr;
  // With the argument 1 the check stops at its first problem, and a sound file gives the single
  // row "ok".
  int rc = sqlite3_prepare_v2(db(), "PRAGMA integrity_check(1)", -1, &st, nullptr);
  std::string finding;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      finding = Text(st, 0);
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) return Fail(SqlError("erro ao verificar", rc));
  // Anything else is the first finding, put into the message of a corruption error.
  if (finding != "ok") {
    return Fail(Error::Wrap(
        StrFormat("registro de envios %s com defeito (%s): %%w", path_.c_str(), finding.c_str()),
        errLedgerCorrupt));
  }
  return {};
}

Result<std::string> Ledger::MoveAside(const std::string& path, const Timestamp& now) {
  // "2026-12-18T00:46:18Z" made "20261218T004618Z": no ':' (Windows names).
  std::string stamp;
  // The stamp is built from the seconds alone and has '-' and ':' stripped.
  for (char c : Timestamp{now.unixSeconds, 0, 0}.ToRFC3339()) {
    if (c != '-' && c != ':') stamp += c;
  }
  std::string target = path + ".corrupt-" + stamp;
  // An existing name, detected by opening it for reading, is skipped with suffixes -2, -3 and so
  // on until one is free.
  for (int n = 2; File::OpenForRead(target, File::kNoWait).has_value(); ++n) {
    target = path + ".corrupt-" + stamp + "-" + std::to_string(n);
  }
  const std::string what = StrFormat("erro ao mover o registro de envios %s", path.c_str());
  // The main file moves first; a missing -wal is allowed, and its contents move along with the
  // file.
  if (Status s = RenameReplacing(path, target); !s)
    return Fail(Error::Wrap(what + ": %w", s.error()));
  if (Status s = RenameReplacing(path + "-wal", target + "-wal");
      !s && !s.error().Is(ErrorKind::kNotFound)) {
    return Fail(Error::Wrap(what + ": %w", s.error()));
  }
  // The -shm file is deleted rather than moved, since SQLite rebuilds that shared-memory index
  // from the log when the moved file is opened.
  if (Status s = RemoveFile(path + "-shm"); !s && !s.error().Is(ErrorKind::kNotFound)) {
    return Fail(Error::Wrap(what + ": %w", s.error()));
  }
  return target;
}

}  // namespace vx
