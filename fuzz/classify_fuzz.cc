// ClassifyXML over arbitrary heads, against a plain reference: the marker
// table tried in order with std::string_view::find over the first kHeadSize
// bytes. Also: bytes past kHeadSize never change the verdict, and every
// verdict is one of the table's.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pipeline/classify.h"

namespace {

// One marker and the verdict it gives, as a plain text search would.
struct Row {
  std::string_view marker;
  vx::XMLCategory category;
  std::string_view label;
};

constexpr vx::XMLCategory kP = vx::CategoryProtocol;
constexpr vx::XMLCategory kD = vx::CategoryDocument;
// Order decides ties, since the first marker found wins: a head holding "<CFeCanc" also holds
// "<CFe" but must read CFeCanc, and "<NFeDFe" is tried before "<NFe".
constexpr Row kTable[] = {
    {"Envelope", kP, "Protocolo"},
    {"<ProcInutNFe", kP, "Protocolo"},
    {"<procInutNFe", kP, "Protocolo"},
    {"<retConsSitNFe", kP, "Protocolo"},
    {"<consSitNFe", kP, "Protocolo"},
    {"<enviNFe", kP, "Protocolo"},
    {"<retEnviNFe", kP, "Protocolo"},
    {"<consStatServ", kP, "Protocolo"},
    {"<retConsStatServ", kP, "Protocolo"},
    {"<envEvento", kP, "Protocolo"},
    {"<retEnvEvento", kP, "Protocolo"},
    {"<inutNFe", kP, "Protocolo"},
    {"<consReciNFe", kP, "Protocolo"},
    {"<retConsReciNFe", kP, "Protocolo"},
    {"<NFeDFe", kP, "Protocolo"},
    {"<nfeProc", kD, "NFe"},
    {"<NFe", kD, "NFe"},
    {"<CFeCanc", kD, "CFeCanc"},
    {"<CFe", kD, "CFe"},
    {"<CTe", kD, "CTe"},
    {"<procEventoNFe", kD, "EventoNFe"},
    {"<procEventoCTe", kD, "EventoCTe"},
    {"<CompNfse", kD, "NFSe"},
    {"<retInutNFe", kD, "InutNFe"},
    {"<retInutCTe", kD, "InutCTe"},
};

vx::Classification Reference(std::string_view head) {
  // A head shorter than kHeadSize is kept whole.
  head = head.substr(0, vx::kHeadSize);
  for (const Row& row : kTable) {
    if (head.find(row.marker) != std::string_view::npos) return {row.category, row.label};
  }
  // The verdict when no marker is found in the examined bytes.
  return {vx::CategoryOther, "OUTROS"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const vx::Classification got = vx::ClassifyXML(head);
  const vx::Classification want = Reference(head);
  FUZZ_CHECK(got.category == want.category && got.label == want.label);
  // Only longer inputs are cut; otherwise the cut equals the whole head.
  if (size > vx::kHeadSize) {
    const vx::Classification cut = vx::ClassifyXML(head.substr(0, vx::kHeadSize));
    FUZZ_CHECK(cut.category == got.category && cut.label == got.label);
  }
  return 0;
}
