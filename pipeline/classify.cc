#include "pipeline/classify.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vx {

namespace {

// The decision table, in test order. The first marker found decides.
struct Marker {
  std::string_view text;
  Classification verdict;
};
constexpr Classification kProtocol{CategoryProtocol, "Protocolo"};
constexpr Classification kOther{CategoryOther, "OUTROS"};
constexpr Marker kMarkers[] = {
    {"Envelope", kProtocol},
    {"<ProcInutNFe", kProtocol},
    {"<procInutNFe", kProtocol},
    {"<retConsSitNFe", kProtocol},
    {"<consSitNFe", kProtocol},
    {"<enviNFe", kProtocol},
    {"<retEnviNFe", kProtocol},
    {"<consStatServ", kProtocol},
    {"<retConsStatServ", kProtocol},
    {"<envEvento", kProtocol},
    {"<retEnvEvento", kProtocol},
    {"<inutNFe", kProtocol},
    {"<consReciNFe", kProtocol},
    {"<retConsReciNFe", kProtocol},
    {"<NFeDFe", kProtocol},
    {"<nfeProc", {CategoryDocument, "NFe"}},
    {"<NFe", {CategoryDocument, "NFe"}},
    {"<CFeCanc", {CategoryDocument, "CFeCanc"}},
    {"<CFe", {CategoryDocument, "CFe"}},
    {"<CTe", {CategoryDocument, "CTe"}},
    {"<procEventoNFe", {CategoryDocument, "EventoNFe"}},
    {"<procEventoCTe", {CategoryDocument, "EventoCTe"}},
    {"<CompNfse", {CategoryDocument, "NFSe"}},
    {"<retInutNFe", {CategoryDocument, "InutNFe"}},
    {"<retInutCTe", {CategoryDocument, "InutCTe"}},
};
constexpr size_t kMarkerCount = std::size(kMarkers);
static_assert(kMarkerCount <= 32);

// Every marker after the first starts with '<' and gives Protocol exactly
// when its row comes before this one.
constexpr size_t kFirstDocumentRow = 15;

constexpr bool CheckTable() {
  if (kMarkers[0].text != "Envelope") return false;
  for (size_t i = 1; i < kMarkerCount; ++i) {
    if (kMarkers[i].text.size() < 2 || kMarkers[i].text[0] != '<') return false;
    bool protocol = kMarkers[i].verdict.category == CategoryProtocol;
    if (protocol != (i < kFirstDocumentRow)) return false;
  }
  return true;
}
static_assert(CheckTable());

// For each byte value, the set of rows (bit i = row i) whose marker has
// that byte at `offset`. Bits ascend in table order. The rows that can
// start at a '<' at p are those of p[1] and p[2] together.
constexpr size_t kShortestTag = 4;  // "<NFe", "<CFe", "<CTe"
constexpr std::array<uint32_t, 256> BuildRowsByByte(size_t offset) {
  std::array<uint32_t, 256> rows{};
  for (size_t i = 1; i < kMarkerCount; ++i) {
    rows[static_cast<unsigned char>(kMarkers[i].text[offset])] |= uint32_t{1} << i;
  }
  return rows;
}
constexpr std::array<uint32_t, 256> kRowsByByte1 = BuildRowsByByte(1);
constexpr std::array<uint32_t, 256> kRowsByByte2 = BuildRowsByByte(2);

// A marker as two 8-byte words and masks, for comparing 16 bytes at once
// with two unaligned loads.
constexpr size_t kWideBytes = 16;
struct Pattern {
  uint64_t word[2];
  uint64_t mask[2];
};

constexpr Pattern MakePattern(std::string_view text) {
  std::array<unsigned char, 8> w[2]{}, m[2]{};
  for (size_t i = 0; i < text.size(); ++i) {
    w[i / 8][i % 8] = static_cast<unsigned char>(text[i]);
    m[i / 8][i % 8] = 0xff;
  }
  return Pattern{{std::bit_cast<uint64_t>(w[0]), std::bit_cast<uint64_t>(w[1])},
                 {std::bit_cast<uint64_t>(m[0]), std::bit_cast<uint64_t>(m[1])}};
}

constexpr std::array<Pattern, kMarkerCount> BuildPatterns() {
  std::array<Pattern, kMarkerCount> out{};
  for (size_t i = 0; i < kMarkerCount; ++i) out[i] = MakePattern(kMarkers[i].text);
  return out;
}
constexpr std::array<Pattern, kMarkerCount> kPatterns = BuildPatterns();

constexpr bool MarkersFitPatterns() {
  for (size_t i = 0; i < kMarkerCount; ++i) {
    if (kMarkers[i].text.size() > kWideBytes) return false;
    if (i > 0 && kMarkers[i].text.size() < kShortestTag) return false;
  }
  return kMarkers[0].text.size() == 8;
}
static_assert(MarkersFitPatterns());

inline uint64_t Load64(const char* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The search of one head: where the examined bytes end, and the earliest
// document row found so far.
class Search {
 public:
  explicit Search(const char* end) : end_(end) {}

  // True when "Envelope" starts at `p`.
  bool EnvelopeAt(const char* p) const {
    return end_ - p >= 8 && Load64(p) == kPatterns[0].word[0];
  }

  // Tries the rows before `best_` at the '<' at `p`. True when a Protocol
  // row matches: the verdict is then settled.
  bool TagAt(const char* p) {
    const ptrdiff_t room = end_ - p;
    if (room >= static_cast<ptrdiff_t>(kWideBytes)) return WideTagAt(p);
    if (room < static_cast<ptrdiff_t>(kShortestTag)) return false;
    for (uint32_t rows = Candidates(p); rows != 0; rows &= rows - 1) {
      const size_t row = static_cast<size_t>(__builtin_ctz(rows));
      std::string_view m = kMarkers[row].text;
      if (static_cast<ptrdiff_t>(m.size()) <= room && memcmp(p, m.data(), m.size()) == 0) {
        return Found(row);
      }
    }
    return false;
  }

  // TagAt for a '<' with at least kWideBytes bytes from `p` to the end.
  bool WideTagAt(const char* p) {
    uint32_t rows = Candidates(p);
    if (rows == 0) return false;
    const uint64_t a = Load64(p), b = Load64(p + 8);
    do {
      const size_t row = static_cast<size_t>(__builtin_ctz(rows));
      const Pattern& pt = kPatterns[row];
      if ((((a ^ pt.word[0]) & pt.mask[0]) | ((b ^ pt.word[1]) & pt.mask[1])) == 0) {
        return Found(row);
      }
      rows &= rows - 1;
    } while (rows != 0);
    return false;
  }

  size_t best() const { return best_; }

 private:
  // The rows before best_ that may start at the '<' at `p`.
  // REQUIRES: p[1] and p[2] lie within the examined bytes.
  uint32_t Candidates(const char* p) const {
    return kRowsByByte1[static_cast<unsigned char>(p[1])] &
           kRowsByByte2[static_cast<unsigned char>(p[2])] & ((uint32_t{1} << best_) - 1);
  }

  bool Found(size_t row) {
    best_ = row;
    return row < kFirstDocumentRow;
  }

  const char* const end_;
  size_t best_ = kMarkerCount;
};

}  // namespace

Result<size_t> readHeadAt(int dirfd, const char* name, char* buf, size_t n) {
  int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  ssize_t got = read(fd, buf, n);
  int readErr = errno;
  close(fd);
  if (got < 0) return Fail(Error::FromErrno(readErr));
  if (got == 0) return Fail(Error::New("EOF", ErrorKind::kEndOfFile));
  return static_cast<size_t>(got);
}

Result<std::string> readHead(const std::string& path, size_t n) {
  std::string head;
  Result<size_t> got = 0;
  head.resize_and_overwrite(n, [&](char* buf, size_t size) {
    got = readHeadAt(AT_FDCWD, path.c_str(), buf, size);
    return got ? *got : 0;
  });
  if (!got) return Fail(got.error());
  return head;
}

// One pass that finds, among all marker occurrences in the examined bytes,
// the one of the earliest row; that is the verdict that testing the rows one
// by one would give. Every '<' is a candidate start for rows 1 and up, and
// only rows before the best found so far are tried there; every 'E' is a
// candidate for "Envelope" (row 0). A Protocol row ends the search at once:
// no row before it gives another verdict.
Classification ClassifyXML(std::string_view head) {
  const size_t len = head.size() < kHeadSize ? head.size() : kHeadSize;
  if (len == 0) return kOther;
  const char* p = head.data();
  const char* const end = p + len;
  Search search(end);
#if defined(__SSE2__)
  // Thirty-two positions at a time. A '<' is a candidate unless a '/'
  // follows (a closing tag); an 'E' only when an 'n' follows. The loop stops
  // while every position it looks at still has kWideBytes bytes after it.
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i bigE = _mm_set1_epi8('E');
  const __m128i smallN = _mm_set1_epi8('n');
  auto masks = [&](const char* q, uint32_t* tags, uint32_t* es) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
    *tags = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(next, slash), _mm_cmpeq_epi8(v, lt))));
    *es = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v, bigE), _mm_cmpeq_epi8(next, smallN))));
  };
  for (; end - p >= static_cast<ptrdiff_t>(32 + kWideBytes); p += 32) {
    uint32_t tagsLo, esLo, tagsHi, esHi;
    masks(p, &tagsLo, &esLo);
    masks(p + 16, &tagsHi, &esHi);
    uint32_t tags = tagsLo | tagsHi << 16, es = esLo | esHi << 16;
    for (; es != 0; es &= es - 1) {
      if (Load64(p + __builtin_ctz(es)) == kPatterns[0].word[0]) return kMarkers[0].verdict;
    }
    for (; tags != 0; tags &= tags - 1) {
      if (search.WideTagAt(p + __builtin_ctz(tags))) return kProtocol;
    }
  }
#endif
  for (; p < end; ++p) {
    if (*p == 'E' && search.EnvelopeAt(p)) return kMarkers[0].verdict;
    if (*p == '<' && search.TagAt(p)) return kProtocol;
  }
  return search.best() < kMarkerCount ? kMarkers[search.best()].verdict : kOther;
}

}  // namespace vx
