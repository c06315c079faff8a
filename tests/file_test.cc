// The file module's promises on every system; the Windows specifics
// (sharing, access lists) are in file_win32_test.cc.
#include "platform/os/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/os/file_lock.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

using testing::TempDir;

// Only the last separator run is removed, so "/a//b//c.json" gives "/a//b". A root keeps its
// separator, and a path with no separator gives ".". A drive prefix like "C:" and a "\\srv\share"
// share root stay whole.
TEST(DirName, Table) {
  struct Case {
    const char* path;
    const char* separators;
    const char* want;
  };
  for (const Case& c : {
           Case{"/a/b/c.json", "/", "/a/b"},
           Case{"/a//b//c.json", "/", "/a//b"},
           Case{"/c.json", "/", "/"},
           Case{"c.json", "/", "."},
           Case{"a\\b\\c.json", "/", "."},  // '\' is a plain character on POSIX
           Case{"C:\\Users\\ana\\x.json", "\\/", "C:\\Users\\ana"},
           Case{"C:\\x.json", "\\/", "C:\\"},
           Case{"C:/dados/x.json", "\\/", "C:/dados"},
           Case{"C:x.json", "\\/", "C:"},
           Case{"\\\\srv\\share\\x.json", "\\/", "\\\\srv\\share"},
       }) {
    EXPECT_EQ(DirName(c.path, c.separators), c.want) << c.path;
  }
}

TEST(File, CreateWriteReadReplaceRemove) {
  TempDir dir;
  const std::string a = dir.Join("a.txt");
  const std::string b = dir.Join("b.txt");
  ASSERT_TRUE(WriteWholeFile(a, "primeiro", File::kTruncate));
  ASSERT_TRUE(WriteWholeFile(b, "segundo e mais longo", File::kTruncate));

  // kExclusive refuses a file that already exists, with EEXIST, and IsAlreadyExists recognises
  // that error.
  Result<File> again = File::Create(a, File::kExclusive);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().sysError(), EEXIST);
  EXPECT_TRUE(IsAlreadyExists(again.error()));

  // RenameReplacing overwrites b, so b takes a's shorter content and a is gone.
  ASSERT_TRUE(RenameReplacing(a, b));
  EXPECT_EQ(ReadWholeFile(b).value_or("?"), "primeiro");
  Result<std::string> gone = ReadWholeFile(a);
  ASSERT_FALSE(gone.has_value());
  // A missing file carries both kNotFound and ENOENT, and is not mistaken for an already-exists
  // error.
  EXPECT_TRUE(gone.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(gone.error().sysError(), ENOENT);
  EXPECT_FALSE(IsAlreadyExists(gone.error()));

  ASSERT_TRUE(RemoveFile(b));
  // A second removal fails with kNotFound rather than quietly succeeding.
  Status twice = RemoveFile(b);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Is(ErrorKind::kNotFound));
}

TEST(File, KindSizeAndReads) {
  TempDir dir;
  std::string big(300000, '\0');
  // Byte i is the low byte of i * 31, so content read from the wrong offset would differ.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  testing::WriteFile(dir.Join("big.bin"), big);
  Result<File> f = File::OpenForRead(dir.Join("big.bin"));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->Kind().value_or(FileKind::kOther), FileKind::kRegular);
  EXPECT_EQ(f->Size().value_or(0), big.size());
  std::string got(big.size() + 10, '\0');
  // The request is 10 bytes longer than the file. ReadFull returns the count it actually read
  // instead of failing.
  Result<size_t> n = f->ReadFull(got.data(), got.size());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(got.substr(0, *n), big);
  // After the end is reached, Read returns 0. The fallback 99 would show only on an error.
  EXPECT_EQ(f->Read(got.data(), 10).value_or(99), 0u);  // the end

  char head[16];
  // On a file longer than the buffer, ReadHeadAt fills all 16 bytes.
  EXPECT_EQ(ReadHeadAt(kNoFolder, dir.Join("big.bin").c_str(), head, sizeof head).value_or(0),
            sizeof head);
  testing::WriteFile(dir.Join("empty"), "");
  // An empty file is reported as kEndOfFile rather than as a zero count.
  Result<size_t> none = ReadHeadAt(kNoFolder, dir.Join("empty").c_str(), head, sizeof head);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrorKind::kEndOfFile));
}

TEST(File, MakeDirs) {
  TempDir dir;
  const std::string deep = dir.Join("a") + kPathSeparator + "b" + kPathSeparator + "c";
  ASSERT_TRUE(MakeDirs(deep));
  ASSERT_TRUE(MakeDirs(deep));  // an existing folder is no error
  testing::WriteFile(dir.Join("file"), "x");
  // A regular file in the middle of the path makes creation fail with ENOTDIR.
  Status blocked = MakeDirs(dir.Join("file") + kPathSeparator + "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().sysError(), ENOTDIR);
}

TEST(File, StatPath) {
  TempDir dir;
  testing::WriteFile(dir.Join("a.csv"), "x");
  testing::MakeDirs(dir.Join("pasta"));
  struct Case {
    std::string path;
    const char* want;  // kind and writable, or "missing"
  };
  const Case cases[] = {
      {dir.Join("a.csv"), "regular writable"},
      {dir.Join("pasta"), "folder writable"},
      {dir.Join("nada.csv"), "missing"},
      {dir.Join("nada/a.csv"), "missing"},
      {dir.Join("a.csv/b.csv"), "missing"},  // a file where a folder should be
  };
  for (const Case& c : cases) {
    // Both a missing parent and a file standing where a folder should be are expected to surface
    // as kNotFound.
    Result<PathInfo> got = StatPath(c.path);
    std::string text = "missing";
    if (got) {
      text = std::string(got->kind == FileKind::kRegular  ? "regular"
                         : got->kind == FileKind::kFolder ? "folder"
                                                          : "other") +
             (got->writable ? " writable" : " read-only");
    } else {
      EXPECT_TRUE(got.error().Is(ErrorKind::kNotFound)) << c.path << ": " << got.error().message();
    }
    EXPECT_EQ(text, c.want) << c.path;
  }
}

TEST(FileLock, SecondHolderIsTurnedAwayUntilTheFirstLetsGo) {
  TempDir dir;
  // The folder "sub" does not exist yet, but the first acquire is still expected to succeed.
  const std::string path = dir.Join("sub") + kPathSeparator + "upload-state.json.lock";
  Result<FileLock> first = FileLock::TryAcquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  Result<FileLock> second = FileLock::TryAcquire(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), ErrorKind::kSystem);
  EXPECT_EQ(second.error().sysError(), EWOULDBLOCK);
  EXPECT_TRUE(IsLockHeld(second.error()));
  // IsLockHeld still sees the held lock through an Error::Wrap with %w.
  EXPECT_TRUE(IsLockHeld(Error::Wrap("trava: %w", second.error())));
  EXPECT_FALSE(IsAlreadyExists(second.error()));
  // A lock that cannot be taken for another reason is not a held one.
  Result<FileLock> blocked = FileLock::TryAcquire(path + kPathSeparator + "x.lock");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(IsLockHeld(blocked.error())) << blocked.error().message();
  {
    // Moving the lock keeps it held. It is released only when moved is destroyed at the closing
    // brace, which is why the acquire after the block succeeds.
    FileLock moved = std::move(*first);
    EXPECT_FALSE(FileLock::TryAcquire(path).has_value());
  }
  EXPECT_TRUE(FileLock::TryAcquire(path).has_value());
}

}  // namespace
}  // namespace vx
