// The sent ledger's POSIX cases: the files' modes, and a process killed in
// the middle of a batch.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "state/ledger.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

LedgerRow Row(int batch, int i) {
  return LedgerRow{StrFormat("3526070000000000019155001%09d%010d", batch, i),
                   "nfe",
                   0,
                   0,
                   StrFormat("%d-%d-nfe.xml", batch, i),
                   10000 + i,
                   1700000000000000000 + i,
                   static_cast<uint32_t>(i)};
}

LedgerBatch Batch(int n, int rows) {
  LedgerBatch b{StrFormat("batch-0a1b2c3d-%d.zip", n),
                "https://api.exemplo.com.br",
                "contabil@escritorio.com.br",
                Timestamp::Now(),
                {}};
  for (int i = 0; i < rows; ++i) b.rows.push_back(Row(n, i));
  return b;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST(LedgerPosix, FilesArePrivateWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(StrFormat("umask %03o", mask));
    testing::TempDir dir;
    const std::string path = dir.Join("ledger.db");
    const mode_t old = umask(mask);
    {
      Result<std::unique_ptr<Ledger>> l = Ledger::Open(path);
      ASSERT_TRUE(l.has_value()) << l.error().message();
      ASSERT_TRUE((*l)->RecordBatch(Batch(1, 10)));
      for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(ModeOf(path + suffix), 0600u) << suffix << " while open";
      }
    }
    umask(old);
    // Closed: the log and the index stay, still private.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(ModeOf(path + suffix), 0600u) << suffix << " after closing";
    }
  }
}

// The child's hook: at row kStopAt of the big batch it tells the parent and
// waits to be killed.
constexpr size_t kStopAt = 250000;
int notifyFd = -1;
void StopInTheMiddle(size_t row) {
  if (row != kStopAt) return;
  const char c = 'x';
  (void)!write(notifyFd, &c, 1);
  for (;;) pause();
}

// A process killed with SIGKILL while RecordBatch is inserting rows leaves
// the batches recorded before it whole and nothing of the batch it was in,
// even though the batch had spilled pages into the write-ahead log.
TEST(LedgerPosix, AKilledProcessLeavesNoPartialBatch) {
  testing::TempDir dir;
  const std::string path = dir.Join("ledger.db");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    alarm(120);  // never outlives a parent that failed
    notifyFd = fds[1];
    Result<std::unique_ptr<Ledger>> l = Ledger::Open(path);
    if (!l || !(*l)->RecordBatch(Batch(1, 2000)) || !(*l)->RecordBatch(Batch(2, 2000))) _exit(3);
    ledger_internal::SetRowHook(StopInTheMiddle);
    IgnoreError((*l)->RecordBatch(Batch(3, 300000)), "the row hook ends the process inside it");
    _exit(4);  // the hook never returns
  }
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  const int ready = poll(&p, 1, 60000);
  char c = 0;
  const bool stopped = ready == 1 && read(fds[0], &c, 1) == 1;
  close(fds[0]);
  struct stat wal;
  const bool walStat = stat((path + "-wal").c_str(), &wal) == 0;
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(stopped) << "the child never reached row " << kStopAt << " (status " << status << ")";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The batch in progress had spilled pages of its own into the log: the
  // two batches before it take under 1 MB of it, and 250,000 rows (about
  // 45 MB of pages) outgrow the connection's 32 MB cache.
  ASSERT_TRUE(walStat);
  EXPECT_GT(wal.st_size, 4 << 20);

  Result<std::unique_ptr<Ledger>> l = Ledger::Open(path);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_TRUE((*l)->Check().has_value());
  Result<int64_t> count = (*l)->Count();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 4000);
  for (int batch : {1, 2, 3}) {
    for (int i : {0, 1999}) {
      Result<std::optional<LedgerHit>> hit = (*l)->Lookup(
          {Row(batch, i).key}, "https://api.exemplo.com.br", "contabil@escritorio.com.br");
      ASSERT_TRUE(hit.has_value());
      EXPECT_EQ(hit->has_value(), batch != 3) << "batch " << batch << " row " << i;
    }
  }
  // The interrupted batch can be recorded again, whole.
  ASSERT_TRUE((*l)->RecordBatch(Batch(3, 300000)));
  count = (*l)->Count();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 304000);
  EXPECT_TRUE((*l)->Check().has_value());
}

}  // namespace
}  // namespace vx
