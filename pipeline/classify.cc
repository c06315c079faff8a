#include "pipeline/classify.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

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

// For each byte that can follow '<', the set of rows (bit i = row i) whose
// marker continues with that byte. Bits ascend in table order.
constexpr std::array<uint32_t, 256> BuildRowsByNextByte() {
  std::array<uint32_t, 256> rows{};
  for (size_t i = 1; i < kMarkerCount; ++i) {
    rows[static_cast<unsigned char>(kMarkers[i].text[1])] |= uint32_t{1} << i;
  }
  return rows;
}
constexpr std::array<uint32_t, 256> kRowsByNextByte = BuildRowsByNextByte();

}  // namespace

Result<std::string> readHead(const std::string& path, size_t n) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  std::string head;
  ssize_t got = 0;
  int readErr = 0;
  head.resize_and_overwrite(n, [&](char* buf, size_t size) {
    got = read(fd, buf, size);
    if (got < 0) readErr = errno;
    return got > 0 ? static_cast<size_t>(got) : 0;
  });
  close(fd);
  if (got < 0) return Fail(Error::FromErrno(readErr));
  if (got == 0) return Fail(Error::New("EOF", ErrorKind::kEndOfFile));
  return head;
}

// One pass that finds, among all marker occurrences in the examined bytes,
// the one of the earliest row; that is the verdict that testing the rows one
// by one would give. "Envelope" (row 0) is searched first. Then every '<' is
// a candidate start for the other rows, and only rows before the best found
// so far are tried. A Protocol row ends the search at once: no row before it
// gives another verdict.
Classification ClassifyXML(std::string_view head) {
  const size_t len = head.size() < kHeadSize ? head.size() : kHeadSize;
  if (len == 0) return kOther;
  const char* const begin = head.data();
  const char* const end = begin + len;
  if (memmem(begin, len, "Envelope", 8) != nullptr) return kMarkers[0].verdict;

  size_t best = kMarkerCount;
  const char* p = begin;
  while (p + 1 < end) {
    p = static_cast<const char*>(memchr(p, '<', static_cast<size_t>(end - p - 1)));
    if (p == nullptr) break;
    uint32_t rows = kRowsByNextByte[static_cast<unsigned char>(p[1])];
    rows &= (uint32_t{1} << best) - 1;
    const size_t room = static_cast<size_t>(end - p);
    while (rows != 0) {
      size_t row = static_cast<size_t>(__builtin_ctz(rows));
      rows &= rows - 1;
      std::string_view m = kMarkers[row].text;
      if (m.size() <= room && memcmp(p + 2, m.data() + 2, m.size() - 2) == 0) {
        if (row < kFirstDocumentRow) return kMarkers[row].verdict;
        best = row;
        break;
      }
    }
    ++p;
  }
  return best < kMarkerCount ? kMarkers[best].verdict : kOther;
}

}  // namespace vx
