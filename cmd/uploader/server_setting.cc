/*
 * Resolves, checks and stores the server address. ResolveServer tries the command line, the
 * environment, config.json and the build default in turn, passing each through CheckServerURL,
 * which normalizes the URL and refuses plain http off loopback or through a remote proxy.
 * ReadConfigObject is shared by ReadConfigServer and WriteConfigServer, so reading and rewriting
 * apply the same size, kind and JSON limits. SaveServer chains the check and the write, and
 * ServerSettingFromProcess gathers the inputs from the running process.
 */
#include "cmd/uploader/server_setting.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "platform/http/http_proxy.h"
#include "platform/http/http_url.h"
#include "platform/os/env.h"
#include "platform/os/file.h"
#include "platform/os/random.h"
#include "state/state_paths.h"

#ifndef VX_DEFAULT_SERVER_URL
#error "VX_DEFAULT_SERVER_URL must be defined (CMakeLists.txt)"
#endif

namespace vx {
namespace {

using nlohmann::ordered_json;

// A dotted-decimal part: 1 to 3 digits, no leading zero, at most 255.
std::optional<int> Octet(std::string_view s) {
  // A leading zero is refused except for "0" itself, so "007" fails. Three digits at most keep v
  // below 1000, so the int cannot overflow before the 255 test; "256" fails there and "1a" fails
  // on the letter.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 255) return std::nullopt;
  return v;
}

// "scheme://host[:port]" of `u`, the port left out when it is the scheme's.
std::string Origin(const http::Url& u) {
  http::Url bare = u;
  bare.path = "/";
  bare.query.clear();
  std::string t = bare.Text();
  t.pop_back();
  return t;
}

// The object in config.json at `path`; nullopt when there is no file.
Result<std::optional<ordered_json>> ReadConfigObject(const std::string& path) {
  Result<File> f = File::OpenForRead(path, File::kNoWait);
  if (!f) {
    // A missing file is not an error: nullopt lets callers fall back to another source or start a
    // fresh object.
    if (f.error().Is(ErrorKind::kNotFound)) return std::nullopt;
    return Fail(Error::Wrap("erro ao abrir " + path + ": %w", f.error()));
  }
  Result<FileKind> kind = f->Kind();
  if (!kind) return Fail(Error::Wrap("erro ao ler " + path + ": %w", kind.error()));
  if (*kind != FileKind::kRegular) return Fail(Error::New(path + " nao e um arquivo comum"));
  const Error tooLarge =
      Error::New(StrFormat("%s tem mais de %zu bytes", path.c_str(), kMaxConfigBytes));
  Result<uint64_t> size = f->Size();
  // A failed Size is not fatal, since the bounded read below still catches an oversized file.
  if (size && *size > kMaxConfigBytes) return Fail(tooLarge);
  // One byte more than allowed, to see a file that grew meanwhile.
  std::string text(kMaxConfigBytes + 1, '\0');
  Result<size_t> got = f->ReadFull(text.data(), text.size());
  if (!got) return Fail(Error::Wrap("erro ao ler " + path + ": %w", got.error()));
  if (*got > kMaxConfigBytes) return Fail(tooLarge);
  text.resize(*got);
  const Error notJSON = Error::New(path + " nao e um objeto JSON");
  // nlohmann's reader would take a NUL byte for the end of the text.
  if (text.find('\0') != std::string::npos) return Fail(notJSON);
  // With exceptions off, bad JSON comes back as a discarded value; a valid array, string or number
  // is refused as well, because only an object is accepted.
  ordered_json doc = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(notJSON);
  return std::optional<ordered_json>(std::move(doc));
}

// These labels prefix the error of a refused address; the final return covers a value outside the
// enum.
const char* SourceLabel(ServerSource source) {
  switch (source) {
    case ServerSource::kCommandLine:
      return "--server";
    case ServerSource::kEnvironment:
      return kServerEnvVar;
    case ServerSource::kConfigFile:
      return kConfigFileName;
    case ServerSource::kBuildDefault:
      return "padrao desta versao";
  }
  return "";
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  int parts = 0;
  std::optional<int> first;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    const std::string_view part =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::optional<int> v = Octet(part);
    if (!v) return false;
    if (parts == 0) first = v;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4 && first == 127;
}

Result<std::string> CheckServerURL(std::string_view text, const ServerEnv& env) {
  std::string given(TrimSpace(text));
  if (given.empty()) return Fail(Error::New("informe o endereco do servidor"));
  if (given.find("://") == std::string::npos) given.insert(0, "https://");
  Result<http::Url> parsed = http::ParseUrl(given);
  if (!parsed) return Fail(parsed.error());
  http::Url u = std::move(*parsed);
  // A '#' anywhere in the given text is refused, while the query is judged on the parsed URL.
  if (!u.query.empty() || given.find('#') != std::string::npos) {
    return Fail(Error::New("o endereco do servidor nao pode ter ? nem #: " + given));
  }
  const std::string origin = Origin(u);
  if (u.scheme == "http") {
    if (!IsLoopbackHost(u.host)) {
      return Fail(Error::New("o endereco " + origin + " nao e seguro: use https://"));
    }
    // A proxy elsewhere would see the password on its way to loopback.
    const http::EnvReader read = env ? http::EnvReader(env) : [](const char*) {
      return std::string();
    };
    // A failed ChooseProxy, a choice that is not a named proxy, or a named proxy on loopback lets
    // the address through.
    Result<http::ProxyChoice> proxy = http::ChooseProxy(u, read);
    if (proxy && proxy->kind == http::ProxyChoice::Kind::kNamed &&
        !IsLoopbackHost(proxy->host)) {
      return Fail(Error::New("o endereco " + origin + " passaria pelo proxy " +
                             proxy->HostPort() + " sem criptografia: use https:// ou inclua " +
                             u.host + " em NO_PROXY"));
    }
  }
  std::string out = u.Text();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool SameServer(std::string_view a, std::string_view b) {
  // Both checks read an empty environment, so proxy variables can neither refuse an address nor
  // make two addresses differ.
  const ServerEnv none = [](const char*) { return std::string(); };
  Result<std::string> ca = CheckServerURL(a, none), cb = CheckServerURL(b, none);
  if (ca && cb) return *ca == *cb;
  // Example of the fallback: " x/" equals "x", but "X" does not equal "x", because nothing is
  // lowered here.
  auto bare = [](std::string_view s) {
    s = TrimSpace(s);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  return bare(a) == bare(b);
}

Result<std::optional<std::string>> ReadConfigServer(const std::string& path) {
  Result<std::optional<ordered_json>> doc = ReadConfigObject(path);
  if (!doc) return Fail(doc.error());
  if (!doc->has_value()) return std::nullopt;
  const ordered_json& obj = **doc;
  auto it = obj.find("server");
  // An absent or null member, or text of only blanks, means no server; any other JSON type is an
  // error naming the file.
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return Fail(Error::New(path + ": \"server\" deve ser um texto"));
  std::string server = it->get<std::string>();
  if (TrimSpace(server).empty()) return std::nullopt;
  return std::optional<std::string>(std::move(server));
}

Status WriteConfigServer(const std::string& path, const std::string& url) {
  auto failed = [&](const Error& e) { return Fail(Error::Wrap("erro ao salvar " + path + ": %w", e)); };
  // The other members of a file that reads are kept; one that does not is replaced.
  ordered_json doc = ordered_json::object();
  if (Result<std::optional<ordered_json>> old = ReadConfigObject(path); old && old->has_value()) {
    doc = std::move(**old);
  }
  doc["server"] = url;
  // Written with two-space indentation and a final newline; invalid UTF-8 in the members that are
  // kept is replaced rather than thrown on.
  const std::string text = doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";

  if (Status made = MakeDirs(DirName(path)); !made) return failed(made.error());
  // A name of its own: two programs saving at once never share a file.
  Result<std::string> tag = RandomHex(16);
  if (!tag) return failed(tag.error());
  const std::string tmp = path + "." + *tag + ".tmp";
  Result<File> f = File::Create(tmp, File::kExclusive);
  if (!f) return failed(f.error());
  Status st = f->WriteAll(text);
  // Each step runs only if the one before succeeded, and the file is closed in either case before
  // any rename.
  if (st) st = f->Sync();
  f->Close();
  if (st) st = RenameReplacing(tmp, path);
  if (!st) {
    IgnoreError(RemoveFile(tmp), "the save's failure is the one reported");
    return failed(st.error());
  }
  return {};
}

Result<std::string> SaveServer(std::string_view text, const std::string& configPath,
                               const ServerEnv& env) {
  Result<std::string> url = CheckServerURL(text, env);
  if (!url) return Fail(url.error());
  // Nothing is written when the check fails; the returned text is the normalized address, not the
  // input.
  if (Status saved = WriteConfigServer(configPath, *url); !saved) return Fail(saved.error());
  return url;
}

std::string ConfigPathBeside(const std::string& statePath) {
  const std::string dir = DirName(statePath);
  std::string out = dir;
  // A separator is added unless the folder already ends in one: a folder of "/var/x" gives
  // "/var/x/config.json", and an empty folder gives a separator followed by the name.
  if (out.empty() || kPathSeparators.find(out.back()) == std::string_view::npos) {
    out.push_back(kPathSeparator);
  }
  return out + kConfigFileName;
}

std::string BuildDefaultServer() { return VX_DEFAULT_SERVER_URL; }

ServerSetting ResolveServer(const ServerInputs& in) {
  ServerSetting s;
  s.configPath = in.configPath;
  // take records the source even on failure, so a refused address stays tied to its source and no
  // later source is tried.
  auto take = [&](ServerSource source, std::string_view text) {
    s.source = source;
    Result<std::string> url = CheckServerURL(text, in.env);
    if (url) {
      s.url = std::move(*url);
    } else {
      s.url = Fail(Error::Wrap(std::string(SourceLabel(source)) + ": %w", url.error()));
    }
    return s;
  };
  // An empty environment value counts as unset, but an empty --server value is taken, and the
  // check refuses it.
  if (in.commandLine) return take(ServerSource::kCommandLine, *in.commandLine);
  if (!in.environment.empty()) return take(ServerSource::kEnvironment, in.environment);
  // Here s.source changes only on success, so a config file that ends in a note leaves take to set
  // the source for the build default.
  if (!in.configPath.empty()) {
    Result<std::optional<std::string>> configured = ReadConfigServer(in.configPath);
    if (!configured) {
      s.notes.push_back(Error::Wrap("configuracao ignorada: %w", configured.error()).message());
    } else if (configured->has_value()) {
      Result<std::string> url = CheckServerURL(**configured, in.env);
      if (url) {
        s.source = ServerSource::kConfigFile;
        s.url = std::move(*url);
        return s;
      }
      s.notes.push_back(
          Error::Wrap("configuracao ignorada: " + in.configPath + ": %w", url.error()).message());
    }
  }
  return take(ServerSource::kBuildDefault, in.buildDefault);
}

std::string ProcessEnv(const char* name) { return GetEnv(name).value_or(""); }

ServerSetting ServerSettingFromProcess(std::optional<std::string> commandLine) {
  ServerInputs in;
  in.commandLine = std::move(commandLine);
  // ProcessEnv also serves as env, so the proxy check reads this process's proxy variables.
  in.environment = ProcessEnv(kServerEnvVar);
  in.configPath = ConfigPathBeside(DefaultStatePath());
  in.buildDefault = BuildDefaultServer();
  in.env = ProcessEnv;
  return ResolveServer(in);
}

std::string SourceText(const ServerSetting& s) {
  // For config, people see the file's full path rather than the bare name SourceLabel would give.
  if (s.source == ServerSource::kConfigFile) return s.configPath;
  return SourceLabel(s.source);
}

// Machine keys, apart from SourceLabel's texts; the final return covers a value outside the enum.
const char* SourceKey(ServerSource source) {
  switch (source) {
    case ServerSource::kCommandLine:
      return "command_line";
    case ServerSource::kEnvironment:
      return "environment";
    case ServerSource::kConfigFile:
      return "config";
    case ServerSource::kBuildDefault:
      return "default";
  }
  return "";
}

}  // namespace vx
