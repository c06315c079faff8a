#include "pipeline/classify.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/os/file.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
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

Result<std::string> readHead(const std::string& path, size_t n) {
  std::string head;
  Result<size_t> got = 0;
  head.resize_and_overwrite(n, [&](char* buf, size_t size) {
    got = ReadHeadAt(kNoFolder, path.c_str(), buf, size);
    return got ? *got : 0;
  });
  if (!got) return Fail(got.error());
  return head;
}

namespace {

// A byte set as two 16-entry nibble tables, for a vector filter: a byte b
// passes when lo[b & 15] & hi[b >> 4] is not zero. Every member passes;
// a few other bytes may pass too, and the exact test after the filter
// turns them away.
struct NibbleSet {
  std::array<uint8_t, 16> lo;
  std::array<uint8_t, 16> hi;
};

constexpr NibbleSet BuildNibbleSet(const std::array<uint32_t, 256>& rowsByByte) {
  NibbleSet set{};
  for (size_t b = 0; b < 256; ++b) {
    if (rowsByByte[b] == 0) continue;
    const uint8_t bit = static_cast<uint8_t>(1u << ((b >> 4) & 7));
    set.lo[b & 15] |= bit;
    set.hi[b >> 4] |= bit;
  }
  return set;
}
// The bytes that may follow a '<' that starts a marker, and the bytes after.
alignas(16) constexpr NibbleSet kSecondBytes = BuildNibbleSet(kRowsByByte1);
alignas(16) constexpr NibbleSet kThirdBytes = BuildNibbleSet(kRowsByByte2);

constexpr bool NibbleSetsKeepEveryMarker() {
  for (size_t i = 1; i < kMarkerCount; ++i) {
    const auto b1 = static_cast<unsigned char>(kMarkers[i].text[1]);
    const auto b2 = static_cast<unsigned char>(kMarkers[i].text[2]);
    if ((kSecondBytes.lo[b1 & 15] & kSecondBytes.hi[b1 >> 4]) == 0) return false;
    if ((kThirdBytes.lo[b2 & 15] & kThirdBytes.hi[b2 >> 4]) == 0) return false;
  }
  return true;
}
static_assert(NibbleSetsKeepEveryMarker());

// The candidates of one block of 32 positions at `p`: bit k of `es` for an
// 'E' at p + k followed by 'n', bit k of `tags` for a '<' at p + k that may
// start a marker. Returns true when the verdict is settled: `*out` holds it.
inline bool TryBlock(Search& search, const char* p, uint32_t tags, uint32_t es,
                     Classification* out) {
  for (; es != 0; es &= es - 1) {
    if (Load64(p + __builtin_ctz(es)) == kPatterns[0].word[0]) {
      *out = kMarkers[0].verdict;
      return true;
    }
  }
  for (; tags != 0; tags &= tags - 1) {
    if (search.WideTagAt(p + __builtin_ctz(tags))) {
      *out = kProtocol;
      return true;
    }
  }
  return false;
}

// Byte by byte from `p` to the end of the examined bytes, then the verdict.
Classification FinishScalar(Search& search, const char* p, const char* end) {
  for (; p < end; ++p) {
    if (*p == 'E' && search.EnvelopeAt(p)) return kMarkers[0].verdict;
    if (*p == '<' && search.TagAt(p)) return kProtocol;
  }
  return search.best() < kMarkerCount ? kMarkers[search.best()].verdict : kOther;
}

// The block loops stop while every position they look at still has
// kWideBytes bytes after it, so WideTagAt and the loads of the next bytes
// stay inside the head.
constexpr ptrdiff_t kBlockRoom = 32 + static_cast<ptrdiff_t>(kWideBytes);

Classification ClassifyScalar(const char* p, const char* end) {
  Search search(end);
  return FinishScalar(search, p, end);
}

#if defined(__SSE2__)
// Sixteen positions per vector. A '<' is a candidate unless a '/' follows
// (a closing tag); an 'E' only when an 'n' follows.
Classification ClassifySSE2(const char* p, const char* end) {
  Search search(end);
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
  Classification verdict;
  for (; end - p >= kBlockRoom; p += 32) {
    uint32_t tagsLo, esLo, tagsHi, esHi;
    masks(p, &tagsLo, &esLo);
    masks(p + 16, &tagsHi, &esHi);
    if (TryBlock(search, p, tagsLo | tagsHi << 16, esLo | esHi << 16, &verdict)) return verdict;
  }
  return FinishScalar(search, p, end);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
#define VX_HAVE_AVX2_PATH 1

// 0xff in each lane whose byte is surely not in `set` (see NibbleSet).
__attribute__((target("avx2"))) inline __m256i NotIn(__m256i x, __m256i lo, __m256i hi) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i l = _mm256_shuffle_epi8(lo, _mm256_and_si256(x, nibble));
  const __m256i h = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
  return _mm256_cmpeq_epi8(_mm256_and_si256(l, h), _mm256_setzero_si256());
}

__attribute__((target("avx2"))) inline __m256i LoadTable(const std::array<uint8_t, 16>& t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

// Thirty-two positions per vector. A '<' is a candidate only when the two
// bytes after it may continue a marker, which leaves a few per head instead
// of one per tag; an 'E' only when an 'n' follows.
__attribute__((target("avx2"))) Classification ClassifyAVX2(const char* p, const char* end) {
  Search search(end);
  const __m256i lt = _mm256_set1_epi8('<');
  const __m256i bigE = _mm256_set1_epi8('E');
  const __m256i smallN = _mm256_set1_epi8('n');
  const __m256i lo1 = LoadTable(kSecondBytes.lo), hi1 = LoadTable(kSecondBytes.hi);
  const __m256i lo2 = LoadTable(kThirdBytes.lo), hi2 = LoadTable(kThirdBytes.hi);
  Classification verdict;
  for (; end - p >= kBlockRoom; p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i n1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i n2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
    const __m256i miss = _mm256_or_si256(NotIn(n1, lo1, hi1), NotIn(n2, lo2, hi2));
    const auto tags = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_andnot_si256(miss, _mm256_cmpeq_epi8(v, lt))));
    const auto es = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(v, bigE), _mm256_cmpeq_epi8(n1, smallN))));
    if ((tags | es) != 0 && TryBlock(search, p, tags, es, &verdict)) return verdict;
  }
  return FinishScalar(search, p, end);
}
#endif

bool CPUHasAVX2() {
#if defined(VX_HAVE_AVX2_PATH)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

}  // namespace

namespace classify_internal {

std::vector<Path> AvailablePaths() {
  std::vector<Path> paths = {Path::kScalar};
#if defined(__SSE2__)
  paths.push_back(Path::kSSE2);
#endif
  if (CPUHasAVX2()) paths.push_back(Path::kAVX2);
  return paths;
}

// One pass that finds, among all marker occurrences in the examined bytes,
// the one of the earliest row; that is the verdict that testing the rows one
// by one would give. Every '<' is a candidate start for rows 1 and up, and
// only rows before the best found so far are tried there; every 'E' is a
// candidate for "Envelope" (row 0). A Protocol row ends the search at once:
// no row before it gives another verdict. The paths differ only in how
// many positions they rule out at a time.
Classification ClassifyXMLWith(std::string_view head, Path path) {
  const size_t len = head.size() < kHeadSize ? head.size() : kHeadSize;
  if (len == 0) return kOther;
  const char* const p = head.data();
  const char* const end = p + len;
  switch (path) {
#if defined(VX_HAVE_AVX2_PATH)
    case Path::kAVX2:
      if (CPUHasAVX2()) return ClassifyAVX2(p, end);
      [[fallthrough]];
#endif
#if defined(__SSE2__)
    case Path::kSSE2:
      return ClassifySSE2(p, end);
#endif
    default:
      return ClassifyScalar(p, end);
  }
}

}  // namespace classify_internal

Classification ClassifyXML(std::string_view head) {
  static const classify_internal::Path best = classify_internal::AvailablePaths().back();
  return classify_internal::ClassifyXMLWith(head, best);
}

}  // namespace vx
