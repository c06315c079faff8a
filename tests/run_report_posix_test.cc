#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/run_report.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

// Commit fails when the rows cannot be written (a file size limit, as a
// full disk would), and nothing is left under either name.
TEST(RunReport, CommitFailsWhenTheRowsCannotBeWritten) {
  testing::TempDir dir;
  const std::string root = "/dados/xml";
  const std::string path = dir.Join("grande.jsonl");
  auto r = RunReport::Create(path, root);
  ASSERT_TRUE(r.has_value());
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 64 << 10;
  sighandler_t was = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string name = root + "/" + std::string(200, 'n') + ".xml";
  for (int i = 0; i < 10000; ++i) (*r)->Settled(name, 1, ReportOutcome::kOther, DocInfo{});
  // Gone at the write that failed, not only at the end: on a full disk the
  // room comes back while the run goes on.
  EXPECT_FALSE(std::filesystem::exists((*r)->tempPath()));
  Status st = (*r)->Commit();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, was);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "erro ao gravar o relatorio " + path + ": " + Error::FromErrno(EFBIG).message());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists((*r)->tempPath()));
}

// A report that could not take its final name at the end is refused at
// Create, before the run: a folder the user may not write, a file there that
// the user may not replace, a FIFO or a device. Run as user 65534 (root may
// write anything).
TEST(RunReport, CreateRefusesWhatTheUserCannotWrite) {
  testing::TempDir dir;
  const std::string locked = dir.Join("trancada");
  testing::MakeDirs(locked);
  testing::WriteFile(dir.Join("alheio.csv"), "de outro usuario");
  ASSERT_EQ(chmod(dir.Join("alheio.csv").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(dir.Join("fifo.csv").c_str(), 0666), 0);
  ASSERT_EQ(symlink("/dev/null", dir.Join("nulo.csv").c_str()), 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {locked + "/r.csv", Error::FromErrno(EACCES).message()},
      {dir.Join("alheio.csv"), "o arquivo e somente leitura"},
      {dir.Join("fifo.csv"), "nao e um arquivo comum"},
      {dir.Join("nulo.csv"), "nao e um arquivo comum"},
  };
  for (const Case& c : cases) {
    std::string why;
    std::optional<std::string> got = testing::RunUnprivileged(
        [&] {
          auto r = RunReport::Create(c.path, "/dados");
          return r ? std::string("created") : r.error().message();
        },
        &why);
    EXPECT_EQ(got.value_or("no answer: " + why), "erro ao criar o relatorio " + c.path + ": " +
                                                      c.reason);
  }
  EXPECT_EQ(std::filesystem::directory_iterator(locked), std::filesystem::directory_iterator());
}

}  // namespace
}  // namespace vx
