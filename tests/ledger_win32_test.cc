// The sent ledger's Windows cases: the files' access lists, and a process
// ended by TerminateProcess in the middle of a batch.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/os/text_win32.h"
#include "state/ledger.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

// Each (batch, i) pair gives a distinct key: the fixed 25-character prefix, the batch padded to 9
// digits and i to 10, so Row(3, 0) ends in "000000003" then "0000000000", 44 characters in all;
// the numeric fields grow with i.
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

// Every batch shares the same server and account strings, and Lookup in the crash test passes the
// same two strings; only the archive name and the rows depend on n.
LedgerBatch Batch(int n, int rows) {
  LedgerBatch b{StrFormat("batch-0a1b2c3d-%d.zip", n),
                "https://api.exemplo.com.br",
                "contabil@escritorio.com.br",
                Timestamp::Now(),
                {}};
  for (int i = 0; i < rows; ++i) b.rows.push_back(Row(n, i));
  return b;
}

// Falls back to "?" when the conversion fails; otherwise the string that ConvertSidToStringSidW
// allocated is freed with LocalFree after it is copied.
std::wstring SidText(PSID sid) {
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(sid, &text);
  std::wstring out = text ? text : L"?";
  if (text) LocalFree(text);
  return out;
}

std::wstring CurrentUser() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  // The first call, with no buffer, only reports the size that TOKEN_USER and its SID need; the
  // second call fills a buffer of that size.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  return SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

// "protected: SID, SID, ..." of the allowed entries of `path`'s access list.
std::wstring AccessOf(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(WidePath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return L"unreadable";
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  // SE_DACL_PROTECTED means the list takes no entries from the parent folder, so "protected:"
  // shows that the file's entries are its own.
  std::wstring out = (control & SE_DACL_PROTECTED) ? L"protected:" : L"inherited:";
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    // Only allowed entries are listed; denied or other entry types are skipped, so they do not
    // change the string.
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    out += L" " + SidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
  }
  // The descriptor owns the memory that dacl points into, so it is freed only after the loop.
  LocalFree(sd);
  return out;
}

// Wine's ntdll exports wine_get_version and Windows' does not, so a non-null address means the
// test runs under Wine.
bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(LedgerWin32, FilesAreProtectedForTheUserAlone) {
  if (UnderWine()) {
    GTEST_SKIP() << "under wine: access lists are accepted but not kept (files get the Unix "
                    "mode wine chooses), so only Windows can show the private list";
  }
  testing::TempDir dir;
  const std::string path = dir.Join("ledger.db");
  // Exactly one allowed entry, the current user, on a list that takes nothing from the parent
  // folder.
  const std::wstring want = L"protected: " + CurrentUser();
  {
    Result<std::unique_ptr<Ledger>> l = Ledger::Open(path);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    ASSERT_TRUE((*l)->RecordBatch(Batch(1, 10)));
    // The database and its "-wal" and "-shm" companions are each checked while the ledger still
    // holds them open.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(AccessOf(path + suffix), want) << suffix << " while open";
    }
  }
  // The ledger was destroyed when the block ended, so this checks the lists that the files keep
  // after closing.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(AccessOf(path + suffix), want) << suffix << " after closing";
  }
}

// Row 250000 of the third batch's 300000 rows, so the process ends after most of that batch's rows
// but before the batch is complete.
constexpr size_t kStopAt = 250000;
void EndInTheMiddle(size_t row) {
  // TerminateProcess runs no destructors and no clean-up, and its exit code 9 is the one
  // EXPECT_EXIT waits for.
  if (row == kStopAt) TerminateProcess(GetCurrentProcess(), 9);
}

// The child (a death test) records two batches, then ends itself as a kill
// would, with no clean-up, in the middle of a third.
void RecordThenDie(const std::string& path) {
  Result<std::unique_ptr<Ledger>> l = Ledger::Open(path);
  // Exit codes 3 (set-up failed) and 4 (the third batch returned) both differ from 9, so either
  // one fails the test.
  if (!l || !(*l)->RecordBatch(Batch(1, 2000)) || !(*l)->RecordBatch(Batch(2, 2000))) _exit(3);
  ledger_internal::SetRowHook(EndInTheMiddle);
  IgnoreError((*l)->RecordBatch(Batch(3, 300000)), "the row hook ends the process inside it");
  _exit(4);
}

// The death test's child runs this test from its start again: the folder
// reaches it through the environment.
constexpr const char* kPathVariable = "VX_LEDGER_CRASH_TEST_PATH";

TEST(LedgerWin32, ATerminatedProcessLeavesNoPartialBatch) {
  // The "threadsafe" style runs the test binary again from this test's start in the child, which
  // is why the path travels in the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<testing::TempDir> dir;
  std::string path;
  if (const char* inherited = std::getenv(kPathVariable)) {
    path = inherited;
  } else {
    dir.emplace();
    path = dir->Join("ledger.db");
    // Both the Win32 environment, which the child inherits, and the C runtime's copy, which getenv
    // reads, get the path.
    ASSERT_TRUE(SetEnvironmentVariableA(kPathVariable, path.c_str()));
    _putenv_s(kPathVariable, path.c_str());
  }
  EXPECT_EXIT(RecordThenDie(path), ::testing::ExitedWithCode(9), "");
  // Cleared after the child ends, so that a later run of this test in the same process makes its
  // own folder.
  SetEnvironmentVariableA(kPathVariable, nullptr);
  _putenv_s(kPathVariable, "");

  Result<std::unique_ptr<Ledger>> l = Ledger::Open(path);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_TRUE((*l)->Check().has_value());
  Result<int64_t> count = (*l)->Count();
  ASSERT_TRUE(count.has_value());
  // Two whole batches of 2000 rows; none of the third batch's rows may remain.
  EXPECT_EQ(*count, 4000);
  Result<std::optional<LedgerHit>> hit =
      (*l)->Lookup({Row(3, 0).key}, "https://api.exemplo.com.br", "contabil@escritorio.com.br");
  ASSERT_TRUE(hit.has_value());
  EXPECT_FALSE(hit->has_value());
  // After the crash the whole third batch can still be recorded, and the ledger still passes
  // Check.
  ASSERT_TRUE((*l)->RecordBatch(Batch(3, 300000)));
  EXPECT_TRUE((*l)->Check().has_value());
}

}  // namespace
}  // namespace vx
