// share_rig: a slow network share for the benchmarks. A FUSE file system
// that passes through, read-only, to a folder and sleeps a set time in every
// call it serves (lookup/getattr, access, open, read, flush, release,
// opendir, readdir, releasedir, statfs), as each of those costs a round trip
// to an office's file server.
//
//   share_rig [--delay-us N] [--threads N] [--attr-timeout S] [--stats FILE]
//             SOURCE MOUNTPOINT
//
//   --delay-us N      sleep N microseconds in every call (default 1000)
//   --threads N       calls served at once at most (default 64): the loop's
//                     max_threads, so also the kernel's queue of requests
//   --attr-timeout S  seconds the kernel keeps attributes and names
//                     (attr_timeout, entry_timeout, negative_timeout;
//                     default 1, libfuse's own)
//   --stats FILE      on unmount, write the calls served by kind as JSON:
//                     {"getattr": N, ..., "calls": N, "short": N}, where
//                     "short" counts calls whose sleep ended before the delay
//                     (always 0 unless the clock misbehaves)
//
// Runs in the foreground with a loop of its own (fuse_new, fuse_mount,
// fuse_loop_mt with max_threads), since fuse_main serves at most 10 calls at
// once whatever -o max_threads says. Prints "mounted" on standard output
// once the mount is up; `fusermount3 -u MOUNTPOINT` (or SIGINT/SIGTERM) ends
// it. Directory listings carry each entry's attributes (readdirplus), as an
// SMB listing does. libfuse 3.14 does not let the kernel look up names of one
// folder in parallel, so lookups within one folder go one at a time (an SMB
// client has no such lock). The page cache is dropped at each open (no
// kernel_cache), so a second open and read of a file crosses the share again.
// Bench only; not part of the product.
#define FUSE_USE_VERSION 314
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

enum Op { kGetattr, kAccess, kOpen, kRead, kFlush, kRelease, kOpendir, kReaddir, kReleasedir,
          kStatfs, kOps };
static const char* const kOpNames[kOps] = {"getattr", "access",  "open",       "read",
                                           "flush",   "release", "opendir",    "readdir",
                                           "releasedir", "statfs"};

static int g_root = -1;  // the source folder
static long g_delay_ns = 1000000;
static double g_timeout = 1.0;
static atomic_ulong g_calls[kOps];
static atomic_ulong g_short;

static long Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

// The round trip of one call.
static void Delay(enum Op op) {
  atomic_fetch_add_explicit(&g_calls[op], 1, memory_order_relaxed);
  if (g_delay_ns <= 0) return;
  const long end = Now() + g_delay_ns;
  struct timespec left = {g_delay_ns / 1000000000L, g_delay_ns % 1000000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  if (Now() < end) atomic_fetch_add_explicit(&g_short, 1, memory_order_relaxed);
}

// The path below the source folder: "." for the root.
static const char* Rel(const char* path) {
  while (*path == '/') ++path;
  return *path ? path : ".";
}

static int Getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  Delay(kGetattr);
  const int r = fi != NULL ? fstat((int)fi->fh, st)
                           : fstatat(g_root, Rel(path), st, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : -errno;
}

static int Access(const char* path, int mask) {
  Delay(kAccess);
  if (mask & W_OK) return -EROFS;
  return faccessat(g_root, Rel(path), mask, 0) == 0 ? 0 : -errno;
}

static int Open(const char* path, struct fuse_file_info* fi) {
  Delay(kOpen);
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  const int fd = openat(g_root, Rel(path), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int Read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)path;
  Delay(kRead);
  const ssize_t n = pread((int)fi->fh, buf, size, off);
  return n >= 0 ? (int)n : -errno;
}

static int Flush(const char* path, struct fuse_file_info* fi) {
  (void)path;
  (void)fi;
  Delay(kFlush);
  return 0;
}

static int Release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  Delay(kRelease);
  close((int)fi->fh);
  return 0;
}

static int Opendir(const char* path, struct fuse_file_info* fi) {
  Delay(kOpendir);
  const int fd = openat(g_root, Rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* d = fdopendir(fd);
  if (d == NULL) {
    const int e = errno;
    close(fd);
    return -e;
  }
  fi->fh = (uint64_t)(uintptr_t)d;
  return 0;
}

// One call lists the whole folder (libfuse splits it into the kernel's
// pages itself), with each entry's attributes.
static int Readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off,
                   struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)path;
  (void)off;
  Delay(kReaddir);
  DIR* d = (DIR*)(uintptr_t)fi->fh;
  rewinddir(d);
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == NULL) return errno != 0 ? -errno : 0;
    struct stat st;
    memset(&st, 0, sizeof st);
    enum fuse_fill_dir_flags fillFlags = 0;
    if ((flags & FUSE_READDIR_PLUS) &&
        fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      fillFlags = FUSE_FILL_DIR_PLUS;
    } else {
      st.st_ino = e->d_ino;
      st.st_mode = (mode_t)DTTOIF(e->d_type);
    }
    if (fill(buf, e->d_name, &st, 0, fillFlags) != 0) return 0;
  }
}

static int Releasedir(const char* path, struct fuse_file_info* fi) {
  (void)path;
  Delay(kReleasedir);
  closedir((DIR*)(uintptr_t)fi->fh);
  return 0;
}

static int Statfs(const char* path, struct statvfs* st) {
  (void)path;
  Delay(kStatfs);
  return fstatvfs(g_root, st) == 0 ? 0 : -errno;
}

static void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  cfg->attr_timeout = g_timeout;
  cfg->entry_timeout = g_timeout;
  cfg->negative_timeout = g_timeout;
  cfg->use_ino = 1;
  return NULL;
}

static int WriteStats(const char* file) {
  FILE* f = fopen(file, "w");
  if (f == NULL) return -1;
  unsigned long total = 0;
  fputc('{', f);
  for (int i = 0; i < kOps; ++i) {
    const unsigned long n = atomic_load(&g_calls[i]);
    total += n;
    fprintf(f, "\"%s\": %lu, ", kOpNames[i], n);
  }
  fprintf(f, "\"calls\": %lu, \"short\": %lu}\n", total, atomic_load(&g_short));
  return fclose(f);
}

static int Usage(void) {
  fprintf(stderr,
          "usage: share_rig [--delay-us N] [--threads N] [--attr-timeout S] [--stats FILE] "
          "SOURCE MOUNTPOINT\n");
  return 64;
}

int main(int argc, char** argv) {
  long threads = 64;
  const char* stats = NULL;
  int i = 1;
  for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    char* end = NULL;
    if (strcmp(argv[i], "--delay-us") == 0) {
      g_delay_ns = strtol(argv[i + 1], &end, 10) * 1000L;
    } else if (strcmp(argv[i], "--threads") == 0) {
      threads = strtol(argv[i + 1], &end, 10);
    } else if (strcmp(argv[i], "--attr-timeout") == 0) {
      g_timeout = strtod(argv[i + 1], &end);
    } else if (strcmp(argv[i], "--stats") == 0) {
      stats = argv[i + 1];
      end = argv[i + 1] + strlen(argv[i + 1]);
    } else {
      return Usage();
    }
    if (end == argv[i + 1] || *end != '\0' || g_delay_ns < 0 || threads < 1 || g_timeout < 0)
      return Usage();
  }
  if (argc - i != 2) return Usage();
  const char* source = argv[i];
  const char* mountpoint = argv[i + 1];
  g_root = open(source, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_root < 0) {
    fprintf(stderr, "share_rig: %s: %s\n", source, strerror(errno));
    return 1;
  }

  static const struct fuse_operations ops = {
      .getattr = Getattr,
      .access = Access,
      .open = Open,
      .read = Read,
      .flush = Flush,
      .release = Release,
      .opendir = Opendir,
      .readdir = Readdir,
      .releasedir = Releasedir,
      .statfs = Statfs,
      .init = Init,
  };
  char* fuseArgv[] = {argv[0], "-o", "ro,fsname=vxshare,subtype=share_rig", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
  struct fuse* fuse = fuse_new(&args, &ops, sizeof ops, NULL);
  if (fuse == NULL) return 1;
  int rc = 1;
  if (fuse_mount(fuse, mountpoint) == 0) {
    struct fuse_session* se = fuse_get_session(fuse);
    if (fuse_set_signal_handlers(se) == 0) {
      printf("mounted\n");
      fflush(stdout);
      struct fuse_loop_config* cfg = fuse_loop_cfg_create();
      fuse_loop_cfg_set_max_threads(cfg, (unsigned)threads);
      fuse_loop_cfg_set_idle_threads(cfg, (unsigned)threads);
      rc = fuse_loop_mt(fuse, cfg) == 0 ? 0 : 1;
      fuse_loop_cfg_destroy(cfg);
      fuse_remove_signal_handlers(se);
    }
    fuse_unmount(fuse);
  }
  fuse_destroy(fuse);
  fuse_opt_free_args(&args);
  if (stats != NULL && WriteStats(stats) != 0) {
    fprintf(stderr, "share_rig: cannot write %s\n", stats);
    rc = 1;
  }
  return rc;
}
