#include "platform/file_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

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
  Walker(const WalkVisit& visit, std::string root) : visit_(visit), path_(std::move(root)) {}

  // Lists the folder at path_, then visits its entries in order, descending
  // into sub-folders. path_ is unchanged on return. `followLink` lets the
  // open follow a link (only the root may be one).
  void WalkFolder(bool followLink) {
    std::vector<Entry> entries;
    std::string names;
    int listErr = List(followLink, entries, names);
    if (listErr != 0) Report(path_, EntryKind::kDirectory, listErr);

    auto nameOf = [&names](const Entry& e) {
      return std::string_view(names.data() + e.nameOffset, e.nameLength);
    };
    std::sort(entries.begin(), entries.end(),
              [&](const Entry& a, const Entry& b) { return nameOf(a) < nameOf(b); });

    const size_t base = path_.size();
    const bool addSlash = path_.empty() || path_.back() != '/';
    for (const Entry& e : entries) {
      path_.resize(base);
      if (addSlash) path_.push_back('/');
      path_.append(nameOf(e));
      if (e.error != 0) {
        Report(path_, EntryKind::kOther, e.error);
        continue;
      }
      visit_(path_, e.kind, nullptr);
      if (e.kind == EntryKind::kDirectory) WalkFolder(false);
    }
    path_.resize(base);
  }

 private:
  struct Entry {
    uint32_t nameOffset;
    uint32_t nameLength;
    EntryKind kind;
    int error;  // errno of a failed look-up, or 0
  };

  void Report(const std::string& path, EntryKind kind, int errnum) {
    Error err = Error::FromErrno(errnum);
    visit_(path, kind, &err);
  }

  // Reads every entry of the folder at path_ (its kind from d_type, or from
  // a look-up relative to the folder when d_type does not suffice). Returns
  // the errno that stopped the listing, or 0; entries read before a failure
  // are kept.
  int List(bool followLink, std::vector<Entry>& entries, std::string& names) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    int fd = open(path_.c_str(), flags);
    if (fd < 0) return errno;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      int err = errno;
      close(fd);
      return err;
    }
    int listErr = 0;
    for (;;) {
      errno = 0;
      const dirent* de = readdir(dir);
      if (de == nullptr) {
        listErr = errno;
        break;
      }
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
      entries.push_back(e);
    }
    closedir(dir);
    return listErr;
  }

  const WalkVisit& visit_;
  std::string path_;
};

}  // namespace

void WalkTree(const std::string& root, const WalkVisit& visit) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) {
    Error err = Error::FromErrno(errno);
    visit(root, EntryKind::kOther, &err);
    return;
  }
  EntryKind kind = KindOfMode(st.st_mode);
  const bool link = S_ISLNK(st.st_mode);
  if (link) {
    kind = EntryKind::kOther;  // dangling: visited as such
    if (stat(root.c_str(), &st) == 0) {
      kind = KindOfMode(st.st_mode);
      if (kind == EntryKind::kRegular) kind = EntryKind::kLinkToRegular;
    }
  }
  visit(root, kind, nullptr);
  if (kind == EntryKind::kDirectory) Walker(visit, root).WalkFolder(link);
}

}  // namespace vx
