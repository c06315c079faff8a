// The Windows half of the test fixtures: a folder under the temporary
// folder, removed with FindFirstFileW/DeleteFileW/RemoveDirectoryW in the
// extended-length form, so trees deeper than 260 characters go too.
#include <cstdio>
#include <cstdlib>

#include "platform/os/env.h"
#include "platform/os/file.h"
#include "platform/os/random.h"
#include "platform/os/text_win32.h"
#include "tests/testlib/temp_tree.h"

namespace vx::testing {

namespace {

void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = path + L"\\" + name;
      const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      const bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (folder && !link) {
        RemoveTree(child);
      } else if (folder) {
        RemoveDirectoryW(child.c_str());  // a junction goes, its target stays
      } else {
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  RemoveDirectoryW(path.c_str());
}

}  // namespace

TempDir::TempDir() {
  Result<std::string> name = RandomHex(12);
  if (!name) abort();
  path_ = TempFolder() + "\\vx-test-" + *name;
  MakeDirs(path_);
}

TempDir::~TempDir() { RemoveTree(WidePath(path_)); }

std::optional<std::string> RunUnprivileged(const std::function<std::string()>&, std::string* why) {
  *why = "Windows has no user to switch to in a test";
  return std::nullopt;
}

}  // namespace vx::testing
