// The server's address, the program's one setting: where it comes from, how
// an address is checked, and the file that keeps it.
//
// Sources, the first that is set wins:
//   1. `--server URL` on the command line (upload, status);
//   2. the variable VORTANEXA_SERVER_URL, when not empty;
//   3. config.json beside the state file ({"server": "https://..."}): the
//      file the window's login screen and the Windows installer write;
//   4. the default built into the program (VX_DEFAULT_SERVER_URL).
// An address from 1, 2 or 4 that fails the check is refused: the setting
// carries the error, no other source stands in, and nothing is sent. A
// config.json that cannot be read or holds a refused address is ignored
// with a note, and the build's default applies.
//
// The check: an absolute http or https URL (an address without a scheme is
// taken as https), without user, password, query or fragment; http only to
// a loopback host (127.0.0.0/8 in dotted decimal, ::1, localhost) and not
// through a named proxy elsewhere, so a password never travels in clear
// text. Loopback stays open for the development server and the tests.
//
// Thread contract: pure functions over their arguments, the file system and
// (ServerSettingFromProcess) the process environment; safe from any thread.
// Errors are values with Portuguese messages.
#ifndef VORTANEXA_CMD_UPLOADER_SERVER_SETTING_H_
#define VORTANEXA_CMD_UPLOADER_SERVER_SETTING_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vx {

inline constexpr const char* kServerEnvVar = "VORTANEXA_SERVER_URL";
inline constexpr const char* kConfigFileName = "config.json";
// A config.json larger than this is not read.
inline constexpr size_t kMaxConfigBytes = 16 * 1024;

enum class ServerSource { kCommandLine, kEnvironment, kConfigFile, kBuildDefault };

// One environment variable's value; empty text when unset.
using ServerEnv = std::function<std::string(const char* name)>;

// True for "localhost", an IPv4 address 127.x.y.z written in plain dotted
// decimal (no leading zeros, which some resolvers read as octal) and "::1".
// `host` is in lower case, an IPv6 address without brackets.
bool IsLoopbackHost(std::string_view host);

// `text` (blanks at either end dropped) as a base URL: scheme and host in
// lower case, the port only when it is not the scheme's own, the path
// without a trailing slash ("https://api.exemplo.com.br",
// "http://127.0.0.1:8080", "https://exemplo.com.br/api"). Refused:
//   "informe o endereco do servidor"                   empty text
//   "url invalida \"%s\": %s"                          not an http(s) URL
//   "o endereco do servidor nao pode ter ? nem #: %s"  a query or fragment
//   "o endereco http://HOST nao e seguro: use https://"
//   "o endereco http://HOST passaria pelo proxy PROXY sem criptografia: use
//    https:// ou inclua HOST em NO_PROXY"             http via a remote proxy
// `env` reads the proxy variables (platform/http/http_proxy.h, ChooseProxy).
Result<std::string> CheckServerURL(std::string_view text, const ServerEnv& env);

// Whether two base URLs name the same server: equal once checked, or, when
// either is refused, equal as given without trailing slashes.
bool SameServer(std::string_view a, std::string_view b);

// The server of config.json at `path`: nullopt when the file is missing or
// names none ("server" absent, null or empty). Read safely: opened without
// waiting (a FIFO never blocks), a regular file only, at most
// kMaxConfigBytes, one JSON object whose "server" is text. The address is
// not checked here. Errors name the file.
Result<std::optional<std::string>> ReadConfigServer(const std::string& path);

// Writes `url` as the "server" of config.json at `path`, keeping the other
// members of a readable file, through a file of its own renamed over the
// old one; makes the folder. "erro ao salvar %s: %w".
Status WriteConfigServer(const std::string& path, const std::string& url);

// CheckServerURL, then WriteConfigServer: the checked address, saved.
Result<std::string> SaveServer(std::string_view text, const std::string& configPath,
                               const ServerEnv& env);

// config.json beside the state file `statePath`.
std::string ConfigPathBeside(const std::string& statePath);

// The build's default address, as compiled in.
std::string BuildDefaultServer();

// The address in use and where it came from.
struct ServerSetting {
  // The checked address, or why the source's address was refused (the
  // message starts with the source: "VORTANEXA_SERVER_URL: o endereco ...").
  Result<std::string> url;
  ServerSource source = ServerSource::kBuildDefault;
  // Where config.json is read and written.
  std::string configPath;
  // What was passed over on the way, each a message: a config.json
  // ignored, and why.
  std::vector<std::string> notes;
};

struct ServerInputs {
  std::optional<std::string> commandLine;  // --server's value, when given
  std::string environment;                 // VORTANEXA_SERVER_URL; empty = unset
  std::string configPath;                  // empty: no config file
  std::string buildDefault;
  ServerEnv env;  // proxy variables for the check; null reads none
};

// The setting from `in` by the order of precedence above.
ServerSetting ResolveServer(const ServerInputs& in);

// ResolveServer over this process: its environment, config.json beside
// DefaultStatePath() (state/state_paths.h) and the build's default.
ServerSetting ServerSettingFromProcess(std::optional<std::string> commandLine);

// The process environment as a ServerEnv.
std::string ProcessEnv(const char* name);

// Where a setting came from, for people: "--server",
// "VORTANEXA_SERVER_URL", the config file's path, "padrao desta versao".
std::string SourceText(const ServerSetting& s);
// For programs: "command_line", "environment", "config", "default".
const char* SourceKey(ServerSource source);

}  // namespace vx

#endif  // VORTANEXA_CMD_UPLOADER_SERVER_SETTING_H_
