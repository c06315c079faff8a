/*
 * Checks the platform-independent half of the WebView2 loader with plain values, so no registry or
 * file is touched. It covers numeric comparison of dotted versions, taking a version from a
 * registered folder, building client and user-data paths, mapping a runtime source to a runtime
 * type number, and choosing among found candidates. ChooseRuntime depends on CompareVersions both
 * to pick the newest registration and to test the minimum. For that reason the comparison cases
 * include malformed strings, which must give no ordering at all.
 */
#include "platform/shell/webview_loader.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(CompareVersions, OrdersNumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    // An empty want means the pair cannot be ordered because one side fails to parse: an empty
    // part, a trailing dot, a space, a sign or too many digits.
    std::optional<int> want;
  };
  const Case cases[] = {
      {"120.0.2210.91", "92.0.902.49", 1},  // 120 > 92, though "1" < "9" as text
      {"92.0.902.49", "92.0.902.49", 0},
      {"92.0.902.48", "92.0.902.49", -1},
      {"92.0.1000.0", "92.0.902.49", 1},
      {"92", "92.0.0.0", 0},  // missing parts count as 0
      {"92.0.902.49.1", "92.0.902.49", 1},
      {"", "1.0", std::nullopt},
      {"1..0", "1.0", std::nullopt},
      {"1.0.", "1.0", std::nullopt},
      {"1.0 beta", "1.0", std::nullopt},
      {"-1.0", "1.0", std::nullopt},
      {"1.0", "1234567890.0", std::nullopt},  // more digits than a part may have
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Only ordered results are negated; an unparseable pair has no sign to flip, so the swapped
    // call is not checked.
    if (c.want) {
      EXPECT_EQ(CompareVersions(c.b, c.a), -*c.want) << c.b << " vs " << c.a;
    }
  }
}

TEST(VersionOfRegisteredFolder, IsTheLastComponentWhenItIsAVersion) {
  struct Case {
    const char* folder;
    const char* want;
  };
  // Trailing separators are dropped before the last component is taken, whether they are
  // backslashes, slashes or doubled. A last component with extra text, or a version only higher up
  // the path, gives an empty result.
  const Case cases[] = {
      {"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91",
       "120.0.2210.91"},
      {"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91\\",
       "120.0.2210.91"},
      {"C:/runtimes/121.0.2277.83//", "121.0.2277.83"},
      {"120.0.2210.91", "120.0.2210.91"},
      {"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application", ""},
      {"C:\\runtimes\\120.0.2210.91 (old)", ""},
      {"C:\\120.0.2210.91\\Application", ""},  // a version higher up is not the runtime's
      {"", ""},
      {"\\\\", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionOfRegisteredFolder(c.folder), c.want) << c.folder;
  }
}

// A backslash is added only when the left part does not already end in a separator, and a forward
// slash counts as one, as the D:/fixed/ case shows. An empty left part leaves the right part
// unchanged.
TEST(RuntimePaths, AreBuiltWithOneBackslashBetweenParts) {
  EXPECT_EQ(RuntimeClientPath("C:\\rt\\120.0.2210.91", "x64"),
            "C:\\rt\\120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
  EXPECT_EQ(RuntimeClientPath("C:\\rt\\", "arm64"),
            "C:\\rt\\EBWebView\\arm64\\EmbeddedBrowserWebView.dll");
  EXPECT_EQ(RuntimeClientPath("D:/fixed/", "x86"),
            "D:/fixed/EBWebView\\x86\\EmbeddedBrowserWebView.dll");
  EXPECT_EQ(WebViewUserDataFolder("C:\\Users\\ana\\AppData\\Local"),
            "C:\\Users\\ana\\AppData\\Local\\Vortanexa\\WebView2");
  EXPECT_EQ(WebViewUserDataFolder("C:\\Users\\ana\\AppData\\Local\\"),
            "C:\\Users\\ana\\AppData\\Local\\Vortanexa\\WebView2");
  EXPECT_EQ(JoinWindowsPath("", "a.dll"), "a.dll");
}

// Folders named by the variable or found beside the program give type 1, and registrations give 0.
// The Windows test expects the same numbers to reach the client as runtime_type.
TEST(RuntimeTypeOf, FixedVersionFoldersAreOneInstalledRuntimesZero) {
  EXPECT_EQ(RuntimeTypeOf(RuntimeSource::kVariable), 1);
  EXPECT_EQ(RuntimeTypeOf(RuntimeSource::kBesideProgram), 1);
  EXPECT_EQ(RuntimeTypeOf(RuntimeSource::kMachine), 0);
  EXPECT_EQ(RuntimeTypeOf(RuntimeSource::kUser), 0);
}

using S = RuntimeSource;

// Fields go in the order source, folder, version, hasClient; hasClient defaults to true, so most
// cases describe a client that exists.
RuntimeCandidate Found(S source, const char* folder, const char* version, bool client = true) {
  return {source, folder, version, client};
}

TEST(ChooseRuntime, PrefersTheVariableThenBesideTheProgramThenTheNewestRegistration) {
  struct Case {
    const char* name;
    std::vector<RuntimeCandidate> candidates;
    const char* wantFolder;  // nullptr: none usable
    const char* wantTooOld;
  };
  const Case cases[] = {
      {"nothing found", {}, nullptr, ""},
      {"one per machine", {Found(S::kMachine, "M", "120.0.2210.91")}, "M", ""},
      {"the user's is newer",
       {Found(S::kMachine, "M", "119.0.2151.97"), Found(S::kUser, "U", "120.0.2210.91")}, "U",
       ""},
      {"the machine's is newer",
       {Found(S::kMachine, "M", "120.0.2210.91"), Found(S::kUser, "U", "119.0.2151.97")}, "M",
       ""},
      {"numbers, not text: 100 is newer than 99",
       {Found(S::kUser, "U", "99.0.1150.55"), Found(S::kMachine, "M", "100.0.1185.36")}, "M", ""},
      {"same version: the first listed",
       {Found(S::kMachine, "M", "120.0.2210.91"), Found(S::kUser, "U", "120.0.2210.91")}, "M",
       ""},
      {"beside the program wins over a newer registration",
       {Found(S::kMachine, "M", "130.0.2849.80"), Found(S::kBesideProgram, "F", "120.0.2210.91")},
       "F", ""},
      {"the variable wins over everything",
       {Found(S::kMachine, "M", "130.0.2849.80"), Found(S::kBesideProgram, "F", "125.0.2535.92"),
        Found(S::kVariable, "V", "120.0.2210.91")},
       "V", ""},
      {"a too old folder beside the program gives way to a registration",
       {Found(S::kBesideProgram, "F", "86.0.616.0"), Found(S::kUser, "U", "120.0.2210.91")}, "U",
       ""},
      {"a variable naming a folder without a client gives way",
       {Found(S::kVariable, "V", "", false), Found(S::kMachine, "M", "120.0.2210.91")}, "M", ""},
      {"a registration whose client is gone is passed over",
       {Found(S::kMachine, "M", "130.0.2849.80", false), Found(S::kUser, "U", "120.0.2210.91")},
       "U", ""},
      {"a client of unknown version is passed over",
       {Found(S::kBesideProgram, "F", ""), Found(S::kMachine, "M", "120.0.2210.91")}, "M", ""},
      {"the minimum itself is enough",
       {Found(S::kMachine, "M", kMinWebViewRuntime.data())}, "M", ""},
      {"below the minimum: none, and the newest too old is named",
       {Found(S::kMachine, "M", "86.0.616.0"), Found(S::kUser, "U", "99.0.1150.37"),
        Found(S::kBesideProgram, "F", "92.0.902.49")},
       nullptr, "99.0.1150.37"},
      {"an old runtime whose client is gone is not named",
       {Found(S::kMachine, "M", "86.0.616.0", false)}, nullptr, ""},
      {"a newer usable one beside an old one: no too-old text",
       {Found(S::kMachine, "M", "86.0.616.0"), Found(S::kUser, "U", "120.0.2210.91")}, "U", ""},
  };
  for (const Case& c : cases) {
    RuntimeChoice choice = ChooseRuntime(c.candidates);
    if (c.wantFolder) {
      ASSERT_TRUE(choice.runtime) << c.name;
      EXPECT_EQ(choice.runtime->folder, c.wantFolder) << c.name;
    } else {
      // The streamed text is evaluated only when the expectation fails, which is when a runtime
      // was chosen, so the dereference is reached only then.
      EXPECT_FALSE(choice.runtime) << c.name << ": chose " << choice.runtime->folder;
    }
    EXPECT_EQ(choice.newestTooOld, c.wantTooOld) << c.name;
  }
}

TEST(ChooseRuntime, TheChosenCandidateIsReturnedWhole) {
  const std::vector<RuntimeCandidate> candidates = {
      Found(S::kUser, "C:\\Users\\ana\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\"
                      "120.0.2210.91",
            "120.0.2210.91")};
  RuntimeChoice choice = ChooseRuntime(candidates, "100.0");
  ASSERT_TRUE(choice.runtime);
  EXPECT_EQ(choice.runtime->source, S::kUser);
  EXPECT_EQ(choice.runtime->folder, candidates[0].folder);
  EXPECT_EQ(choice.runtime->version, "120.0.2210.91");
  EXPECT_TRUE(choice.runtime->hasClient);
  // A minimum above it leaves none, and names it.
  choice = ChooseRuntime(candidates, "121");
  EXPECT_FALSE(choice.runtime);
  EXPECT_EQ(choice.newestTooOld, "120.0.2210.91");
}

}  // namespace
}  // namespace vx
