/*
 * Portable choices for the WebView2 loader: parsing and comparing dotted versions, choosing one
 * runtime among the candidates found, and building the Windows paths it needs. ChooseRuntime drops
 * candidates that have no client or no comparable version, remembers the newest one below the
 * minimum, and otherwise prefers the lowest-ranked source. No function here keeps state.
 */
#include "platform/shell/webview_loader.h"

#include <cstdint>
#include <vector>

namespace vx {
namespace {

// The numbers of a dotted version, or empty when it is not one.
std::optional<std::vector<uint64_t>> VersionParts(std::string_view text) {
  std::vector<uint64_t> parts;
  uint64_t n = 0;
  size_t digits = 0;
  // The loop runs one step past the end, so the last number is closed like the others. For
  // example, "99.0.1150.38" gives {99, 0, 1150, 38}, while "", "1." and "1..2" give nullopt.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (digits == 0) return std::nullopt;
      parts.push_back(n);
      n = 0;
      digits = 0;
    } else if (text[i] >= '0' && text[i] <= '9') {
      // Nine digits per part keep n at most 999999999, far inside uint64_t.
      if (++digits > 9) return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    } else {
      return std::nullopt;
    }
  }
  return parts;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Lower ranks are preferred; the registrations share one.
int Rank(RuntimeSource source) {
  switch (source) {
    case RuntimeSource::kVariable:
      return 0;
    case RuntimeSource::kBesideProgram:
      return 1;
    case RuntimeSource::kMachine:
    case RuntimeSource::kUser:
      break;
  }
  // kMachine and kUser both rank 2, so neither is preferred over the other by source.
  return 2;
}

// Whether `a` is newer than `b`; both are valid versions.
bool Newer(const std::string& a, const std::string& b) {
  auto cmp = CompareVersions(a, b);
  // A pair that cannot be compared counts as not newer.
  return cmp && *cmp > 0;
}

}  // namespace

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto pa = VersionParts(a);
  auto pb = VersionParts(b);
  if (!pa || !pb) return std::nullopt;
  // Missing parts count as 0. For example, "1.2" equals "1.2.0", and "1.10" is newer than "1.9".
  for (size_t i = 0; i < pa->size() || i < pb->size(); ++i) {
    uint64_t x = i < pa->size() ? (*pa)[i] : 0;
    uint64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Ranks 0 and 1 are Fixed Version folders (type 1); the registrations are Evergreen (type 0).
int RuntimeTypeOf(RuntimeSource source) { return Rank(source) < 2 ? 1 : 0; }

RuntimeChoice ChooseRuntime(std::span<const RuntimeCandidate> candidates,
                            std::string_view minimum) {
  RuntimeChoice choice;
  const RuntimeCandidate* best = nullptr;
  for (const RuntimeCandidate& c : candidates) {
    if (!c.hasClient) continue;
    auto cmp = CompareVersions(c.version, minimum);
    if (!cmp) continue;  // unknown version
    if (*cmp < 0) {
      // Only a strictly newer version replaces the remembered one.
      if (choice.newestTooOld.empty() || Newer(c.version, choice.newestTooOld)) {
        choice.newestTooOld = c.version;
      }
      continue;
    }
    // A lower rank always wins. Within rank 0 or 1 the first listed is kept. Within rank 2 only a
    // strictly newer version replaces the current best, so of two equal versions the first stays.
    if (!best || Rank(c.source) < Rank(best->source) ||
        (Rank(c.source) == 2 && Rank(best->source) == 2 && Newer(c.version, best->version))) {
      best = &c;
    }
  }
  if (best) {
    choice.runtime = *best;
    // Once a runtime is chosen, the too-old note is cleared.
    choice.newestTooOld.clear();
  }
  return choice;
}

std::string VersionOfRegisteredFolder(std::string_view folder) {
  while (!folder.empty() && IsSeparator(folder.back())) folder.remove_suffix(1);
  size_t cut = folder.find_last_of("\\/");
  std::string_view last = cut == std::string_view::npos ? folder : folder.substr(cut + 1);
  if (!VersionParts(last)) return {};
  return std::string(last);
}

std::string JoinWindowsPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // For example, "C:\a" and "b" give "C:\a\b", "C:\a\" and "b" give "C:\a\b", and "" and "b" give
  // "b".
  if (!path.empty() && !IsSeparator(path.back())) path += '\\';
  path += name;
  return path;
}

std::string RuntimeClientPath(std::string_view folder, std::string_view arch) {
  std::string path = JoinWindowsPath(folder, "EBWebView");
  path = JoinWindowsPath(path, arch);
  return JoinWindowsPath(path, kRuntimeClientName);
}

std::string WebViewUserDataFolder(std::string_view localAppData) {
  return JoinWindowsPath(JoinWindowsPath(localAppData, "Vortanexa"), "WebView2");
}

}  // namespace vx
