// The folder scan's cases that need POSIX: symbolic links, sockets and
// FIFOs named like XML files, and entries that an unprivileged user cannot
// read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "pipeline/scanner.h"
#include "tests/scanner_fixture.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

using namespace scantest;
using testing::TempDir;
using testing::WriteFile;

// Links and sockets named like XML files: a link to a document is followed,
// anything else is counted and ignored without being opened.
TEST(ScannerPosix, CountsEachEntry) {
  auto link = [](const char* target) {
    return [target](const std::string& path) { ASSERT_EQ(symlink(target, path.c_str()), 0); };
  };
  int sock = -1;
  auto socketAt = [&sock](const std::string& path) {
    sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  };
  const EntryCase cases[] = {
      {"link.xml", link("../doc.txt"), 1, 1, 0, true},
      {"folder-link.xml", link(".."), 1, 0, 1, false},
      {"dangling.xml", link("nowhere"), 1, 0, 1, false},
      {"socket.xml", socketAt, 1, 0, 1, false},
  };
  for (const EntryCase& c : cases) {
    ExpectEntryCounts(c);
    if (sock >= 0) close(sock);
    sock = -1;
  }
}

// A file whose head cannot be read counts as ignored and unreadable.
TEST(ScannerPosix, UnreadableFileIsCountedByItsReason) {
  TempDir dir;
  WriteFile(dir.Join("doc.xml"), kDocument);
  ASSERT_EQ(symlink("nowhere", dir.Join("dangling.xml").c_str()), 0);
  auto p = NewScanRig(dir.path());
  ScanResult r = Scan(*p);
  EXPECT_EQ(r.valid, 1);
  EXPECT_EQ(r.ignored, 1);
  IgnoredBreakdown b = p->Ignored();
  EXPECT_EQ(b.Unreadable, 1);
  EXPECT_EQ(b.Messages + b.Other + b.Empty, 0);
}

TEST(ScannerPosix, UnreadableEntriesAsUnprivilegedUser) {
  TempDir dir;
  WriteFile(dir.Join("a.xml"), kDocument);
  WriteFile(dir.Join("b/c.xml"), kDocument);
  WriteFile(dir.Join("c.xml"), kDocument);
  WriteFile(dir.Join("d.xml"), kDocument);
  ASSERT_EQ(chmod(dir.Join("b").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir.Join("d.xml").c_str(), 0), 0);

  std::string why;
  std::optional<std::string> out =
      testing::RunUnprivileged([&] { return Scan(dir.path()).ToString(); }, &why);
  ASSERT_TRUE(out.has_value()) << why;
  // b/ cannot be listed and fails; d.xml is scanned and fails: neither is
  // taken for a file that is not a document.
  ScanResult want{3, 2, 0, 0, true, {dir.Join("a.xml"), dir.Join("c.xml")}, 2};
  EXPECT_EQ(*out, want.ToString());
}

// A FIFO without a writer would block an open; one with a writer would
// hand over whatever sits in it. Neither is opened.
TEST(ScannerPosix, FifosNamedXmlAreNotOpened) {
  TempDir dir;
  const std::string idle = dir.Join("x.xml");
  const std::string fed = dir.Join("w.xml");
  ASSERT_EQ(mkfifo(idle.c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(fed.c_str(), 0644), 0);
  int feeder = open(fed.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(feeder, 0);
  const std::string doc = kDocument;
  ASSERT_EQ(write(feeder, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  WriteFile(dir.Join("y.xml"), kDocument);

  auto done = std::async(std::launch::async, [&] { return Scan(dir.path()); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Free the blocked open so the test can end, then fail.
    int fd = open(idle.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    close(feeder);
    FAIL() << "the scan blocked on a FIFO";
  }
  ScanResult r = done.get();
  EXPECT_EQ(r.scanned, 3);
  EXPECT_EQ(r.ignored, 2);
  EXPECT_EQ(r.queued, std::vector<std::string>{dir.Join("y.xml")});
  char buf[256];
  EXPECT_EQ(read(feeder, buf, sizeof buf), static_cast<ssize_t>(doc.size()))
      << "the scan read from a FIFO";
  close(feeder);
}

}  // namespace
}  // namespace vx
