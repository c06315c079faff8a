/*
 * Turns the devserver's argument list into a CommandLine and supplies its help text.
 * ParseCommandLine walks the arguments once, splits "--name=value" forms, and dispatches on the
 * option name. Options that need a value take it inline or from the next argument; numbers go
 * through ParseCount, and accounts go through ParseAccount or ReadAccountFile, which all append to
 * options.accounts. The first failure ends parsing with an error, and a final check ties
 * --fail-burst to --fail-every.
 */
#include "tools/devserver/cli.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <string_view>

#include "base/strings.h"

namespace vx::devserver {
namespace {

// Accepts only a whole decimal string in [0, max]: "12x" leaves a character unparsed, "-1" parses
// but is below 0, and an out-of-range value sets ec. For example, "--port 70000" fails against max
// 65535.
Result<int64_t> ParseCount(std::string_view option, std::string_view value, int64_t max) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (value.empty() || ec != std::errc() || p != value.data() + value.size() || v < 0 || v > max) {
    // The string_views are not null-terminated, so they are printed with an explicit length.
    return Fail(Error::New(StrFormat("%.*s: expected a whole number from 0 to %lld, got \"%.*s\"",
                                     (int)option.size(), option.data(), (long long)max,
                                     (int)value.size(), value.data())));
  }
  return v;
}

// Splits at the first colon, so the password may hold colons: "a@b:x:y" gives email "a@b" and
// password "x:y". A leading colon or no colon fails; an empty password ("a@b:") is accepted.
Result<Account> ParseAccount(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Fail(Error::New("expected EMAIL:PASSWORD"));
  }
  return Account{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// Appends every account line to *out. On a bad line it returns an error naming the path and the
// 1-based line number, and the accounts read before that line stay in *out.
Status ReadAccountFile(const std::string& path, std::vector<Account>* out) {
  std::ifstream in(path);
  if (!in) return Fail(Error::New("--account-file: cannot read " + path));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Drops a trailing carriage return, so files with CRLF line ends parse like LF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto a = ParseAccount(line);
    // The line is not quoted: it holds a password.
    if (!a)
      return Fail(Error::New(StrFormat("%s:%d: expected EMAIL:PASSWORD", path.c_str(), number)));
    out->push_back(std::move(*a));
  }
  return {};
}

// The cap for counts that are stored into int fields, so the static_cast<int> calls below cannot
// overflow.
constexpr int64_t kMaxInt = std::numeric_limits<int>::max();

}  // namespace

Result<CommandLine> ParseCommandLine(std::span<const char* const> args) {
  CommandLine cl;
  Options& o = cl.options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::string_view value;
    bool inlineValue = false;
    // Only "--" options split at '=': "--port=0" gives name "--port" and value "0", while "-h=x"
    // stays whole and falls to "unknown option". The text after '=' may be empty.
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    // Rejects an inline value for an option that takes none, such as "--quiet=1".
    auto flag = [&]() -> Status {
      if (inlineValue) return Fail(Error::New(std::string(name) + " takes no value"));
      return {};
    };
    // Advances i when it consumes the next argument, so the outer loop does not read the value
    // again as an option. A next argument that starts with "--" is still taken as the value.
    auto take = [&]() -> Result<std::string_view> {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) return Fail(Error::New(std::string(name) + " needs a value"));
      return std::string_view(args[++i]);
    };
    auto count = [&](int64_t max) -> Result<int64_t> {
      auto v = take();
      if (!v) return Fail(v.error());
      return ParseCount(name, *v, max);
    };
    // Collects the outcome of flag() or ReadAccountFile; it is checked once, after the chain of
    // branches.
    Status st;
    if (name == "--help" || name == "-h") {
      st = flag();
      cl.help = true;
    } else if (name == "--quiet") {
      st = flag();
      cl.quiet = true;
    } else if (name == "--no-verify") {
      st = flag();
      o.verifyEntries = false;
    } else if (name == "--fail-refresh") {
      st = flag();
      o.faults.failRefresh = true;
    } else if (name == "--account") {
      auto v = take();
      if (!v) return Fail(v.error());
      auto a = ParseAccount(*v);
      if (!a) return Fail(Error::New("--account: expected EMAIL:PASSWORD"));
      o.accounts.push_back(std::move(*a));
    } else if (name == "--account-file") {
      auto v = take();
      if (!v) return Fail(v.error());
      st = ReadAccountFile(std::string(*v), &o.accounts);
    } else if (name == "--store") {
      auto v = take();
      if (!v) return Fail(v.error());
      // An empty storeDir is what DevServer::Store treats as keeping archives in memory, so an
      // empty --store value is refused here.
      if (v->empty()) return Fail(Error::New("--store needs a folder"));
      o.storeDir = std::string(*v);
    } else if (name == "--retry-after") {
      auto v = take();
      if (!v) return Fail(v.error());
      o.faults.retryAfter = std::string(*v);
    } else if (name == "--port") {
      auto v = count(65535);
      if (!v) return Fail(v.error());
      o.port = static_cast<int>(*v);
    } else if (name == "--token-ttl") {
      // Caps the seconds so that their count times 1,000,000 still fits in int64_t; the largest
      // value accepted is 9223372036854.
      auto v = count(std::numeric_limits<int64_t>::max() / 1000 / 1000);
      if (!v) return Fail(v.error());
      o.tokenTTL = std::chrono::seconds(*v);
    } else if (name == "--delay-ms") {
      auto v = count(kMaxInt);
      if (!v) return Fail(v.error());
      o.faults.delay = std::chrono::milliseconds(*v);
    } else if (name == "--fail-every" || name == "--fail-burst" || name == "--rate-limit-every" ||
               name == "--expire-tokens-after" || name == "--reset-every") {
      auto v = count(kMaxInt);
      if (!v) return Fail(v.error());
      int n = static_cast<int>(*v);
      if (name == "--fail-every") o.faults.failEvery = n;
      if (name == "--fail-burst") o.faults.failBurst = n;
      if (name == "--rate-limit-every") o.faults.rateLimitEvery = n;
      if (name == "--expire-tokens-after") o.faults.expireTokensAfter = n;
      if (name == "--reset-every") o.faults.resetEvery = n;
    } else {
      return Fail(Error::New("unknown option " + std::string(name)));
    }
    if (!st) return Fail(st.error());
  }
  // Checked only once --fail-every is set. An equal burst is allowed: with every 3 and burst 3,
  // every upload gets 503.
  if (o.faults.failEvery > 0 && o.faults.failBurst > o.faults.failEvery) {
    return Fail(Error::New("--fail-burst cannot exceed --fail-every"));
  }
  return cl;
}

// Returned verbatim for --help. When an option is added to the parser above, it should also be
// described here.
std::string UsageText() {
  return R"(Usage: vortanexa-devserver [OPTIONS]

Development processing server for the Vortanexa uploader. Listens on
127.0.0.1 only, prints its URL (http://127.0.0.1:PORT) as the first line of
standard output, logs one line per request on standard error, and serves
until SIGINT or SIGTERM.

Endpoints: POST /auth/login, POST /auth/refresh, POST /upload/zip-rar-processar.

Options:
  --port N                 listen on port N (default 0: a free port)
  --account EMAIL:PASSWORD an account that may sign in (repeatable)
  --account-file FILE      accounts, one EMAIL:PASSWORD per line ('#' comments)
  --token-ttl SECONDS      access-token lifetime (default 3600)
  --store DIR              store accepted archives as DIR/<seq>-<name>
                           (default: a new folder under $TMPDIR, printed on
                           standard error)
  --no-verify              read only an archive's directory; do not inflate
                           its entries and check their CRC-32
  --quiet                  no request log
  --help                   this text

Faults (uploads that pass the token check are numbered 1, 2, 3, ...; when
several rules hit one upload: reset, then 503, then 429):
  --fail-every N           answer 503 to every Nth upload
  --fail-burst K           ... and to the K-1 uploads before it (default 1)
  --rate-limit-every N     answer 429 to every Nth upload
  --retry-after VALUE      Retry-After of those 429 answers (default 1);
                           an empty VALUE omits the header
  --expire-tokens-after N  an access token serves N uploads, then counts as
                           expired (401) so that the client renews it
  --fail-refresh           answer 500 to every /auth/refresh
  --delay-ms N             hold every upload answer back N milliseconds
  --reset-every N          reset the connection (TCP RST) part-way through
                           the body of every Nth upload; no answer is sent

Exit status: 0 after SIGINT/SIGTERM or --help, 1 when it cannot start,
64 for a usage error.
)";
}

}  // namespace vx::devserver
