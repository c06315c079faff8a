#include "platform/os/wide_text.h"

#include <cstdint>
#include <vector>

namespace vx {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

// Encodes one code point in 1 to 4 bytes chosen by its range; e.g. U+00E9 is below 0x800, so it
// gives 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The volume of an absolute path in the usual form, with its separator:
// "C:\" or "\\server\share\"; 0 when `p` has none.
size_t VolumeLength(std::u16string_view p) {
  // Drive form: "C:\x" gives 3; a bare "C:" or "C:x" has no separator, is drive-relative, and
  // falls through to 0.
  if (p.size() >= 3 && p[1] == u':' && IsSep(p[2])) return 3;
  // UNC form: skips the server name, then the share name; "\\srv\sh\x" gives 9, the length through
  // the separator after the share, and "\\srv\sh" with nothing after gives its whole length, 7.
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    size_t server = 2;
    while (server < p.size() && !IsSep(p[server])) ++server;
    size_t share = server + 1;
    while (share < p.size() && !IsSep(p[share])) ++share;
    return share < p.size() ? share + 1 : p.size();
  }
  return 0;
}

// Appends the elements of `rest` to `elements`, resolving "." and "..".
void AddElements(std::vector<std::u16string_view>& elements, std::u16string_view rest) {
  // The views pushed point into `rest`, so its storage must outlive `elements`; a ".." with
  // nothing before it is dropped, which keeps it from climbing above the volume.
  size_t i = 0;
  while (i < rest.size()) {
    size_t end = i;
    while (end < rest.size() && !IsSep(rest[end])) ++end;
    std::u16string_view e = rest.substr(i, end - i);
    // Steps past the separator; at the end of `rest` this lands beyond its size and ends the loop.
    i = end + 1;
    if (e.empty() || e == u".") continue;
    if (e == u"..") {
      if (!elements.empty()) elements.pop_back();
      continue;
    }
    elements.push_back(e);
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // ASCII bytes become one UTF-16 unit each, unchanged.
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t len;
    char32_t cp, min;
    // The lead byte fixes the sequence length, its payload bits and the smallest code point that
    // length may carry; a stray continuation byte or 0xF8 and above takes the else branch.
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // A truncated sequence or a byte that is not a continuation fails only the lead byte; the
    // bytes after it are decoded afresh from i + 1.
    bool ok = text.size() - i >= len;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    // Overlong forms (below min) and values above U+10FFFF are refused; e.g. 0xC0 0x80 decodes to
    // 0, below 0x80, so it gives one U+FFFD and the lone 0x80 then gives a second.
    if (!ok || cp < min || cp > 0x10FFFF) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // Above the BMP a surrogate pair is written: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D
    // then 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));  // a lone surrogate too (WTF-8)
    }
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // Only a high surrogate followed by a low one is joined; either half alone is encoded as its
    // own three-byte code point, the reverse of what Utf8ToUtf16 accepts.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::u16string ExtendedLengthPath(std::u16string_view path, std::u16string_view cwd) {
  // Paths already extended or in device form pass through as they are, with no separator or
  // element normalisation.
  if (path.size() >= 4 && IsSep(path[0]) && IsSep(path[1]) &&
      (path[2] == u'?' || path[2] == u'.') && IsSep(path[3])) {
    return std::u16string(path);
  }
  // Pick the volume and the elements that follow it.
  std::u16string volume;  // "C:" or "\\server\share"
  std::vector<std::u16string_view> elements;
  const size_t cwdVolume = VolumeLength(cwd);
  // Takes the current folder's volume without its trailing separator and, when `whole` is true,
  // its elements too, as the base that `path` is applied to.
  auto fromCwd = [&](bool whole) {
    std::u16string_view v = cwd.substr(0, cwdVolume);
    while (!v.empty() && IsSep(v.back())) v.remove_suffix(1);
    volume = v;
    if (whole) AddElements(elements, cwd.substr(cwdVolume));
  };
  if (const size_t v = VolumeLength(path); v > 0) {
    std::u16string_view vol = path.substr(0, v);
    while (!vol.empty() && IsSep(vol.back())) vol.remove_suffix(1);
    volume = vol;
    AddElements(elements, path.substr(v));
  } else if (path.size() >= 2 && path[1] == u':') {
    // "D:rest": relative to the current folder when it is on D:, else to
    // the root of D:.
    const bool sameDrive = cwdVolume == 3 && (cwd[0] | 0x20) == (path[0] | 0x20);
    if (sameDrive) {
      fromCwd(true);
    } else {
      volume = path.substr(0, 2);
    }
    AddElements(elements, path.substr(2));
  } else if (!path.empty() && IsSep(path[0])) {
    // Rooted path "\a": only the current folder's volume is kept, and the elements come from
    // `path` alone.
    fromCwd(false);
    AddElements(elements, path);
  } else {
    fromCwd(true);
    AddElements(elements, path);
  }

  std::u16string out = u"\\\\?\\";
  // A UNC volume becomes UNC\server\share with every separator turned into a backslash; e.g.
  // "//srv/sh/a" gives \\?\UNC\srv\sh\a.
  if (volume.size() >= 2 && IsSep(volume[0]) && IsSep(volume[1])) {
    out += u"UNC\\";
    for (char16_t c : std::u16string_view(volume).substr(2)) out.push_back(IsSep(c) ? u'\\' : c);
  } else {
    out += volume;
  }
  // The separator after the volume is always written, so an empty element list still gives the
  // volume's root; e.g. "C:\" gives \\?\C:\.
  out.push_back(u'\\');
  for (size_t k = 0; k < elements.size(); ++k) {
    if (k > 0) out.push_back(u'\\');
    out.append(elements[k]);
  }
  return out;
}

}  // namespace vx
