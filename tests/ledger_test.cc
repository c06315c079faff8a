// The sent ledger over a real SQLite file: recording, lookups, the history
// queries, a missing, foreign, newer or damaged file, and moving a bad file
// aside. The POSIX cases (file modes, a crash in the middle of a batch) are
// in ledger_posix_test.cc, the Windows access lists in ledger_win32_test.cc.
#include "state/ledger.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/os/file.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

const std::string kKeyA = "52060433009911002506550120000007800267301615";
const std::string kKeyB = "35260712ABC34501DE35550010000001231123456787";
const std::string kServer = "https://api.exemplo.com.br";
const std::string kAccount = "contabil@escritorio.com.br";

// 2026-07-31T23:30:00.123456789-03:00 (2026-08-01T02:30:00Z).
Timestamp July31() {
  Timestamp t;
  t.unixSeconds = 1785551400;
  t.nanos = 123456789;
  t.offsetSeconds = -3 * 3600;
  return t;
}
Timestamp Plus(Timestamp t, int64_t seconds) {
  t.unixSeconds += seconds;
  return t;
}

LedgerRow Doc(const std::string& key, const std::string& kind, const std::string& name) {
  return LedgerRow{key, kind, 0, 0, name, 12345, 1700000000123456789, 0xDEADBEEF};
}
LedgerRow Event(const std::string& key, int32_t tp, int32_t seq) {
  return LedgerRow{key, "evento-nfe-registrado", tp, seq, "ev.xml", 2000, 1, 7};
}

LedgerBatch Batch(std::string archive, Timestamp at, std::vector<LedgerRow> rows,
                  std::string server = kServer, std::string account = kAccount) {
  return LedgerBatch{std::move(archive), std::move(server), std::move(account), at,
                     std::move(rows)};
}

std::unique_ptr<Ledger> OpenOrDie(const std::string& path) {
  Result<std::unique_ptr<Ledger>> l = Ledger::Open(path);
  EXPECT_TRUE(l.has_value()) << l.error().message();
  return l ? std::move(*l) : nullptr;
}

bool Exists(const std::string& path) { return File::OpenForRead(path).has_value(); }

TEST(Ledger, RecordsAndFindsBatches) {
  testing::TempDir dir;
  const std::string path = dir.Join("Vortanexa/ledger.db");  // the folder is made
  std::unique_ptr<Ledger> ledger = OpenOrDie(path);
  ASSERT_TRUE(ledger);
  EXPECT_TRUE(ledger->created());
  const std::string identity = "arquivo:10:20:nfse.xml";
  ASSERT_TRUE(
      ledger
          ->RecordBatch(Batch("batch-0a1b2c3d-1.zip", July31(),
                              {Doc(kKeyA, "nfe", "a.xml"), Doc(kKeyB, "nfe", "b.xml"),
                               Event(kKeyA, 110110, 1), Doc(identity, "nfse-abrasf", "nfse.xml")}))
          .has_value());

  const struct {
    const char* what;
    LedgerKey key;
    std::string server, account;
    bool held;
  } cases[] = {
      {"a document", {kKeyA}, kServer, kAccount, true},
      {"an alphanumeric key", {kKeyB}, kServer, kAccount, true},
      {"an event", {kKeyA, 110110, 1}, kServer, kAccount, true},
      {"a file without a key", {identity}, kServer, kAccount, true},
      {"the event's next sequence", {kKeyA, 110110, 2}, kServer, kAccount, false},
      {"another event type", {kKeyA, 110111, 1}, kServer, kAccount, false},
      {"another account", {kKeyA}, kServer, "outra@conta", false},
      {"another server", {kKeyA}, "https://outro", kAccount, false},
      {"a key never sent",
       {"35260700000000000191550010000001231123450010"},
       kServer,
       kAccount,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::optional<LedgerHit>> hit = ledger->Lookup(c.key, c.server, c.account);
    ASSERT_TRUE(hit.has_value()) << hit.error().message();
    ASSERT_EQ(hit->has_value(), c.held);
    if (c.held) {
      EXPECT_EQ((*hit)->firstAccepted, July31());
      EXPECT_EQ((*hit)->archive, "batch-0a1b2c3d-1.zip");
      EXPECT_EQ((*hit)->times, 1);
    }
  }

  // The same answers for many keys at once, in their order.
  std::vector<LedgerKey> many;
  std::vector<bool> held;
  for (const auto& c : cases) {
    if (c.server != kServer || c.account != kAccount) continue;
    many.push_back(c.key);
    held.push_back(c.held);
  }
  Result<std::vector<std::optional<LedgerHit>>> found = ledger->LookupMany(many, kServer, kAccount);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->size(), many.size());
  for (size_t i = 0; i < many.size(); ++i) EXPECT_EQ((*found)[i].has_value(), held[i]) << i;
  found = ledger->LookupMany(many, kServer, "ninguem");
  ASSERT_TRUE(found.has_value());
  for (const auto& f : *found) EXPECT_FALSE(f.has_value());

  // Sent again later: held since the first time, twice.
  ASSERT_TRUE(ledger
                  ->RecordBatch(Batch("batch-99999999-1.zip", Plus(July31(), 86400),
                                      {Doc(kKeyA, "nfe-autorizada", "a.xml")}))
                  .has_value());
  ledger.reset();
  ledger = OpenOrDie(path);
  ASSERT_TRUE(ledger);
  EXPECT_FALSE(ledger->created());
  Result<std::optional<LedgerHit>> hit = ledger->Lookup({kKeyA}, kServer, kAccount);
  ASSERT_TRUE(hit.has_value() && hit->has_value());
  EXPECT_EQ((*hit)->firstAccepted, July31());
  EXPECT_EQ((*hit)->kind, "nfe");
  EXPECT_EQ((*hit)->times, 2);

  Result<std::vector<LedgerEntry>> rows = ledger->FindByKey(kKeyA);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);  // the document twice and its event
  EXPECT_EQ((*rows)[0].row, Doc(kKeyA, "nfe", "a.xml"));
  EXPECT_EQ((*rows)[0].server, kServer);
  EXPECT_EQ((*rows)[0].account, kAccount);
  EXPECT_EQ((*rows)[1].row, Event(kKeyA, 110110, 1));
  EXPECT_EQ((*rows)[2].row.kind, "nfe-autorizada");
  EXPECT_EQ((*rows)[2].archive, "batch-99999999-1.zip");
  EXPECT_LT((*rows)[0].id, (*rows)[2].id);
}

TEST(Ledger, HistoryQueries) {
  testing::TempDir dir;
  std::unique_ptr<Ledger> ledger = OpenOrDie(dir.Join("ledger.db"));
  ASSERT_TRUE(ledger);
  // July 31st at 23:30 in -03:00 is August 1st in UTC: July, as the office
  // saw it. August 1st at 00:30 in -03:00 is August.
  const Timestamp july = July31();
  const Timestamp august = Plus(july, 3600);
  const Timestamp march = Plus(july, -150 * 86400);
  ASSERT_TRUE(ledger->RecordBatch(Batch("m.zip", march, {Doc("k1", "cte", "1.xml")})).has_value());
  ASSERT_TRUE(ledger
                  ->RecordBatch(Batch("j.zip", july,
                                      {Doc("k2", "nfe", "2.xml"), Doc("k3", "nfe", "3.xml"),
                                       Doc("k4", "cte", "4.xml")}))
                  .has_value());
  ASSERT_TRUE(ledger
                  ->RecordBatch(Batch("a.zip", august,
                                      {Doc("k5", "nfe", "5.xml"), Doc("k2", "nfe", "2.xml")},
                                      "https://outro", "x@y"))
                  .has_value());
  Result<int64_t> count = ledger->Count();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 6);

  Result<std::vector<KindMonthCount>> months = ledger->CountByKindAndMonth();
  ASSERT_TRUE(months.has_value()) << months.error().message();
  const std::vector<KindMonthCount> want = {
      {"2026-03", "cte", 1}, {"2026-07", "cte", 1}, {"2026-07", "nfe", 2}, {"2026-08", "nfe", 2}};
  EXPECT_EQ(*months, want);

  // Paging through everything, three at a time.
  std::vector<std::string> keys;
  int64_t after = 0;
  for (int pages = 0; pages < 10; ++pages) {
    Result<std::vector<LedgerEntry>> page = ledger->ReadPage(after, 3);
    ASSERT_TRUE(page.has_value());
    if (page->empty()) break;
    for (const LedgerEntry& e : *page) keys.push_back(e.row.key);
    after = page->back().id;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2", "k3", "k4", "k5", "k2"}));

  Result<std::vector<LedgerEntry>> before = ledger->RowsBefore(august, 0, 100);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->size(), 4u);
  EXPECT_EQ((*before)[0].acceptedAt, march);
  EXPECT_EQ((*before)[3].row.key, "k4");
  before = ledger->RowsBefore(august, (*before)[1].id, 100);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->size(), 2u);

  Result<int64_t> gone = ledger->DeleteByKey("k2");
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, 2);
  gone = ledger->DeleteBefore(august);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, 3);  // k1, k3, k4
  count = ledger->Count();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1);
  Result<std::optional<LedgerHit>> hit = ledger->Lookup({"k5"}, "https://outro", "x@y");
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(hit->has_value());
  hit = ledger->Lookup({"k3"}, kServer, kAccount);
  ASSERT_TRUE(hit.has_value());
  EXPECT_FALSE(hit->has_value());
  EXPECT_TRUE(ledger->Check().has_value());
}

TEST(Ledger, AnEmptyBatchAndAnOutOfRangeTime) {
  testing::TempDir dir;
  std::unique_ptr<Ledger> ledger = OpenOrDie(dir.Join("ledger.db"));
  ASSERT_TRUE(ledger);
  EXPECT_TRUE(ledger->RecordBatch(Batch("e.zip", July31(), {})).has_value());
  Timestamp never;  // January 1st of year 1
  Status s = ledger->RecordBatch(Batch("x.zip", never, {Doc("k", "nfe", "k.xml")}));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("erro ao gravar o lote x.zip"), std::string::npos)
      << s.error().message();
  Result<int64_t> count = ledger->Count();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0);
  // The connection is usable after the failure.
  EXPECT_TRUE(ledger->RecordBatch(Batch("y.zip", July31(), {Doc("k", "nfe", "k.xml")})));
}

TEST(Ledger, AMissingFile) {
  testing::TempDir dir;
  const std::string path = dir.Join("ledger.db");
  Result<std::unique_ptr<Ledger>> l = Ledger::Open(path, Ledger::OpenMode::kMustExist);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().Is(ErrorKind::kNotFound)) << l.error().message();
  EXPECT_NE(l.error().message().find("nao encontrado"), std::string::npos);
  EXPECT_FALSE(Exists(path));
  // Once made, it must exist and does.
  ASSERT_TRUE(OpenOrDie(path));
  l = Ledger::Open(path, Ledger::OpenMode::kMustExist);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_FALSE((*l)->created());
}

// Writes a database of `sql` with SQLite itself.
void MakeDatabase(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(Ledger, FilesThatAreNoLedger) {
  testing::TempDir dir;
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    const Error* expected;
  } cases[] = {
      {"text", [](const std::string& p) { testing::WriteFile(p, std::string(8192, 'x')); },
       &errLedgerCorrupt},
      {"a truncated database header",
       [](const std::string& p) { testing::WriteFile(p, "SQLite format 3"); }, &errLedgerCorrupt},
      {"another program's database",
       [](const std::string& p) { MakeDatabase(p, "CREATE TABLE clientes(nome TEXT);"); },
       &errLedgerCorrupt},
      {"a ledger of a later version",
       [](const std::string& p) { MakeDatabase(p, "PRAGMA user_version = 2;"); }, &errLedgerNewer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.Join("ledger.db");
    c.make(path);
    Result<std::unique_ptr<Ledger>> l = Ledger::Open(path);
    ASSERT_FALSE(l.has_value());
    EXPECT_TRUE(l.error().Is(*c.expected)) << l.error().message();
    EXPECT_NE(l.error().message().find("erro ao abrir o registro de envios"), std::string::npos)
        << l.error().message();
    // Put aside, the next open starts a new ledger.
    Result<std::string> aside = Ledger::MoveAside(path, July31());
    ASSERT_TRUE(aside.has_value()) << aside.error().message();
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(Exists(*aside));
    std::unique_ptr<Ledger> fresh = OpenOrDie(path);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->created());
    fresh.reset();
    for (const std::string& p : {path, path + "-wal", path + "-shm", *aside, *aside + "-wal"}) {
      IgnoreError(RemoveFile(p), "clean-up; some of these files are never made");
    }
  }
}

TEST(Ledger, MoveAsideNamesTheTimeAndKeepsTheLog) {
  testing::TempDir dir;
  const std::string path = dir.Join("ledger.db");
  {
    std::unique_ptr<Ledger> l = OpenOrDie(path);
    ASSERT_TRUE(l && l->RecordBatch(Batch("b.zip", July31(), {Doc(kKeyA, "nfe", "a.xml")})));
  }
  Result<std::string> first = Ledger::MoveAside(path, July31());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, path + ".corrupt-20260801T023000Z");
  EXPECT_TRUE(Exists(*first + "-wal"));
  EXPECT_FALSE(Exists(path + "-wal"));
  EXPECT_FALSE(Exists(path + "-shm"));
  // The moved file opens as the ledger it was.
  {
    std::unique_ptr<Ledger> moved = OpenOrDie(*first);
    ASSERT_TRUE(moved);
    Result<std::optional<LedgerHit>> hit = moved->Lookup({kKeyA}, kServer, kAccount);
    ASSERT_TRUE(hit.has_value());
    EXPECT_TRUE(hit->has_value());
  }
  // A second one in the same second gets a number.
  ASSERT_TRUE(OpenOrDie(path));
  Result<std::string> second = Ledger::MoveAside(path, July31());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, path + ".corrupt-20260801T023000Z-2");
  // Nothing to move: the platform's error.
  Result<std::string> none = Ledger::MoveAside(path, July31());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrorKind::kNotFound)) << none.error().message();
}

// A ledger whose pages are overwritten in the middle: found by Check, and by
// a query that reads the damaged pages.
TEST(Ledger, DamagedPages) {
  testing::TempDir dir;
  const std::string path = dir.Join("ledger.db");
  {
    std::unique_ptr<Ledger> l = OpenOrDie(path);
    ASSERT_TRUE(l);
    std::vector<LedgerRow> rows;
    for (int i = 0; i < 5000; ++i) {
      rows.push_back(Doc(StrFormat("%044d", i), "nfe", StrFormat("%d-nfe.xml", i)));
    }
    ASSERT_TRUE(l->RecordBatch(Batch("b.zip", July31(), rows)));
  }
  // Closing checkpointed the log into the file: damage the file's middle.
  Result<std::string> bytes = ReadWholeFile(path);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_GT(bytes->size(), 64u * 4096);
  std::string damaged = *bytes;
  for (size_t i = 20 * 4096; i < 40 * 4096; ++i) damaged[i] = static_cast<char>(i * 131);
  ASSERT_TRUE(WriteWholeFile(path, damaged, File::kTruncate));

  // The schema's page is whole: the damage shows only where it is read.
  Result<std::unique_ptr<Ledger>> l = Ledger::Open(path);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  Status check = (*l)->Check();
  ASSERT_FALSE(check.has_value());
  EXPECT_TRUE(check.error().Is(errLedgerCorrupt)) << check.error().message();
  Result<std::vector<LedgerEntry>> all = (*l)->ReadPage(0, 10000);
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(all.error().Is(errLedgerCorrupt)) << all.error().message();
}

// Two Ledgers on one file, as two processes would be: each sees the other's
// batches once they are recorded.
TEST(Ledger, TwoConnectionsOnOneFile) {
  testing::TempDir dir;
  const std::string path = dir.Join("ledger.db");
  std::unique_ptr<Ledger> a = OpenOrDie(path);
  std::unique_ptr<Ledger> b = OpenOrDie(path);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->RecordBatch(Batch("1.zip", July31(), {Doc(kKeyA, "nfe", "a.xml")})));
  Result<std::optional<LedgerHit>> hit = b->Lookup({kKeyA}, kServer, kAccount);
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(hit->has_value());
  ASSERT_TRUE(b->RecordBatch(Batch("2.zip", July31(), {Doc(kKeyB, "nfe", "b.xml")})));
  hit = a->Lookup({kKeyB}, kServer, kAccount);
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(hit->has_value());
}

// One Ledger shared by threads that record and look up at once: every batch
// is recorded whole and every lookup answers.
TEST(Ledger, SharedByThreads) {
  testing::TempDir dir;
  std::unique_ptr<Ledger> ledger = OpenOrDie(dir.Join("ledger.db"));
  ASSERT_TRUE(ledger);
  constexpr int kThreads = 4, kBatches = 20, kRows = 50;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<LedgerRow> rows;
        for (int r = 0; r < kRows; ++r) {
          rows.push_back(Doc(StrFormat("t%d-b%d-r%d", t, b, r), "nfe", "x.xml"));
        }
        if (!ledger->RecordBatch(Batch(StrFormat("%d-%d.zip", t, b), July31(), rows))) {
          ++failures[t];
        }
        Result<std::optional<LedgerHit>> hit =
            ledger->Lookup({StrFormat("t%d-b%d-r0", t, b)}, kServer, kAccount);
        if (!hit || !hit->has_value()) ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  Result<int64_t> count = ledger->Count();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, kThreads * kBatches * kRows);
}

// Both systems run the SQLite of Debian's sqlite3 3.40.1-2+deb12u2: Linux
// Debian's libsqlite3-0, Windows the amalgamation of the same source package
// (scripts/deps). Its patched tree gives the source id the ending "alt1". A
// Debian update of the library fails this until scripts/deps takes the same
// update.
TEST(Ledger, TheSQLiteOfDebiansPackage) {
  EXPECT_STREQ(sqlite3_libversion(), "3.40.1");
  EXPECT_STREQ(
      sqlite3_sourceid(),
      "2022-12-28 14:03:47 df5c253c0b3dd24916e4ec7cf77d3db5294cc9fd45ae7b9c5e82ad8197f3alt1");
  EXPECT_EQ(sqlite3_threadsafe(), 1);
  EXPECT_EQ(sqlite3_compileoption_used("SECURE_DELETE"), 1);
}

}  // namespace
}  // namespace vx
