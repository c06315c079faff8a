#include "state/state_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace vx {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"", "."}, Case{"/", "/"}, Case{"//", "/"}, Case{"a//b///c/", "a/b/c"},
           Case{"/a/./b/.", "/a/b"}, Case{"/a/b/../c", "/a/c"}, Case{"/../x", "/x"},
           Case{"a/../..", ".."}, Case{"../a/../b", "../b"}, Case{"./", "."},
           Case{"a\\b/c", "a\\b/c"},  // a backslash is a plain character here
       }) {
    EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  }
}

class DefaultStatePathTest : public testing::Test {
 protected:
  static constexpr const char* kVars[] = {"APPDATA", "XDG_STATE_HOME", "HOME", "TMPDIR"};

  void SetUp() override {
    for (const char* v : kVars) {
      const char* value = getenv(v);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kVars); ++i) Set(kVars[i], saved_[i]);
  }
  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(DefaultStatePathTest, Table) {
  using V = std::optional<std::string>;
  const V unset;
  struct Case {
    V appdata, xdg, home, tmpdir;
    const char* want;
  };
  const Case cases[] = {
      {"/data/app", "/x/state", "/home/ana", "/var/t", "/data/app/Vortanexa/upload-state.json"},
      {"/data//app/./roaming/../", unset, unset, unset, "/data/app/Vortanexa/upload-state.json"},
      {"", "/x/state", "/home/ana", unset, "/x/state/Vortanexa/upload-state.json"},
      {unset, "/x/state/", "/home/ana", unset, "/x/state/Vortanexa/upload-state.json"},
      {unset, "relative/state", "/home/ana", unset,
       "/home/ana/.local/state/Vortanexa/upload-state.json"},
      {unset, "", "/home/ana/", unset, "/home/ana/.local/state/Vortanexa/upload-state.json"},
      {"", "", "", "/var/t", "/var/t/Vortanexa/upload-state.json"},
      {unset, unset, unset, unset, "/tmp/Vortanexa/upload-state.json"},
      {"", unset, unset, "", "/tmp/Vortanexa/upload-state.json"},
  };
  for (const Case& c : cases) {
    Set("APPDATA", c.appdata);
    Set("XDG_STATE_HOME", c.xdg);
    Set("HOME", c.home);
    Set("TMPDIR", c.tmpdir);
    EXPECT_EQ(DefaultStatePath(), c.want)
        << "APPDATA=" << c.appdata.value_or("(unset)")
        << " XDG_STATE_HOME=" << c.xdg.value_or("(unset)") << " HOME=" << c.home.value_or("(unset)")
        << " TMPDIR=" << c.tmpdir.value_or("(unset)");
  }
}

}  // namespace
}  // namespace vx
