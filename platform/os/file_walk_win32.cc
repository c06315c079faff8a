// The Windows half of the walk: FindFirstFileExW/FindNextFileW, names
// converted to UTF-8 and sorted by those bytes. No folder stays open while
// entries are visited, so every visit gets kNoFolder and its whole path.
#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/file_walk.h"
#include "platform/os/text_win32.h"

namespace vx {

namespace {

// A reparse point that stands for another file or folder (a symbolic link,
// a junction): IsReparseTagNameSurrogate. Other reparse points (cloud
// placeholders, deduplicated files) are the files and folders they seem.
bool IsLink(DWORD attrs, DWORD tag) {
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

// What a link leads to: kLinkToRegular when it reaches a regular file.
EntryKind LinkTargetKind(const std::string& path) {
  const std::wstring wide = WidePath(path);
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return EntryKind::kOther;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) && GetFileType(h) == FILE_TYPE_DISK;
  CloseHandle(h);
  if (!ok || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return EntryKind::kOther;
  return EntryKind::kLinkToRegular;
}

class Walker {
 public:
  Walker(const WalkVisit& visit, const WalkLeave& leave, std::string root)
      : visit_(visit), leave_(leave), path_(std::move(root)) {}

  // Lists the folder at path_, then visits its entries in order, descending
  // into sub-folders. path_ is unchanged on return.
  void WalkFolder() {
    std::vector<Entry> entries;
    std::string names;
    if (DWORD err = List(entries, names); err != ERROR_SUCCESS) {
      Report(path_, EntryKind::kDirectory, err);
    }
    auto nameOf = [&names](const Entry& e) {
      return std::string_view(names.data() + e.nameOffset, e.nameLength);
    };
    std::sort(entries.begin(), entries.end(),
              [&](const Entry& a, const Entry& b) { return nameOf(a) < nameOf(b); });

    const size_t base = path_.size();
    const bool addSep = path_.empty() || (path_.back() != '\\' && path_.back() != '/');
    for (const Entry& e : entries) {
      path_.resize(base);
      if (addSep) path_.push_back(kPathSeparator);
      path_.append(nameOf(e));
      EntryKind kind = e.kind;
      if (kind == EntryKind::kLinkToRegular) kind = LinkTargetKind(path_);
      visit_(path_, WalkEntry{kind, kNoFolder, path_.c_str()}, nullptr);
      if (kind != EntryKind::kDirectory) continue;
      // The same points as the POSIX walk, which closes the folder here.
      Leave();
      WalkFolder();
    }
    Leave();
    path_.resize(base);
  }

 private:
  struct Entry {
    uint32_t nameOffset;
    uint32_t nameLength;
    EntryKind kind;  // kLinkToRegular: a link to a file, its target not yet looked at
  };

  void Leave() {
    if (leave_) leave_();
  }

  void Report(const std::string& path, EntryKind kind, DWORD code) {
    Error err = SystemError(code);
    visit_(path, WalkEntry{kind, kNoFolder, path.c_str()}, &err);
  }

  // Reads every entry of the folder at path_. Returns the error that
  // stopped the listing, or ERROR_SUCCESS; entries read before a failure
  // are kept.
  DWORD List(std::vector<Entry>& entries, std::string& names) {
    std::wstring pattern = WidePath(path_);
    if (pattern.back() != L'\\') pattern.push_back(L'\\');
    pattern.push_back(L'*');
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      // The root of a drive has no "." and "..": an empty one lists nothing.
      return err == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : err;
    }
    DWORD result = ERROR_SUCCESS;
    do {
      const wchar_t* name = data.cFileName;
      if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
      Entry e{static_cast<uint32_t>(names.size()), 0, EntryKind::kRegular};
      if (IsLink(data.dwFileAttributes, data.dwReserved0)) {
        // Links to folders are never descended into.
        e.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::kOther
                                                                    : EntryKind::kLinkToRegular;
      } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        e.kind = EntryKind::kDirectory;
      }
      names.append(Narrow(name));
      e.nameLength = static_cast<uint32_t>(names.size() - e.nameOffset);
      entries.push_back(e);
    } while (FindNextFileW(find, &data));
    if (const DWORD err = GetLastError(); err != ERROR_NO_MORE_FILES) result = err;
    FindClose(find);
    return result;
  }

  const WalkVisit& visit_;
  const WalkLeave& leave_;
  std::string path_;
};

}  // namespace

Status CheckFolder(const std::string& path) {
  if (path.empty()) return Fail(SystemError(ERROR_PATH_NOT_FOUND));
  const std::wstring wide = WidePath(path);
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(LastSystemError());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return Fail(Error::New("not a folder", ErrorKind::kNotFolder));
  }
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW((wide + (wide.back() == L'\\' ? L"*" : L"\\*")).c_str(),
                                 FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return Fail(SystemError(err));  // else: an empty drive root
  } else {
    FindClose(find);
  }
  return {};
}

void WalkTree(const std::string& root, const WalkVisit& visit, const WalkLeave& leave) {
  const std::wstring wide = WidePath(root);
  WIN32_FILE_ATTRIBUTE_DATA attrs;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &attrs)) {
    Error err = LastSystemError();
    visit(root, WalkEntry{EntryKind::kOther, kNoFolder, root.c_str()}, &err);
    return;
  }
  EntryKind kind = (attrs.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::kDirectory
                                                                       : EntryKind::kRegular;
  if (attrs.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A root reached through a link or junction is followed.
    HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) {
      kind = EntryKind::kOther;  // dangling: visited as such
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      kind = EntryKind::kDirectory;
    } else {
      kind = EntryKind::kLinkToRegular;
    }
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  visit(root, WalkEntry{kind, kNoFolder, root.c_str()}, nullptr);
  if (kind != EntryKind::kDirectory) return;
  Walker(visit, leave, root).WalkFolder();
}

}  // namespace vx
