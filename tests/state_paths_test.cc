#include "state/state_paths.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/os/env.h"
#include "platform/os/file.h"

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

TEST(CleanWindowsPathTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"C:\\Users\\ana\\AppData\\Roaming\\", "C:\\Users\\ana\\AppData\\Roaming"},
           Case{"C:/Users//ana/./x/../AppData", "C:\\Users\\ana\\AppData"},
           Case{"C:\\..\\..\\a", "C:\\a"},
           Case{"C:\\", "C:\\"},
           Case{"\\\\srv\\perfis\\ana\\..\\..\\..\\x", "\\\\srv\\perfis\\x"},
           Case{"//srv/perfis//ana/", "\\\\srv\\perfis\\ana"},
           Case{"\\Temp\\\\x\\", "\\Temp\\x"},
           Case{"a\\..\\..\\b", "..\\b"},
           Case{"", "."},
       }) {
    EXPECT_EQ(CleanWindowsPath(c.in), c.out) << c.in;
  }
}

using Env = std::map<std::string, std::string>;

EnvLookup LookupIn(const Env& env) {
  return [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(WindowsStatePathTest, AppDataElseTheTemporaryFolder) {
  struct Case {
    Env env;
    const char* temp;
    const char* want;
  };
  const Case cases[] = {
      {{{"APPDATA", "C:\\Users\\Jos\xc3\xa9\\AppData\\Roaming"}},
       "C:\\Temp",
       "C:\\Users\\Jos\xc3\xa9\\AppData\\Roaming\\Vortanexa\\upload-state.json"},
      {{{"APPDATA", "C:/Users/ana/AppData/Roaming/"}},
       "C:\\Temp",
       "C:\\Users\\ana\\AppData\\Roaming\\Vortanexa\\upload-state.json"},
      {{{"APPDATA", "\\\\srv\\perfis\\ana\\Roaming"}},
       "C:\\Temp",
       "\\\\srv\\perfis\\ana\\Roaming\\Vortanexa\\upload-state.json"},
      // Empty counts as unset; the Linux variables play no part.
      {{{"APPDATA", ""}, {"HOME", "/home/ana"}, {"XDG_STATE_HOME", "/x"}},
       "C:\\Users\\ana\\AppData\\Local\\Temp",
       "C:\\Users\\ana\\AppData\\Local\\Temp\\Vortanexa\\upload-state.json"},
      {{}, "C:\\Windows\\Temp", "C:\\Windows\\Temp\\Vortanexa\\upload-state.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowsStatePath(LookupIn(c.env), c.temp), c.want) << c.want;
  }
}

TEST(PosixStatePathTest, Table) {
  struct Case {
    Env env;
    const char* want;
  };
  const Case cases[] = {
      {{{"APPDATA", "/data/app"},
        {"XDG_STATE_HOME", "/x/state"},
        {"HOME", "/home/ana"},
        {"TMPDIR", "/var/t"}},
       "/data/app/Vortanexa/upload-state.json"},
      {{{"APPDATA", "/data//app/./roaming/../"}}, "/data/app/Vortanexa/upload-state.json"},
      {{{"APPDATA", ""}, {"XDG_STATE_HOME", "/x/state"}, {"HOME", "/home/ana"}},
       "/x/state/Vortanexa/upload-state.json"},
      {{{"XDG_STATE_HOME", "/x/state/"}, {"HOME", "/home/ana"}},
       "/x/state/Vortanexa/upload-state.json"},
      {{{"XDG_STATE_HOME", "relative/state"}, {"HOME", "/home/ana"}},
       "/home/ana/.local/state/Vortanexa/upload-state.json"},
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/home/ana/"}},
       "/home/ana/.local/state/Vortanexa/upload-state.json"},
      {{{"APPDATA", ""}, {"XDG_STATE_HOME", ""}, {"HOME", ""}, {"TMPDIR", "/var/t"}},
       "/var/t/Vortanexa/upload-state.json"},
      {{}, "/tmp/Vortanexa/upload-state.json"},
      {{{"APPDATA", ""}, {"TMPDIR", ""}}, "/tmp/Vortanexa/upload-state.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(PosixStatePath(LookupIn(c.env)), c.want) << c.want;
}

// DefaultStatePath applies this system's rule to the process environment.
TEST(DefaultStatePathTest, ReadsThisProcessEnvironment) {
  std::optional<std::string> saved = GetEnv("APPDATA");
  const bool windows = kPathSeparator == '\\';
  const std::string appdata =
      windows ? "C:\\Users\\Jo\xc3\xa3o\\AppData\\Roaming" : "/home/jo\xc3\xa3o/app";
  SetEnv("APPDATA", appdata);
  const std::string withAppData = DefaultStatePath();
  SetEnv("APPDATA", "");
  const std::string withoutAppData = DefaultStatePath();
  if (saved) {
    SetEnv("APPDATA", *saved);
  } else {
    UnsetEnv("APPDATA");
  }
  if (windows) {
    EXPECT_EQ(withAppData, appdata + "\\Vortanexa\\upload-state.json");
    EXPECT_EQ(withoutAppData, TempFolder() + "\\Vortanexa\\upload-state.json");
  } else {
    EXPECT_EQ(withAppData, appdata + "/Vortanexa/upload-state.json");
    EXPECT_EQ(withoutAppData, PosixStatePath(GetEnv));
  }
}

}  // namespace
}  // namespace vx
