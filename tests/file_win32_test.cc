// The Windows file module's own promises, under wine and on Windows: full
// sharing with programs that write the files, access lists that keep the
// state file private, links and junctions in the walk, and paths beyond
// 260 characters through every operation, down to files thousands of
// folders deep.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pipeline/zip_batch.h"
#include "platform/os/env.h"
#include "platform/os/file.h"
#include "platform/os/file_lock.h"
#include "platform/os/file_walk.h"
#include "platform/os/text_win32.h"
#include "state/upload_state.h"
#include "tests/testlib/temp_tree.h"
#include "tests/testlib/wine.h"

namespace vx {
namespace {

using testing::TempDir;

// A handle as an ERP holds the file it writes: write access, sharing read
// and write but not delete.
HANDLE OpenAsWriter(const std::string& path, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
  return CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(FileSharing, AFileOpenForWritingByAnotherProgramIsRead) {
  TempDir dir;
  const std::string path = dir.Join("nota.xml");
  testing::WriteFile(path, "<nfeProc/>");
  HANDLE writer = OpenAsWriter(path);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  char head[64];
  Result<size_t> n = ReadHeadAt(kNoFolder, path.c_str(), head, sizeof head);
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
  if (n) {
    EXPECT_EQ(std::string(head, *n), "<nfeProc/>");
  }
  EXPECT_EQ(ReadWholeFile(path).value_or("?"), "<nfeProc/>");
  CloseHandle(writer);
}

TEST(FileSharing, OurReadNeverStopsAWriterRenamingOrDeleting) {
  TempDir dir;
  const std::string path = dir.Join("nota.xml");
  testing::WriteFile(path, "<nfeProc/>");
  Result<File> reading = File::OpenForRead(path);
  ASSERT_TRUE(reading.has_value());

  HANDLE writer = OpenAsWriter(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE) << "write access refused while we read";
  DWORD put = 0;
  EXPECT_TRUE(WriteFile(writer, "x", 1, &put, nullptr));
  CloseHandle(writer);
  const std::wstring renamed = WidePath(dir.Join("renomeada.xml"));
  EXPECT_TRUE(MoveFileExW(WidePath(path).c_str(), renamed.c_str(), 0)) << GetLastError();
  EXPECT_TRUE(DeleteFileW(renamed.c_str())) << GetLastError();
}

TEST(FileSharing, AFileLockedWithoutSharingCountsAsUnreadable) {
  TempDir dir;
  const std::string path = dir.Join("nota.xml");
  testing::WriteFile(path, "<nfeProc/>");
  HANDLE exclusive = OpenAsWriter(path, 0);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  char head[8];
  Result<size_t> n = ReadHeadAt(kNoFolder, path.c_str(), head, sizeof head);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind(), ErrorKind::kSystem);
  EXPECT_FALSE(n.error().message().empty());
  CloseHandle(exclusive);
}

// The access list of `path`: whether it is protected from inheritance, and
// its entries as (allowed?, SID text).
struct AccessList {
  bool isProtected = false;
  std::vector<std::pair<bool, std::wstring>> entries;
};

AccessList AccessOf(const std::string& path) {
  AccessList out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc =
      GetNamedSecurityInfoW(WidePath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  if (rc != ERROR_SUCCESS) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(sid, &text);
    out.entries.emplace_back(ace->AceType == ACCESS_ALLOWED_ACE_TYPE, text ? text : L"?");
    if (text) LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

std::wstring CurrentUserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text);
  std::wstring out = text ? text : L"";
  if (text) LocalFree(text);
  return out;
}

// The state file and its run lock are readable by their user alone: a
// protected access list with one entry, for that user, also when an older
// file with the folder's inherited access list is reused.
TEST(FilePrivacy, StateFileAndLockGrantTheUserAlone) {
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "under wine: access lists are accepted but not kept (files get the Unix "
                    "mode wine chooses), so only Windows can show the private list";
  }
  TempDir dir;
  const std::string state = dir.Join("Vortanexa") + "\\upload-state.json";
  ASSERT_TRUE(MakeDirs(DirName(state)));
  testing::WriteFile(state + ".tmp", std::string(5000, 'x'));  // stale, inherited access
  ASSERT_FALSE(AccessOf(state + ".tmp").isProtected);
  ASSERT_TRUE(SaveState(UploadState{.SessionID = "s"}, state));
  Result<FileLock> lock = FileLock::TryAcquire(state + ".lock");
  ASSERT_TRUE(lock.has_value());

  const std::wstring user = CurrentUserSid();
  for (const std::string& path : {state, state + ".lock"}) {
    AccessList acl = AccessOf(path);
    EXPECT_TRUE(acl.isProtected) << path;
    ASSERT_EQ(acl.entries.size(), 1u) << path;
    EXPECT_TRUE(acl.entries[0].first) << path;
    EXPECT_EQ(acl.entries[0].second, user) << path;
  }
}

TEST(FileErrors, SystemTextKindAndNearestErrno) {
  TempDir dir;
  Result<File> missing = File::OpenForRead(dir.Join("nada.xml"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().sysError(), ENOENT);
  EXPECT_EQ(missing.error().message(), SystemError(ERROR_FILE_NOT_FOUND).message());
  EXPECT_FALSE(missing.error().message().empty());
  EXPECT_NE(missing.error().message().back(), '\n');

  Result<File> noFolder = File::OpenForRead(dir.Join("nada") + "\\x.xml");
  ASSERT_FALSE(noFolder.has_value());
  EXPECT_EQ(noFolder.error().kind(), ErrorKind::kNotFound);
}

TEST(LongPaths, EveryOperationWorksBeyond260Characters) {
  TempDir dir;
  std::string deep = dir.path();
  for (int i = 0; i < 5; ++i) deep += "\\" + std::string(70, static_cast<char>('a' + i));
  ASSERT_GT(deep.size(), 360u);
  ASSERT_TRUE(MakeDirs(deep));
  const std::string file = deep + "\\upload-state.json";
  ASSERT_TRUE(SaveState(UploadState{.SessionID = "longo"}, file));
  Result<std::optional<UploadState>> back = LoadState(file);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->SessionID, "longo");
  ASSERT_TRUE(RemoveFile(file));
  // A relative path that grows beyond the limit once joined to the current
  // folder.
  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_TRUE(SetCurrentDirectoryW(WidePath(dir.path()).substr(4).c_str()));
  std::string rel = deep.substr(dir.path().size() + 1) + "\\rel.xml";
  EXPECT_TRUE(WriteWholeFile(rel, "r", File::kTruncate));
  EXPECT_EQ(ReadWholeFile(rel).value_or("?"), "r");
  SetCurrentDirectoryW(saved);
}

// Files 5,000 folders of one letter deep (paths of about 10,000
// characters, within the 32,767 of the extended-length form) are opened,
// read and archived by their whole paths. The tree holds "n.xml" every 250
// levels, reading "<NFe>depth</NFe>". Under the suite it is made on the
// Linux side (tests/win32/deep_tree.py, which names it in VX_DEEP_TREE),
// since wine walks every folder of a path again at each call, which makes
// thousands of levels take many minutes through Windows calls; elsewhere
// the case makes it itself. Wine maps a Windows path to a Unix one and
// opens that by name, so it reads no deeper than where the Unix path
// reaches PATH_MAX (4,096 bytes): there the case checks every file above
// that depth, that the ones below fail rather than hang, and says so with
// a skip.
TEST(LongPaths, FilesThousandsOfFoldersDeep) {
  constexpr int kLevels = 5000;
  constexpr int kEvery = 250;
  TempDir dir;
  std::string root = GetEnv("VX_DEEP_TREE").value_or("");
  if (root.empty()) {
    root = dir.path();
    std::string path = root;
    for (int depth = 1; depth <= kLevels; ++depth) {
      path += "\\d";
      if (depth % kEvery != 0) continue;
      ASSERT_TRUE(MakeDirs(path)) << "depth " << depth;
      ASSERT_TRUE(WriteWholeFile(path + "\\n.xml", "<NFe>" + std::to_string(depth) + "</NFe>",
                                 File::kExclusive))
          << "depth " << depth;
    }
  }
  std::string path = root;
  std::string failure, deepestFile;
  int deepestRead = 0, failedAt = 0;
  for (int depth = 1; depth <= kLevels; ++depth) {
    path += "\\d";
    if (depth % kEvery != 0) continue;
    const std::string file = path + "\\n.xml";
    const std::string want = "<NFe>" + std::to_string(depth) + "</NFe>";
    Result<File> f = File::OpenForRead(file, File::kNoWait);
    std::string got;
    if (f) {
      char buf[64];
      Result<size_t> n = f->ReadFull(buf, sizeof buf);
      got = n ? std::string(buf, *n) : "read: " + n.error().message();
    } else {
      got = "open: " + f.error().message();
    }
    if (got == want && failedAt == 0) {
      deepestRead = depth;
      deepestFile = file;
    } else if (got != want && failedAt == 0) {
      failedAt = depth;
      failure = got;
    } else if (got == want) {
      ADD_FAILURE() << "depth " << depth << " was read, though depth " << failedAt << " was not";
    }
  }
  ASSERT_GE(deepestRead, kEvery) << failure;
  char head[64];
  EXPECT_EQ(ReadHeadAt(kNoFolder, deepestFile.c_str(), head, sizeof head).value_or(0),
            ("<NFe>" + std::to_string(deepestRead) + "</NFe>").size());
  Result<std::string> zip = CreateZipBatch({deepestFile});
  EXPECT_TRUE(zip.has_value()) << zip.error().message();
  if (failedAt != 0) {
    if (!testlib::UnderWine()) FAIL() << "depth " << failedAt << ": " << failure;
    GTEST_SKIP() << "under wine, files are read by their whole paths down to depth " << deepestRead
                 << " (" << deepestFile.size() << " characters) and no deeper: at depth "
                 << failedAt << ", " << failure
                 << " (wine opens the Unix path by name, and Linux takes at most 4,096 bytes; "
                    "Windows takes 32,767 characters)";
  }
}

// Makes `link` a junction to the folder `target` (absolute). False when the
// file system refuses.
bool MakeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(WidePath(link).c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(WidePath(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + WidePath(target).substr(4);
  const std::wstring print = WidePath(target).substr(4);
  std::vector<unsigned char> buf(64 + 2 * (substitute.size() + print.size() + 2));
  struct Header {
    DWORD tag;
    WORD dataLength, reserved, substituteOffset, substituteLength, printOffset, printLength;
  };
  auto* hdr = reinterpret_cast<Header*>(buf.data());
  hdr->tag = IO_REPARSE_TAG_MOUNT_POINT;
  hdr->substituteOffset = 0;
  hdr->substituteLength = static_cast<WORD>(substitute.size() * 2);
  hdr->printOffset = static_cast<WORD>(hdr->substituteLength + 2);
  hdr->printLength = static_cast<WORD>(print.size() * 2);
  unsigned char* path = buf.data() + sizeof(Header);
  memcpy(path, substitute.c_str(), substitute.size() * 2 + 2);
  memcpy(path + hdr->printOffset, print.c_str(), print.size() * 2 + 2);
  hdr->dataLength = static_cast<WORD>(8 + hdr->printOffset + hdr->printLength + 2);
  DWORD got = 0;
  const bool ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), hdr->dataLength + 8,
                                  nullptr, 0, &got, nullptr);
  CloseHandle(h);
  return ok;
}

TEST(WalkLinks, JunctionsAndFolderLinksAreNotDescended) {
  TempDir dir;
  testing::WriteFile(dir.Join("real\\a.xml"), "<NFe/>");
  if (!MakeJunction(dir.Join("juncao"), dir.Join("real"))) {
    GTEST_SKIP() << "this file system makes no junctions (wine keeps none on a Unix file system); "
                    "on Windows NTFS it does and the walk must not enter it";
  }
  std::vector<std::string> seen;
  WalkTree(dir.path(), [&](const std::string& path, const WalkEntry& e, const Error* err) {
    seen.push_back(path.substr(dir.path().size()) + (e.kind == EntryKind::kOther ? " other" : "") +
                   (err ? " error" : ""));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"", "\\juncao other", "\\real", "\\real\\a.xml"}));
}

}  // namespace
}  // namespace vx
