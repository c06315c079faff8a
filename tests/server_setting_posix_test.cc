// What only a POSIX system can put where config.json belongs: a FIFO, whose
// plain open would wait for a writer for ever.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "cmd/uploader/server_setting.h"
#include "tests/testlib/temp_tree.h"
#include "tests/testlib/wait.h"

namespace vx {
namespace {

TEST(ServerSettingPosixTest, AFifoInPlaceOfTheFileIsIgnoredWithoutWaiting) {
  testing::TempDir dir;
  const std::string path = dir.Join("config.json");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ServerInputs in;
  in.configPath = path;
  in.buildDefault = "https://padrao.exemplo.com.br";
  // On a thread of its own, so that a read that blocks fails the test
  // instead of hanging it (the thread is then left behind, stuck).
  auto done = std::make_shared<std::promise<ServerSetting>>();
  std::future<ServerSetting> result = done->get_future();
  std::thread([done, in] { done->set_value(ResolveServer(in)); }).detach();
  ASSERT_EQ(result.wait_for(testing::kWaitLimit), std::future_status::ready)
      << "reading a FIFO in place of config.json waited for a writer";
  ServerSetting s = result.get();
  ASSERT_TRUE(s.url.has_value());
  EXPECT_EQ(*s.url, "https://padrao.exemplo.com.br");
  ASSERT_EQ(s.notes.size(), 1u);
  EXPECT_EQ(s.notes[0], "configuracao ignorada: " + path + " nao e um arquivo comum");
}

}  // namespace
}  // namespace vx
