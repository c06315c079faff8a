/*
 * Checks DetectDocKind, which reads the start of an XML text and returns a DocInfo: the document
 * or message kind and its Label, the 44-digit access key when one is found, the deciding element,
 * and the first inf* element's Id. One table of cases covers document roots, events, messages and
 * envelopes, unknown input, and markup the scan must pass over. Further tests fix the kHeadSize
 * limit and compare DetectDocKindInPrefix over a longer prefix. The last test walks the internal
 * name table so that every entry stays detectable by its bare start tag.
 */
#include "pipeline/doc_kind.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pipeline/classify.h"

namespace vx {
namespace {

// A 44-digit key that the cases read as NF-e unless a <mod> of 65 says NFC-e; it is also the
// expected key wherever a row expects kKey.
constexpr std::string_view kKey = "35210458716523000119550010000000221922299869";
// A second 44-digit key that makes the document NFC-e when no <mod> is present; the "<mod> wins"
// row shows that a <mod>55 overrides it.
constexpr std::string_view kKey65 = "41200323285089000185650010000013051817822496";
// XML declaration put before some roots to show that the scan passes over it.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// One row: a trace name, the input head, the expected Label() and the expected key, which is empty
// when no key may be found.
struct Case {
  const char* what;
  std::string head;
  std::string_view label;
  std::string_view key;
};

// Turns a string_view into a std::string, since string_view has no operator+ to build the heads
// with.
std::string S(std::string_view a) { return std::string(a); }

TEST(DocKind, KindsAndKeys) {
  // The leading space lets this attribute be pasted straight after an element name, as in
  // "<infNFe" + id + ">".
  const std::string id = " Id=\"NFe" + S(kKey) + "\"";
  // Key and label are judged apart: "unknown root" gives an empty label yet still yields the key.
  // A key comes from an Id of exactly 44 digits, bare or after the document's own prefix (not
  // "ID"), or from a ch* element of 44 digits. It never comes from a comment or CDATA, and the
  // first key found wins.
  const Case cases[] = {
      // Documents by their root, with the key from the Id of the inf element.
      {"NF-e", kDecl + "<NFe xmlns=\"x\"><infNFe versao=\"4.00\"" + id + "><ide><mod>55</mod>",
       "NF-e", kKey},
      {"processed NF-e", "<nfeProc><NFe><infNFe" + id + ">", "NF-e", kKey},
      {"NFC-e by <mod>", "<NFe><infNFe" + id + "><ide><cUF>35</cUF><mod>65</mod>", "NFC-e", kKey},
      {"NFC-e by the key's model digits", "<nfeProc><NFe><infNFe Id=\"NFe" + S(kKey65) + "\">",
       "NFC-e", kKey65},
      {"<mod> wins over the key's digits",
       "<NFe><infNFe Id=\"NFe" + S(kKey65) + "\"><ide><mod>55</mod>", "NF-e", kKey65},
      {"prefixed <mod>", "<n:NFe><n:infNFe" + id + "><n:ide><n:mod>65</n:mod>", "NFC-e com prefixo",
       kKey},
      {"namespace prefix on the root", "<nfe:NFe xmlns:nfe=\"x\"><nfe:infNFe" + id + ">",
       "NF-e com prefixo", kKey},
      {"a key of 44 digits without prefix", "<NFe><infNFe Id=\"" + S(kKey) + "\">", "NF-e", kKey},
      {"single quotes", "<NFe><infNFe Id='NFe" + S(kKey) + "'>", "NF-e", kKey},
      {"CT-e", "<cteProc><CTe><infCte Id=\"CTe" + S(kKey) + "\">", "CT-e", kKey},
      {"CT-e simplificado", "<CTeSimp><infCte>", "CT-e", ""},
      {"CT-e OS", "<cteOSProc><CTeOS><infCte>", "CT-e OS", ""},
      {"CF-e SAT", "<CFe><infCFe Id=\"CFe" + S(kKey) + "\">", "CF-e SAT", kKey},
      {"CF-e SAT cancelamento", "<CFeCanc><infCFe Id=\"CFe" + S(kKey) + "\">",
       "CF-e SAT cancelamento", kKey},
      {"NFS-e ABRASF", "<CompNfse><Nfse><InfNfse Id=\"1\">", "NFS-e ABRASF", ""},
      {"NFS-e nacional",
       "<NFSe xmlns=\"http://www.sped.fazenda.gov.br/nfse\"><infNFSe Id=\"NFS1\">",
       "NFS-e nacional", ""},
      {"municipal NFS-e", "<nfse><rps>", "NFS-e municipal", ""},
      {"MDF-e", "<mdfeProc><MDFe><infMDFe Id=\"MDFe" + S(kKey) + "\">", "MDF-e", kKey},
      {"BP-e", "<BPe><infBPe Id=\"BPe" + S(kKey) + "\">", "BP-e", kKey},
      {"NF3-e", "<nf3eProc><NF3e><infNF3e Id=\"NF3e" + S(kKey) + "\">", "NF3-e", kKey},
      {"NFCom", "<NFCom><infNFCom Id=\"NFCom" + S(kKey) + "\">", "NFCom", kKey},
      // Events: the key is the document's, from chNFe.
      {"NF-e event",
       "<procEventoNFe><evento><infEvento Id=\"ID110110" + S(kKey) +
           "01\"><cOrgao>35</cOrgao><chNFe>" + S(kKey) + "</chNFe>",
       "evento NF-e", kKey},
      {"CT-e event", "<procEventoCTe><eventoCTe><infEvento><chCTe>" + S(kKey) + "</chCTe>",
       "evento CT-e", kKey},
      {"MDF-e event", "<procEventoMDFe><eventoMDFe><infEvento><chMDFe>" + S(kKey) + "</chMDFe>",
       "evento MDF-e", kKey},
      {"event request", "<evento><infEvento><chNFe>" + S(kKey) + "</chNFe>", "mensagem evento",
       kKey},
      {"voiding answer", "<retInutNFe><infInut Id=\"ID35229362305700012855001000000001000000010\">",
       "inutilizacao NF-e", ""},
      {"processed voiding", "<ProcInutNFe><inutNFe>", "inutilizacao NF-e", ""},
      {"CT-e voiding", "<retInutCTe>", "inutilizacao CT-e", ""},
      // Messages, and which one.
      {"bare message", "<consSitNFe><tpAmb>1</tpAmb><chNFe>" + S(kKey) + "</chNFe>",
       "mensagem consSitNFe", kKey},
      {"prefixed message", "<nfe:retConsSitNFe>", "mensagem retConsSitNFe", ""},
      {"lot request holding an NF-e", "<enviNFe><idLote>1</idLote><NFe><infNFe" + id + ">",
       "mensagem enviNFe", kKey},
      {"SOAP envelope",
       "<soap:Envelope><soap:Header><nfeCabecMsg><cUF>35</cUF></nfeCabecMsg>"
       "</soap:Header><soap:Body><nfeDadosMsg><consStatServ>",
       "mensagem consStatServ", ""},
      {"answer wrapped in a result element",
       "<env:Envelope><env:Body><nfeStatusServicoNF2Result><retConsStatServ>",
       "mensagem retConsStatServ", ""},
      {"unknown message in an envelope: the Body's first element",
       "<S:Envelope><S:Header><Seguranca/></S:Header><S:Body><ns2:ConsultarNfseResponse><out>",
       "mensagem ConsultarNfseResponse", ""},
      {"envelope and nothing else", "<soapenv:Envelope><soapenv:Header>", "mensagem Envelope", ""},
      {"data message without envelope", "<nfeDadosMsg><inutNFe><infInut>", "mensagem inutNFe", ""},
      {"envelope below an unknown root",
       "<root><pesquisa><soap:Envelope><soap:Body><x><retEnvEvento>", "mensagem retEnvEvento", ""},
      {"NFS-e message holding CompNfse", "<ConsultarNfseResposta><ListaNfse><CompNfse>",
       "mensagem ConsultarNfseResposta", ""},
      {"national NFS-e declaration", "<DPS><infDPS Id=\"DPS1\">", "mensagem DPS", ""},
      // What is not known.
      {"unknown root", "<project><NFe><infNFe" + id + ">", "", kKey},
      {"empty", "", "", ""},
      {"no element", "just text < and > here", "", ""},
      {"UTF-16 text", std::string("<\0N\0F\0e\0>\0", 10), "", ""},
      // Markup passed over on the way to the root.
      {"comments and a doctype before the root",
       "\xEF\xBB\xBF" + kDecl + "<!-- <CTe> --><!DOCTYPE x><?pi <CTe>?><NFe><infNFe" + id + ">",
       "NF-e", kKey},
      {"CDATA", "<consSitNFe><![CDATA[<chNFe>" + S(kKey) + "</chNFe>]]>", "mensagem consSitNFe",
       ""},
      {"Id in a comment is not a key", "<NFe><!-- Id=\"NFe" + S(kKey) + "\" --><infNFe>", "NF-e",
       ""},
      {"Id with more digits", "<NFe><infNFe Id=\"NFe" + S(kKey) + "1\">", "NF-e", ""},
      {"Id with fewer digits", "<NFe><infNFe Id=\"NFe" + S(kKey.substr(1)) + "\">", "NF-e", ""},
      {"Id with an unknown prefix", "<NFe><infNFe Id=\"ID" + S(kKey) + "\">", "NF-e", ""},
      {"an attribute ending in Id", "<NFe><infNFe xId=\"NFe" + S(kKey) + "\">", "NF-e", ""},
      {"chNFe not all digits", "<consSitNFe><chNFe>" + S(kKey.substr(0, 43)) + "X</chNFe>",
       "mensagem consSitNFe", ""},
      {"the first key wins",
       "<consSitNFe><chNFe>" + S(kKey65) + "</chNFe><x Id=\"NFe" + S(kKey) + "\">",
       "mensagem consSitNFe", kKey65},
      {"a '>' inside an attribute value", "<NFe a=\"x>y\"><infNFe" + id + ">", "NF-e", kKey},
  };
  for (const Case& c : cases) {
    // Names the failing row in gtest's output, since all rows share one loop.
    SCOPED_TRACE(c.what);
    DocInfo info = DetectDocKind(c.head);
    // Label() joins kind and detail, as the rows show: "mensagem " plus the element name for
    // messages, and "com prefixo" when the deciding element carries a namespace prefix.
    EXPECT_EQ(info.Label(), c.label);
    // Checked on every row, so a row with an empty expected key asserts that no key is found.
    EXPECT_EQ(info.key, c.key);
  }
}

TEST(DocKind, OnlyTheFirst2048BytesCount) {
  // A root whose name ends in the head counts even when its attributes run
  // past the end; a name cut by the end does not ("<CTe" of "<CTeOS").
  EXPECT_EQ(DetectDocKind(std::string(kHeadSize - 10, ' ') + "<CTeOS xmlns=\"x\">").kind,
            DocKind::kCTeOS);
  // "<CTe" fills the last 4 bytes of the head and "OS>" falls beyond, so the cut name matches
  // nothing rather than being read as CT-e.
  EXPECT_EQ(DetectDocKind(std::string(kHeadSize - 4, ' ') + "<CTeOS>").kind, DocKind::kUnknown);
  // A root starting exactly at kHeadSize lies wholly outside the head.
  EXPECT_EQ(DetectDocKind(std::string(kHeadSize, ' ') + "<NFe>").kind, DocKind::kUnknown);
  // A key must lie wholly in the head.
  const std::string doc = "<NFe><infNFe Id=\"NFe" + S(kKey) + "\">";
  // Padding of kHeadSize - doc.size() + 2 ends doc 2 bytes past the head, so the Id's closing
  // quote and '>' lie outside. The kind still comes from the root, but the key does not.
  DocInfo late = DetectDocKind(std::string(kHeadSize - doc.size() + 2, ' ') + doc);
  EXPECT_EQ(late.kind, DocKind::kNFe);
  EXPECT_EQ(late.key, "");
  // With padding of kHeadSize - doc.size(), doc ends on the head's last byte, so the key counts;
  // "tail" lies beyond and is not read.
  EXPECT_EQ(DetectDocKind(std::string(kHeadSize - doc.size(), ' ') + doc + "tail").key, kKey);
}

// The deciding element and the first inf* element's Id, as written, for
// doc_key.h to judge; and the same reading over a longer prefix.
TEST(DocKind, DecidingElementAndInfId) {
  // element is the deciding element's name without its prefix (nfeProc, not the NFe inside it).
  // infElement and infId belong to the first lowercase inf* element that carries an Id, and are
  // empty when there is none.
  const struct {
    const char* what;
    std::string head;
    std::string_view element, infElement;
    std::string infId;
  } cases[] = {
      {"processed NF-e", "<nfeProc><NFe><infNFe versao=\"4.00\" Id=\"NFe" + S(kKey) + "\">",
       "nfeProc", "infNFe", "NFe" + S(kKey)},
      {"an Id that is no key is kept", "<NFe><infNFe Id=\"NFeTest\">", "NFe", "infNFe", "NFeTest"},
      {"event",
       "<procEventoNFe><evento><infEvento Id=\"ID110110" + S(kKey) + "01\"><chNFe>" + S(kKey) +
           "</chNFe>",
       "procEventoNFe", "infEvento", "ID110110" + S(kKey) + "01"},
      {"the first inf* with an Id", "<CTe><infX/><infCte Id=\"CTe1\"><infDoc Id=\"2\">", "CTe",
       "infCte", "CTe1"},
      {"prefixed", "<n:MDFe><n:infMDFe Id='MDFe1'>", "MDFe", "infMDFe", "MDFe1"},
      {"capital I is not inf", "<CompNfse><Nfse><InfNfse Id=\"1\">", "CompNfse", "", ""},
      {"an Id in a comment", "<NFe><!-- <infNFe Id=\"NFe1\"> --><infNFe>", "NFe", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DocInfo info = DetectDocKind(c.head);
    EXPECT_EQ(info.element, c.element);
    EXPECT_EQ(info.infElement, c.infElement);
    // infId is kept as written, prefix included, even when it is no valid key.
    EXPECT_EQ(info.infId, c.infId);
  }
  // 3000 spaces push the root past kHeadSize, so DetectDocKind sees nothing while
  // DetectDocKindInPrefix reads far enough to find the Id.
  const std::string deep = std::string(3000, ' ') + "<NFe><infNFe Id=\"NFe" + S(kKey) + "\">";
  EXPECT_EQ(DetectDocKind(deep).kind, DocKind::kUnknown);
  EXPECT_EQ(DetectDocKindInPrefix(deep).infId, "NFe" + S(kKey));
}

TEST(DocKind, TableNamesAreDocumentsMessagesOrWrappers) {
  // Builds "<name>" for each table entry and checks that the tag alone is detected as the entry
  // says.
  for (size_t i = 0; i < doc_kind_internal::TableSize(); ++i) {
    const auto& e = doc_kind_internal::TableEntry(i);
    SCOPED_TRACE(std::string(e.name));
    const DocInfo info = DetectDocKind(S("<").append(e.name).append(">"));
    if (e.wrapper) {
      // A wrapper alone still says "message".
      EXPECT_EQ(info.kind, DocKind::kMessage);
    } else if (e.kind == DocKind::kMessage) {
      // Message entries label as "mensagem " plus the element name.
      EXPECT_EQ(info.Label(), "mensagem " + S(e.name));
    } else {
      // A bare NFC-e entry reads as NF-e, since NFC-e needs a <mod> of 65 or the key's digits, and
      // "<name>" has neither.
      EXPECT_EQ(info.kind, e.kind == DocKind::kNFCe ? DocKind::kNFe : e.kind);
      EXPECT_TRUE(info.fiscal());
      EXPECT_EQ(info.Label(), DocKindName(e.kind, false));
    }
  }
}

}  // namespace
}  // namespace vx
