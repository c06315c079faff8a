#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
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
  Status st = (*r)->Commit();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, was);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "erro ao gravar o relatorio " + path + ": " + Error::FromErrno(EFBIG).message());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists((*r)->tempPath()));
}

}  // namespace
}  // namespace vx
