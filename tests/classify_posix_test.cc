// readHead's POSIX cases: the system's own error texts and a FIFO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>

#include "pipeline/classify.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

using testing::TempDir;

// The expected texts come from Error::FromErrno rather than being written out, so the test follows
// the platform's own wording. A directory named like an XML file must come back as EISDIR.
TEST(ReadHead, ErrorsAreTheSystemsOwn) {
  TempDir dir;
  testing::MakeDirs(dir.Join("folder.xml"));

  Result<std::string> missing = readHead(dir.Join("missing.xml"), 2048);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), Error::FromErrno(ENOENT).message());

  Result<std::string> folder = readHead(dir.Join("folder.xml"), 2048);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().sysError(), EISDIR);
  EXPECT_EQ(folder.error().message(), Error::FromErrno(EISDIR).message());
}

TEST(ReadHead, FifoWithoutWriterDoesNotBlock) {
  TempDir dir;
  const std::string fifo = dir.Join("x.xml");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // readHead runs on its own thread because opening a FIFO for reading with no writer can block.
  // wait_for then limits the wait to ten seconds.
  auto done = std::async(std::launch::async, [&] { return readHead(fifo, 2048); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the blocked open so the test can end, then fail.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing succeeds only while a reader is waiting on the FIFO. Opening
    // and closing it at once lets the blocked open return and then reach end of file.
    if (fd >= 0) close(fd);
    FAIL() << "readHead blocked on a FIFO";
  }
  Result<std::string> head = done.get();
  // A FIFO with no writer yields no bytes, and readHead is expected to report that as an error,
  // never as an empty head.
  EXPECT_FALSE(head.has_value());
}

}  // namespace
}  // namespace vx
