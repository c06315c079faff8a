/*
 * Chooses a request's proxy from the environment and tests a no-proxy list against the target
 * host. ChooseProxy reads the three variable pairs, lower-case name first. It uses the system's
 * settings only when all six are empty. It goes direct when the scheme's variable is empty or
 * NoProxyMatches names the host. Otherwise it parses the value with ParseAuthority. NoProxyMatches
 * reads one entry at a time, splits off a port, then compares addresses bit by bit or names by
 * dot-bounded suffix.
 */
#include "platform/http/http_proxy.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "platform/http/http_syntax.h"

namespace vx::http {

std::string ProxyChoice::HostPort() const {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<ProxyChoice> ChooseProxy(const Url& target, const EnvReader& env) {
  // Also returns the name the value came from, for the error text; when the lower-case variable is
  // empty, the upper-case name comes back even if that is empty too.
  auto first = [&env](const char* lower, const char* upper) -> std::pair<const char*, std::string> {
    std::string v = env(lower);
    if (!v.empty()) return {lower, v};
    return {upper, env(upper)};
  };
  auto [httpName, http] = first("http_proxy", "HTTP_PROXY");
  auto [httpsName, https] = first("https_proxy", "HTTPS_PROXY");
  auto [noName, no] = first("no_proxy", "NO_PROXY");
  ProxyChoice choice;
  // A no_proxy set with no proxy variable falls through and ends direct, not kSystem.
  if (http.empty() && https.empty() && no.empty()) {
    choice.kind = ProxyChoice::Kind::kSystem;
    return choice;
  }
  const bool secure = target.scheme == "https";
  std::string_view value = secure ? https : http;
  const char* name = secure ? httpsName : httpName;
  if (value.empty() || NoProxyMatches(no, target)) return choice;  // direct

  auto invalid = [name](const char* why) {
    return Fail(Error::New(StrFormat("proxy invalido em %s: %s", name, why)));
  };
  value = TrimBlanks(value);
  // A scheme counts only before "://": "proxy:3128" has SchemeOf "proxy" but no slashes, so it
  // stays whole as host and port.
  if (std::optional<std::string_view> scheme = SchemeOf(value);
      scheme && value.substr(scheme->size()).starts_with("://")) {
    if (Lower(*scheme) != "http") return invalid("esquema nao suportado");
    value.remove_prefix(scheme->size() + 3);
  }
  value = value.substr(0, value.find('/'));
  auto a = ParseAuthority(value);
  if (!a) return invalid(a.error().c_str());
  choice.kind = ProxyChoice::Kind::kNamed;
  choice.host = std::move(a->host);
  // An empty port after the colon ("p:") leaves the port unset, so it too becomes 1080.
  choice.port = a->port.value_or(1080);
  choice.user = std::move(a->user);
  choice.password = std::move(a->password);
  return choice;
}

bool NoProxyMatches(std::string_view list, const Url& target) {
  const std::string host = target.host;
  const std::vector<uint8_t> hostAddr = AddressBytes(host);
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = Lower(list.substr(i, end - i));
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    // An optional port: "name:port", "1.2.3.4:port", "[::1]:port".
    std::optional<int> port;
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size()) {
        if (entry[close + 1] != ':' || !(port = ParsePort(entry.substr(close + 2)))) continue;
      }
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      if (!(port = ParsePort(entry.substr(colon + 1)))) continue;
      entry.resize(colon);
    }
    if (port && *port != target.port) continue;

    if (!hostAddr.empty()) {
      size_t slash = entry.find('/');
      std::vector<uint8_t> addr = AddressBytes(entry.substr(0, slash));
      if (addr.size() != hostAddr.size()) continue;
      size_t bits = addr.size() * 8;
      if (slash != std::string::npos) {
        std::string_view len = std::string_view(entry).substr(slash + 1);
        if (len.empty() || len.size() > 3 ||
            !std::all_of(len.begin(), len.end(), IsDigit)) {
          continue;
        }
        bits = std::min<size_t>(bits, std::stoul(std::string(len)));
      }
      bool same = true;
      for (size_t b = 0; b < bits && same; ++b) {
        uint8_t mask = static_cast<uint8_t>(0x80 >> (b % 8));
        same = (addr[b / 8] & mask) == (hostAddr[b / 8] & mask);
      }
      if (same) return true;
      continue;
    }
    std::string_view name = entry;
    // "*.example.com", ".example.com" and "example.com" all reduce to "example.com"; trailing dots
    // go from entry and host alike.
    if (name.starts_with("*.")) name.remove_prefix(1);
    while (name.starts_with(".")) name.remove_prefix(1);
    while (name.ends_with(".")) name.remove_suffix(1);
    std::string_view h = host;
    while (h.ends_with(".")) h.remove_suffix(1);
    if (name.empty()) continue;
    // The suffix must follow a dot, so a.example.com matches but badexample.com does not.
    if (h == name || (h.size() > name.size() && h.ends_with(name) &&
                      h[h.size() - name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace vx::http
