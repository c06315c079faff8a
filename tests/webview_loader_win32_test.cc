// The Windows half of the WebView2 loader under wine, against the real
// registry, real folders and a stand-in runtime client
// (tests/win32/fake_webview2_runtime.cc, built into fake-runtime/ beside
// this test), which records its calls to webview2-calls.txt beside itself.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/env.h"
#include "platform/os/file.h"
#include "platform/os/text_win32.h"
#include "platform/shell/webview_loader.h"
#include "platform/shell/webview_loader_win32.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

using testing::TempDir;

// This is the EdgeUpdate client-state key path, widened once at static initialization and shared
// by every registry helper below.
const std::wstring kKey = Widen(kEdgeUpdateClientState);

// This is the client built into fake-runtime next to the test executable; SetUp stops every test
// when it is missing.
std::string FakeClient() {
  return Narrow(ExecutableFolder()) + "\\fake-runtime\\" + std::string(kRuntimeClientName);
}

// The key is deleted from both the 32-bit and the 64-bit view. Return codes are ignored, so
// cleaning works when nothing was registered.
void RemoveRegistration(HKEY root) {
  RegDeleteKeyExW(root, kKey.c_str(), KEY_WOW64_32KEY, 0);
  RegDeleteKeyExW(root, kKey.c_str(), KEY_WOW64_64KEY, 0);
}

// Where EdgeUpdate, a 32-bit program, writes: the machine's 32-bit view
// (WOW6432Node), and the user's key, which has one view on Windows.
void Register(HKEY root, const std::string& folder, DWORD type = REG_SZ) {
  HKEY key = nullptr;
  // Only the local machine key is redirected to the 32-bit view; the user key is opened with no
  // view flag.
  REGSAM view = root == HKEY_LOCAL_MACHINE ? KEY_WOW64_32KEY : 0;
  ASSERT_EQ(RegCreateKeyExW(root, kKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  std::wstring value = Widen(folder);
  // The byte count includes the terminating null, so a folder of 10 characters writes (10 + 1) * 2
  // = 22 bytes. type lets a test store REG_EXPAND_SZ.
  LONG rc = RegSetValueExW(key, L"EBWebView", 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  // The key is closed before the assertion, because a failing ASSERT returns from the function at
  // once.
  RegCloseKey(key);
  ASSERT_EQ(rc, ERROR_SUCCESS);
}

// A runtime folder holding a copy of the stand-in client (or, with
// `content`, a file of that text in its place).
void MakeRuntime(const std::string& folder, const char* content = nullptr) {
  // The path is built with the architecture the loader itself looks for, so FindRuntimeCandidates
  // probes exactly this file.
  std::string client = RuntimeClientPath(folder, RuntimeClientArch());
  if (content) {
    // With content, a text file sits where the DLL should be. The client then exists but has no
    // readable version and cannot be loaded.
    testing::WriteFile(client, content);
    return;
  }
  // CopyFileW does not create directories, so the client's parent folders are made first; FALSE
  // allows an existing file to be overwritten.
  testing::MakeDirs(client.substr(0, client.find_last_of('\\')));
  ASSERT_TRUE(CopyFileW(Widen(FakeClient()).c_str(), Widen(client).c_str(), FALSE))
      << FakeClient() << " -> " << client;
}

// What the stand-in client in `folder` recorded; empty when never called.
std::string Calls(const std::string& folder) {
  // The client writes webview2-calls.txt in its own directory, so the log sits next to the DLL; a
  // missing log reads as an empty string.
  std::string client = RuntimeClientPath(folder, RuntimeClientArch());
  auto text = ReadWholeFile(client.substr(0, client.find_last_of('\\')) + "\\webview2-calls.txt");
  return text ? *text : std::string();
}

// The candidate of `source` among `found`, copied.
std::optional<RuntimeCandidate> Of(const std::vector<RuntimeCandidate>& found,
                                   RuntimeSource source) {
  // The first candidate with the given source is returned.
  for (const RuntimeCandidate& c : found) {
    if (c.source == source) return c;
  }
  return std::nullopt;
}

// A handler that is never called by the stand-in (it keeps a reference).
class Sink final : public IUnknown {
 public:
  // QueryInterface answers only for IUnknown and adds a reference on success, as COM requires.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = IsEqualIID(riid, IID_IUnknown) ? this : nullptr;
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Release never deletes, because a Sink lives on the stack. The tests read refs to see whether
  // the client kept a reference.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  // refs starts at 1 for the stack owner, so 2 means the client holds one reference.
  ULONG refs = 1;
};

class WebViewLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(GetFileAttributesW(Widen(FakeClient()).c_str()), INVALID_FILE_ATTRIBUTES)
        << "the stand-in client is not built: " << FakeClient();
    // Leftovers from an earlier run or an aborted test are removed before the test runs.
    Clean();
  }
  void TearDown() override { Clean(); }
  // Clean removes both registrations, both environment variables and the folder beside the
  // program, so each test starts with nothing installed. remove_all reports into ignored, so a
  // missing folder is not an error.
  void Clean() {
    RemoveRegistration(HKEY_LOCAL_MACHINE);
    RemoveRegistration(HKEY_CURRENT_USER);
    UnsetEnv(std::string(kBrowserFolderVariable).c_str());
    UnsetEnv("VX_FAKE_WEBVIEW2_COMPLETE");
    // The Fixed Version folder beside this test's executable.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(Widen(Beside())), ignored);
  }
  std::string Beside() const {
    // This is the Fixed Version folder next to the test executable, which FindRuntimeCandidates
    // always inspects.
    return JoinWindowsPath(Narrow(ExecutableFolder()), kFixedRuntimeFolder);
  }
  TempDir tmp;
};

TEST_F(WebViewLoader, NothingInstalledFindsNothingUsable) {
  std::vector<RuntimeCandidate> found = FindRuntimeCandidates();
  // Even with nothing installed, one candidate comes back: the folder beside the program, marked
  // as having no client.
  ASSERT_EQ(found.size(), 1u);  // the folder beside the program, always looked at
  EXPECT_EQ(found[0].source, RuntimeSource::kBesideProgram);
  EXPECT_FALSE(found[0].hasClient);
  RuntimeChoice choice = FindWebViewRuntime();
  EXPECT_FALSE(choice.runtime);
  EXPECT_EQ(choice.newestTooOld, "");
  Sink sink;
  Status st = CreateWebViewEnvironment(L"C:\\dados", &sink);
  ASSERT_FALSE(st);
  // The error text shown to the user is checked word for word.
  EXPECT_EQ(st.error().message(), "nenhum microsoft edge webview2 utilizavel foi encontrado");
}

TEST_F(WebViewLoader, ReadsTheMachineAndUserRegistrationsAndTakesTheNewer) {
  const std::string machine = tmp.Join("machine/Application/119.0.2151.97");
  const std::string user = tmp.Join("user/Application/120.0.2210.91");
  MakeRuntime(machine);
  MakeRuntime(user);
  Register(HKEY_LOCAL_MACHINE, machine);
  Register(HKEY_CURRENT_USER, user + "\\");  // a trailing separator is allowed
  std::vector<RuntimeCandidate> found = FindRuntimeCandidates();
  std::optional<RuntimeCandidate> m = Of(found, RuntimeSource::kMachine);
  std::optional<RuntimeCandidate> u = Of(found, RuntimeSource::kUser);
  ASSERT_TRUE(m && u);
  EXPECT_EQ(m->folder, machine);
  EXPECT_EQ(m->version, "119.0.2151.97");
  EXPECT_TRUE(m->hasClient);
  EXPECT_EQ(u->version, "120.0.2210.91");
  EXPECT_TRUE(u->hasClient);
  RuntimeChoice choice = FindWebViewRuntime();
  ASSERT_TRUE(choice.runtime);
  // Both candidates are registrations, so the newer one wins: the user's 120 over the machine's
  // 119.
  EXPECT_EQ(choice.runtime->source, RuntimeSource::kUser);
}

TEST_F(WebViewLoader, TheMachineRegistrationIsReadInThe32BitView) {
  const std::string machine = tmp.Join("Application/120.0.2210.91");
  MakeRuntime(machine);
  Register(HKEY_LOCAL_MACHINE, machine);
  // Where a 32-bit EdgeUpdate writes it, seen from a 64-bit process.
  HKEY key = nullptr;
  // The WOW6432Node path is built by replacing the leading SOFTWARE of the key. Opening it through
  // the 64-bit view shows that Register wrote into the 32-bit view, and the loader must still find
  // the machine candidate there.
  std::wstring wow = L"SOFTWARE\\WOW6432Node" + kKey.substr(std::wstring(L"SOFTWARE").size());
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, wow.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key),
      ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_TRUE(Of(FindRuntimeCandidates(), RuntimeSource::kMachine));
}

TEST_F(WebViewLoader, AnExpandableFolderIsExpanded) {
  // The REG_EXPAND_SZ value below expands to tmp through this variable. It is unset before the
  // assertions, so a failure does not leave it set.
  SetEnv("VX_TEST_RUNTIMES", tmp.path());
  const std::string user = tmp.Join("Application/120.0.2210.91");
  MakeRuntime(user);
  Register(HKEY_CURRENT_USER, "%VX_TEST_RUNTIMES%\\Application\\120.0.2210.91", REG_EXPAND_SZ);
  std::optional<RuntimeCandidate> u = Of(FindRuntimeCandidates(), RuntimeSource::kUser);
  UnsetEnv("VX_TEST_RUNTIMES");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->folder, user);
  EXPECT_TRUE(u->hasClient);
}

TEST_F(WebViewLoader, ARegistrationWhoseClientIsGoneIsPassedOver) {
  const std::string gone = tmp.Join("gone/130.0.2849.80");
  const std::string old = tmp.Join("old/86.0.616.0");
  MakeRuntime(old);
  Register(HKEY_LOCAL_MACHINE, gone);
  Register(HKEY_CURRENT_USER, old);
  std::optional<RuntimeCandidate> m = Of(FindRuntimeCandidates(), RuntimeSource::kMachine);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->hasClient);
  RuntimeChoice choice = FindWebViewRuntime();
  EXPECT_FALSE(choice.runtime);
  EXPECT_EQ(choice.newestTooOld, "86.0.616.0");
}

TEST_F(WebViewLoader, FixedVersionFoldersTakeTheirClientsVersionAndWin) {
  const std::string registered = tmp.Join("Application/130.0.2849.80");
  MakeRuntime(registered);
  Register(HKEY_LOCAL_MACHINE, registered);
  // The registered 130 loses to the folder beside the program. That folder's name is not a
  // version, so its version comes from the client file itself.
  MakeRuntime(Beside());
  RuntimeChoice choice = FindWebViewRuntime();
  ASSERT_TRUE(choice.runtime);
  EXPECT_EQ(choice.runtime->source, RuntimeSource::kBesideProgram);
  EXPECT_EQ(choice.runtime->folder, Beside());
  EXPECT_EQ(choice.runtime->version, "120.0.2210.91");  // fake_webview2_runtime.rc

  // The variable outranks the folder beside the program, which is still in place. Its folder name
  // "fixed" carries no version either.
  const std::string variable = tmp.Join("fixed");
  MakeRuntime(variable);
  SetEnv(std::string(kBrowserFolderVariable).c_str(), variable);
  choice = FindWebViewRuntime();
  ASSERT_TRUE(choice.runtime);
  EXPECT_EQ(choice.runtime->source, RuntimeSource::kVariable);
  EXPECT_EQ(choice.runtime->folder, variable);

  // A relative folder is taken from the current one.
  wchar_t cwd[MAX_PATH] = {};
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, cwd), 0u);
  // A relative variable value is resolved against the current directory. The old directory is
  // restored before the assertions, so a failure does not leave it changed.
  ASSERT_TRUE(SetCurrentDirectoryW(Widen(tmp.path()).c_str()));
  SetEnv(std::string(kBrowserFolderVariable).c_str(), "fixed");
  choice = FindWebViewRuntime();
  SetCurrentDirectoryW(cwd);
  ASSERT_TRUE(choice.runtime);
  EXPECT_EQ(choice.runtime->source, RuntimeSource::kVariable);
  EXPECT_EQ(choice.runtime->folder, variable);
}

TEST_F(WebViewLoader, AFixedClientWithoutAVersionIsPassedOver) {
  // The client file exists but has no version, so the candidate reports hasClient with an empty
  // version and nothing is chosen.
  MakeRuntime(Beside(), "not a dll");
  std::optional<RuntimeCandidate> b = Of(FindRuntimeCandidates(), RuntimeSource::kBesideProgram);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->hasClient);
  EXPECT_EQ(b->version, "");
  EXPECT_FALSE(FindWebViewRuntime().runtime);
}

TEST_F(WebViewLoader, CreatesTheEnvironmentThroughTheChosenClient) {
  struct Case {
    const char* name;
    bool fixed;
    const char* wantType;
  };
  // The registered case expects runtime_type=0 and the variable case runtime_type=1, matching
  // RuntimeTypeOf.
  const Case cases[] = {{"registered", false, "runtime_type=0"},
                        {"fixed version", true, "runtime_type=1"}};
  for (const Case& c : cases) {
    // Each case cleans first, so the first case's registration does not compete with the second
    // case's folder.
    Clean();
    const std::string folder = tmp.Join(std::string(c.name) + "/121.0.2277.83");
    MakeRuntime(folder);
    if (c.fixed) {
      SetEnv(std::string(kBrowserFolderVariable).c_str(), folder);
    } else {
      Register(HKEY_CURRENT_USER, folder);
    }
    Sink sink;
    const std::wstring data = L"C:\\users\\ana\\AppData\\Local\\Vortanexa\\WebView2";
    Status st = CreateWebViewEnvironment(data, &sink);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    std::string calls = Calls(folder);
    // The client logs one key=value line per call detail, so each check looks for a whole line,
    // newline included.
    EXPECT_NE(calls.find("module=" + RuntimeClientPath(folder, "x64") + "\n"), std::string::npos)
        << c.name << ": " << calls;
    for (const std::string& want : {std::string("check_running_instance=1"),
                                    std::string(c.wantType), "user_data_folder=" + Narrow(data),
                                    std::string("options=none"), std::string("handler=given")}) {
      EXPECT_NE(calls.find(want + "\n"), std::string::npos) << c.name << ": " << want << " in\n"
                                                            << calls;
    }
    // A count of 2 shows that the client took a reference to the handler and kept it.
    EXPECT_EQ(sink.refs, 2u) << c.name << ": the client keeps the handler";
  }
}

TEST_F(WebViewLoader, FailuresOfTheClientAreErrors) {
  const std::string folder = tmp.Join("Application/121.0.2277.83");
  MakeRuntime(folder);
  Register(HKEY_CURRENT_USER, folder);
  Sink sink;
  // With "hr", the client fails creation. The loader's error starts with a fixed prefix followed
  // by the client's reason.
  SetEnv("VX_FAKE_WEBVIEW2_COMPLETE", "hr");
  Status st = CreateWebViewEnvironment(L"C:\\dados", &sink);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("nao foi possivel iniciar o webview2: ", 0), 0u)
      << st.error().message();

  // A client that is not a DLL: its version is taken from the folder's
  // name, so it is chosen, and loading it fails.
  const std::string broken = tmp.Join("broken/122.0.2365.52");
  MakeRuntime(broken, "not a dll");
  // The user registration of 121 from above is still present. The broken folder's 122 is newer, so
  // it is the one chosen and loaded.
  Register(HKEY_LOCAL_MACHINE, broken);
  st = CreateWebViewEnvironment(L"C:\\dados", &sink);
  ASSERT_FALSE(st);
  const std::string want =
      "nao foi possivel carregar o webview2 de " + RuntimeClientPath(broken, "x64") + ": ";
  EXPECT_EQ(st.error().message().rfind(want, 0), 0u) << st.error().message();
}

}  // namespace
}  // namespace vx
