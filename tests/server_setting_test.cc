#include "cmd/uploader/server_setting.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/os/file.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

using testing::TempDir;

using Vars = std::map<std::string, std::string>;

ServerEnv EnvOf(const Vars& vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

const ServerEnv kNoEnv = EnvOf({});

std::string Checked(std::string_view text, const ServerEnv& env = kNoEnv) {
  Result<std::string> r = CheckServerURL(text, env);
  return r ? "ok " + *r : "error " + r.error().message();
}

TEST(IsLoopbackHostTest, Table) {
  struct Case {
    const char* host;
    bool loopback;
  };
  for (const Case& c : {
           Case{"localhost", true}, Case{"127.0.0.1", true}, Case{"127.255.3.4", true},
           Case{"127.0.0.0", true}, Case{"::1", true},
           // Spellings that some resolvers read otherwise are refused, never guessed.
           Case{"0177.0.0.1", false}, Case{"127.0.0.01", false}, Case{"127.1", false},
           Case{"2130706433", false}, Case{"0x7f.0.0.1", false}, Case{"127.0.0.256", false},
           Case{"127.0.0.1.5", false}, Case{"127..0.1", false}, Case{"", false},
           Case{"128.0.0.1", false}, Case{"10.255.255.1", false},
           Case{"localhost.exemplo.com.br", false}, Case{"127.0.0.1.nip.io", false},
           Case{"::2", false}, Case{"::ffff:127.0.0.1", false}, Case{"0:0:0:0:0:0:0:1", false},
       }) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
  }
}

TEST(CheckServerURLTest, Table) {
  struct Case {
    const char* in;
    const char* out;  // "ok <url>" or "error <message>"
  };
  for (const Case& c : {
           Case{"https://api.exemplo.com.br", "ok https://api.exemplo.com.br"},
           Case{"  HTTPS://API.Exemplo.com.br/  ", "ok https://api.exemplo.com.br"},
           Case{"https://api.exemplo.com.br:443//", "ok https://api.exemplo.com.br"},
           Case{"https://api.exemplo.com.br:8443/api/", "ok https://api.exemplo.com.br:8443/api"},
           Case{"api.exemplo.com.br", "ok https://api.exemplo.com.br"},
           Case{"localhost:8443", "ok https://localhost:8443"},
           Case{"https://10.0.0.5:8443", "ok https://10.0.0.5:8443"},
           Case{"http://127.0.0.1:8080/", "ok http://127.0.0.1:8080"},
           Case{"http://127.9.8.7", "ok http://127.9.8.7"},
           Case{"http://LOCALHOST:5000", "ok http://localhost:5000"},
           Case{"http://[::1]:8080", "ok http://[::1]:8080"},
           Case{"", "error informe o endereco do servidor"},
           Case{" \t ", "error informe o endereco do servidor"},
           Case{"http://10.255.255.1/", "error o endereco http://10.255.255.1 nao e seguro: use https://"},
           Case{"http://example.invalid",
                "error o endereco http://example.invalid nao e seguro: use https://"},
           Case{"HTTP://Servidor.Escritorio:8080/api",
                "error o endereco http://servidor.escritorio:8080 nao e seguro: use https://"},
           Case{"http://0177.0.0.1", "error o endereco http://0177.0.0.1 nao e seguro: use https://"},
           Case{"http://127.1", "error o endereco http://127.1 nao e seguro: use https://"},
           Case{"http://[::ffff:127.0.0.1]",
                "error o endereco http://[::ffff:127.0.0.1] nao e seguro: use https://"},
           Case{"https://api.exemplo.com.br/?a=1",
                "error o endereco do servidor nao pode ter ? nem #: https://api.exemplo.com.br/?a=1"},
           Case{"https://api.exemplo.com.br/#x",
                "error o endereco do servidor nao pode ter ? nem #: https://api.exemplo.com.br/#x"},
       }) {
    EXPECT_EQ(Checked(c.in), c.out) << c.in;
  }
  // The URL parser's own refusals.
  for (const char* in : {"ftp://arquivos.exemplo.com.br", "https://ana:senha@api.exemplo.com.br",
                         "https://api exemplo", "https://a\x01" "b", "https://", "https://:443"}) {
    EXPECT_TRUE(Checked(in).starts_with("error url invalida ")) << in << ": " << Checked(in);
  }
}

TEST(CheckServerURLTest, PlainHttpNeverGoesThroughARemoteProxy) {
  const std::string refused =
      "error o endereco http://127.0.0.1:8080 passaria pelo proxy proxy.exemplo.com.br:3128 sem "
      "criptografia: use https:// ou inclua 127.0.0.1 em NO_PROXY";
  struct Case {
    const char* url;
    Vars env;
    std::string out;
  };
  for (const Case& c : {
           Case{"http://127.0.0.1:8080", {{"http_proxy", "http://proxy.exemplo.com.br:3128"}},
                refused},
           Case{"http://127.0.0.1:8080", {{"HTTP_PROXY", "proxy.exemplo.com.br:3128"}}, refused},
           Case{"http://127.0.0.1:8080",
                {{"http_proxy", "proxy.exemplo.com.br:3128"}, {"no_proxy", "127.0.0.1"}},
                "ok http://127.0.0.1:8080"},
           Case{"http://127.0.0.1:8080", {{"http_proxy", "http://127.0.0.1:3128"}},
                "ok http://127.0.0.1:8080"},
           Case{"http://127.0.0.1:8080", {{"https_proxy", "proxy.exemplo.com.br:3128"}},
                "ok http://127.0.0.1:8080"},
           // TLS end to end: a proxy only relays it.
           Case{"https://api.exemplo.com.br", {{"https_proxy", "proxy.exemplo.com.br:3128"}},
                "ok https://api.exemplo.com.br"},
       }) {
    EXPECT_EQ(Checked(c.url, EnvOf(c.env)), c.out) << c.url;
  }
}

TEST(SameServerTest, Table) {
  EXPECT_TRUE(SameServer("http://127.0.0.1:8080", "http://127.0.0.1:8080/"));
  EXPECT_TRUE(SameServer("https://API.exemplo.com.br:443", "https://api.exemplo.com.br"));
  EXPECT_FALSE(SameServer("https://api.exemplo.com.br", "https://teste.exemplo.com.br"));
  EXPECT_FALSE(SameServer("http://127.0.0.1:8080", "http://127.0.0.1:8081"));
  EXPECT_FALSE(SameServer("https://exemplo.com.br/api", "https://exemplo.com.br"));
  // Addresses the check refuses are compared as written.
  EXPECT_TRUE(SameServer("http://10.0.0.5/", "http://10.0.0.5"));
  EXPECT_FALSE(SameServer("http://10.0.0.5", "https://10.0.0.5"));
}

TEST(ConfigPathBesideTest, SameFolderAsTheState) {
  const std::string sep(1, kPathSeparator);
  const std::string dir = sep + "dados" + sep + "Vortanexa";
  EXPECT_EQ(ConfigPathBeside(dir + sep + "upload-state.json"), dir + sep + "config.json");
}

// The four sources, each taking its turn, and what a refusal does.
class ResolveServerTest : public ::testing::Test {
 protected:
  std::string ConfigPath() const { return dir_.Join("Vortanexa/config.json"); }
  void WriteConfig(std::string_view text) { testing::WriteFile(ConfigPath(), text); }
  TempDir dir_;
};

TEST_F(ResolveServerTest, EachSourceWinsInItsTurn) {
  struct Case {
    const char* name;
    std::optional<std::string> commandLine;
    std::string environment;
    std::optional<std::string> config;  // config.json's text; nullopt: no file
    std::string out;                    // "ok <url>" or "error <message>"
    ServerSource source;
  };
  const std::string cfg = R"({"server": "https://config.exemplo.com.br/"})";
  const std::string def = "https://padrao.exemplo.com.br";
  for (const Case& c : {
           Case{"all four: the command line", "https://linha.exemplo.com.br",
                "https://ambiente.exemplo.com.br", cfg, "ok https://linha.exemplo.com.br",
                ServerSource::kCommandLine},
           Case{"no --server: the environment", std::nullopt, "https://ambiente.exemplo.com.br",
                cfg, "ok https://ambiente.exemplo.com.br", ServerSource::kEnvironment},
           Case{"an empty variable counts as unset", std::nullopt, "", cfg,
                "ok https://config.exemplo.com.br", ServerSource::kConfigFile},
           Case{"no file: the build's default", std::nullopt, "", std::nullopt,
                "ok https://padrao.exemplo.com.br", ServerSource::kBuildDefault},
           Case{"a file naming no server", std::nullopt, "", R"({"outra": 1})",
                "ok https://padrao.exemplo.com.br", ServerSource::kBuildDefault},
           Case{"a null server", std::nullopt, "", R"({"server": null})",
                "ok https://padrao.exemplo.com.br", ServerSource::kBuildDefault},
           // An explicit address that is refused stops there: no other stands in.
           Case{"--server refused", "http://10.0.0.5", "https://ambiente.exemplo.com.br", cfg,
                "error --server: o endereco http://10.0.0.5 nao e seguro: use https://",
                ServerSource::kCommandLine},
           Case{"--server given empty", "", "https://ambiente.exemplo.com.br", cfg,
                "error --server: informe o endereco do servidor", ServerSource::kCommandLine},
           Case{"the environment refused", std::nullopt, "http://192.168.0.2:8080", cfg,
                "error VORTANEXA_SERVER_URL: o endereco http://192.168.0.2:8080 nao e seguro: use "
                "https://",
                ServerSource::kEnvironment},
       }) {
    SCOPED_TRACE(c.name);
    IgnoreError(RemoveFile(ConfigPath()), "the case before may have written none");
    if (c.config) WriteConfig(*c.config);
    ServerInputs in;
    in.commandLine = c.commandLine;
    in.environment = c.environment;
    in.configPath = ConfigPath();
    in.buildDefault = def;
    ServerSetting s = ResolveServer(in);
    EXPECT_EQ(s.url ? "ok " + *s.url : "error " + s.url.error().message(), c.out);
    EXPECT_EQ(s.source, c.source);
    EXPECT_EQ(s.configPath, ConfigPath());
    EXPECT_TRUE(s.notes.empty()) << s.notes.front();
  }
}

TEST_F(ResolveServerTest, AConfigFileThatCannotBeUsedIsIgnoredWithANote) {
  const std::string big = R"({"server": "https://config.exemplo.com.br"})" +
                          std::string(kMaxConfigBytes, ' ');
  std::string fits = R"({"server": "https://config.exemplo.com.br"})";
  fits += std::string(kMaxConfigBytes - fits.size(), ' ');
  struct Case {
    const char* name;
    std::string text;  // the file's content; "<folder>" makes a folder there
    std::string why;   // what the note says after the path; empty: the file is used
  };
  int n = 0;
  for (const Case& c : {
           Case{"plain http elsewhere", R"({"server": "http://example.invalid:8080/"})",
                ": o endereco http://example.invalid:8080 nao e seguro: use https://"},
           Case{"not JSON", "server=https://config.exemplo.com.br", " nao e um objeto JSON"},
           Case{"an array", R"(["https://config.exemplo.com.br"])", " nao e um objeto JSON"},
           Case{"a NUL inside", std::string("{\"server\": \"https://a\"}\0x", 25),
                " nao e um objeto JSON"},
           Case{"a number for the server", R"({"server": 443})", ": \"server\" deve ser um texto"},
           Case{"larger than allowed", big,
                " tem mais de " + std::to_string(kMaxConfigBytes) + " bytes"},
           // Windows does not open a folder as a file at all.
           Case{"a folder in its place", "<folder>",
                kPathSeparator == '/' ? " nao e um arquivo comum" : "<cannot open>"},
           Case{"exactly as large as allowed", fits, ""},
       }) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Join("caso" + std::to_string(++n) + "/config.json");
    if (c.text == "<folder>") {
      testing::MakeDirs(path);
    } else {
      testing::WriteFile(path, c.text);
    }
    ServerInputs in;
    in.configPath = path;
    in.buildDefault = "https://padrao.exemplo.com.br";
    ServerSetting s = ResolveServer(in);
    ASSERT_TRUE(s.url.has_value()) << s.url.error().message();
    if (c.why.empty()) {
      EXPECT_EQ(*s.url, "https://config.exemplo.com.br");
      EXPECT_EQ(s.source, ServerSource::kConfigFile);
      EXPECT_EQ(SourceText(s), path);
      EXPECT_TRUE(s.notes.empty());
    } else {
      EXPECT_EQ(*s.url, "https://padrao.exemplo.com.br");
      EXPECT_EQ(s.source, ServerSource::kBuildDefault);
      ASSERT_EQ(s.notes.size(), 1u);
      if (c.why == "<cannot open>") {
        EXPECT_TRUE(s.notes[0].starts_with("configuracao ignorada: erro ao abrir " + path + ": "))
            << s.notes[0];
      } else {
        EXPECT_EQ(s.notes[0], "configuracao ignorada: " + path + c.why);
      }
    }
  }
}

TEST_F(ResolveServerTest, ARefusedDefaultIsAnError) {
  ServerInputs in;
  in.configPath = ConfigPath();
  in.buildDefault = "http://servidor.interno:8080";
  ServerSetting s = ResolveServer(in);
  ASSERT_FALSE(s.url.has_value());
  EXPECT_EQ(s.url.error().message(),
            "padrao desta versao: o endereco http://servidor.interno:8080 nao e seguro: use "
            "https://");
  EXPECT_EQ(s.source, ServerSource::kBuildDefault);
}

TEST_F(ResolveServerTest, WriteThenReadBackKeepsOtherMembers) {
  const std::string path = ConfigPath();  // its folder does not exist yet
  ASSERT_TRUE(WriteConfigServer(path, "https://um.exemplo.com.br").has_value());
  EXPECT_EQ(ReadConfigServer(path).value(), "https://um.exemplo.com.br");

  WriteConfig(R"({"outra": [1, 2], "server": "https://um.exemplo.com.br"})");
  ASSERT_TRUE(WriteConfigServer(path, "https://dois.exemplo.com.br").has_value());
  const std::string text = ReadWholeFile(path).value();
  EXPECT_EQ(text, "{\n  \"outra\": [\n    1,\n    2\n  ],\n  \"server\": \"https://dois.exemplo.com.br\"\n}\n");

  // A file that does not read is replaced.
  WriteConfig("{quebrado");
  ASSERT_TRUE(WriteConfigServer(path, "https://tres.exemplo.com.br").has_value());
  EXPECT_EQ(ReadConfigServer(path).value(), "https://tres.exemplo.com.br");
}

TEST_F(ResolveServerTest, SaveServerChecksFirstAndLeavesTheFileOnRefusal) {
  const std::string path = ConfigPath();
  Result<std::string> saved = SaveServer(" HTTPS://Novo.Exemplo.com.br/ ", path, kNoEnv);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(*saved, "https://novo.exemplo.com.br");
  const std::string before = ReadWholeFile(path).value();
  for (const char* bad : {"http://10.255.255.1/", "", "ftp://x", "https://a/?b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SaveServer(bad, path, kNoEnv).has_value());
    EXPECT_EQ(ReadWholeFile(path).value(), before);
  }
}

TEST_F(ResolveServerTest, ASaveThatCannotWriteSaysWhere) {
  // The folder's place holds a file: the folder cannot be made.
  testing::WriteFile(dir_.Join("Vortanexa"), "");
  Status st = WriteConfigServer(ConfigPath(), "https://um.exemplo.com.br");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("erro ao salvar " + ConfigPath() + ": "))
      << st.error().message();
}

}  // namespace
}  // namespace vx
