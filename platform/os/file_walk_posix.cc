#include "platform/os/file_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/os/long_path_posix.h"

namespace vx {

namespace {

// The kind of a link's target, looked up relative to the open folder `dirfd`.
EntryKind LinkKind(int dirfd, const char* name) {
  struct stat st;
  if (fstatat(dirfd, name, &st, 0) == 0 && S_ISREG(st.st_mode)) return EntryKind::kLinkToRegular;
  return EntryKind::kOther;
}

EntryKind KindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISREG(mode)) return EntryKind::kRegular;
  return EntryKind::kOther;
}

class Walker {
 public:
  Walker(const WalkVisit& visit, const WalkLeave& leave, std::string root)
      : visit_(visit), leave_(leave), path_(std::move(root)) {}

  // Lists the folder at path_, open as `fd` (owned: closed here), then
  // visits its entries in order, descending into sub-folders. path_ is
  // unchanged on return. `isRoot`: the folder is the root, which may be
  // reached through a link. With `parent`, the folder's parent ("..") is
  // opened just before the folder is closed and handed back there (-1 when
  // it cannot be), so that the caller finds its folder again however long
  // its path is.
  void WalkFolder(int fd, bool isRoot, int* parent = nullptr) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      int err = errno;
      if (parent != nullptr) *parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      Report(path_, EntryKind::kDirectory, AT_FDCWD, path_.c_str(), err);
      return;
    }
    std::vector<Entry> entries;
    std::string names;
    int listErr = List(dir, entries, names);
    if (listErr != 0) Report(path_, EntryKind::kDirectory, AT_FDCWD, path_.c_str(), listErr);

    auto nameOf = [&names](const Entry& e) {
      return std::string_view(names.data() + e.nameOffset, e.nameLength);
    };
    std::sort(entries.begin(), entries.end(),
              [&](const Entry& a, const Entry& b) { return nameOf(a) < nameOf(b); });

    const size_t base = path_.size();
    const bool addSlash = path_.empty() || path_.back() != '/';
    int dfd = dirfd(dir);
    for (const Entry& e : entries) {
      path_.resize(base);
      if (addSlash) path_.push_back('/');
      path_.append(nameOf(e));
      // Relative to the open folder, or the whole path when it is not open.
      const char* name = dir != nullptr ? names.data() + e.nameOffset : path_.c_str();
      if (e.error != 0) {
        Report(path_, EntryKind::kOther, dfd, name, e.error);
        continue;
      }
      visit_(path_, WalkEntry{e.kind, dfd, name}, nullptr);
      if (e.kind != EntryKind::kDirectory) continue;

      // `name` is the whole path when the folder is not open: of any length.
      int child = OpenAtAnyLength(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        Report(path_, EntryKind::kDirectory, dfd, name, errno);
        continue;
      }
      // Hold one folder open at a time: close this one while the
      // sub-folder is walked, then open it again: through the sub-folder's
      // "..", when that is still this folder (the same device and inode),
      // else by its path.
      struct stat here;
      const bool known = fstat(dfd, &here) == 0;
      Leave();
      if (dir != nullptr) closedir(dir);
      int again = -1;
      WalkFolder(child, false, &again);
      path_.resize(base);
      dir = nullptr;
      dfd = AT_FDCWD;
      struct stat back;
      if (again >= 0 && (!known || fstat(again, &back) != 0 || back.st_dev != here.st_dev ||
                         back.st_ino != here.st_ino)) {
        close(again);
        again = -1;
      }
      if (again < 0) {
        again = OpenAtAnyLength(AT_FDCWD, path_.c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isRoot ? 0 : O_NOFOLLOW));
      }
      if (again >= 0) {
        dir = fdopendir(again);
        if (dir == nullptr) {
          close(again);
        } else {
          dfd = dirfd(dir);
        }
      }
    }
    Leave();
    if (parent != nullptr && dir != nullptr) {
      *parent = openat(dirfd(dir), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (dir != nullptr) closedir(dir);
    path_.resize(base);
  }

 private:
  struct Entry {
    uint32_t nameOffset;  // of the NUL-terminated name in the names buffer
    uint32_t nameLength;
    EntryKind kind;
    int error;  // errno of a failed look-up, or 0
  };

  void Leave() {
    if (leave_) leave_();
  }

  void Report(const std::string& path, EntryKind kind, int dfd, const char* name, int errnum) {
    Error err = Error::FromErrno(errnum);
    visit_(path, WalkEntry{kind, dfd, name}, &err);
  }

  // Reads every entry of `dir` (its kind from d_type, or from a look-up
  // relative to the folder when d_type does not suffice). Returns the errno
  // that stopped the listing, or 0; entries read before a failure are kept.
  static int List(DIR* dir, std::vector<Entry>& entries, std::string& names) {
    const int fd = dirfd(dir);
    for (;;) {
      errno = 0;
      const dirent* de = readdir(dir);
      if (de == nullptr) return errno;
      const char* name = de->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      Entry e{static_cast<uint32_t>(names.size()), 0, EntryKind::kOther, 0};
      switch (de->d_type) {
        case DT_DIR:
          e.kind = EntryKind::kDirectory;
          break;
        case DT_REG:
          e.kind = EntryKind::kRegular;
          break;
        case DT_LNK:
          e.kind = LinkKind(fd, name);
          break;
        case DT_UNKNOWN: {
          struct stat st;
          if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            e.error = errno;
          } else if (S_ISLNK(st.st_mode)) {
            e.kind = LinkKind(fd, name);
          } else {
            e.kind = KindOfMode(st.st_mode);
          }
          break;
        }
        default:
          e.kind = EntryKind::kOther;
          break;
      }
      names.append(name);
      e.nameLength = static_cast<uint32_t>(names.size() - e.nameOffset);
      names.push_back('\0');
      entries.push_back(e);
    }
  }

  const WalkVisit& visit_;
  const WalkLeave& leave_;
  std::string path_;
};

}  // namespace

Status CheckFolder(const std::string& path) {
  struct stat st;
  if (path.empty()) return Fail(Error::FromErrno(ENOENT));
  if (stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::New("not a folder", ErrorKind::kNotFolder));
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return Fail(Error::FromErrno(errno));
  errno = 0;
  int err = readdir(dir) == nullptr ? errno : 0;
  closedir(dir);
  if (err != 0) return Fail(Error::FromErrno(err));
  return {};
}

void WalkTree(const std::string& root, const WalkVisit& visit, const WalkLeave& leave) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) {
    Error err = Error::FromErrno(errno);
    visit(root, WalkEntry{EntryKind::kOther, AT_FDCWD, root.c_str()}, &err);
    return;
  }
  EntryKind kind = KindOfMode(st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    kind = EntryKind::kOther;  // dangling: visited as such
    if (stat(root.c_str(), &st) == 0) {
      kind = KindOfMode(st.st_mode);
      if (kind == EntryKind::kRegular) kind = EntryKind::kLinkToRegular;
    }
  }
  visit(root, WalkEntry{kind, AT_FDCWD, root.c_str()}, nullptr);
  if (kind != EntryKind::kDirectory) return;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    Error err = Error::FromErrno(errno);
    visit(root, WalkEntry{EntryKind::kDirectory, AT_FDCWD, root.c_str()}, &err);
    return;
  }
  Walker(visit, leave, root).WalkFolder(fd, true);
}

}  // namespace vx
