/*
 * Checks ClassifyXML, which maps the head of a file to a category and label through an ordered
 * decision table of byte markers, and readHead, which fetches that head. Fixed cases are run
 * through every search path that AvailablePaths lists, using ClassifyXMLWith, and also through
 * ClassifyXML. The random and every-offset tests build their expected result with ByTableOrder, a
 * plain row-by-row search of kRows, so all the search paths must agree with it. The readHead tests
 * check the bytes it returns and the kinds of error it gives for empty, missing and directory
 * paths.
 */
#include "pipeline/classify.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

using testing::TempDir;
using testing::WriteFile;

// One head to classify, with the category and label it must get. name is printed when a check
// fails.
struct HeadCase {
  const char* name;
  std::string head;
  XMLCategory category;
  std::string_view label;
};

using classify_internal::AvailablePaths;
using classify_internal::ClassifyXMLWith;
using classify_internal::Path;

// Names a Path in traces and failure messages. The "?" after the switch covers values that match
// no case.
const char* PathName(Path path) {
  switch (path) {
    case Path::kScalar:
      return "scalar";
    case Path::kSSE2:
      return "SSE2";
    case Path::kAVX2:
      return "AVX2";
  }
  return "?";
}

// Every search path, then ClassifyXML itself, on the same cases.
void ExpectCases(const HeadCase* begin, const HeadCase* end) {
  // The same cases run on each path, and SCOPED_TRACE names the path in any failure.
  for (Path path : AvailablePaths()) {
    SCOPED_TRACE(PathName(path));
    for (const HeadCase* c = begin; c != end; ++c) {
      Classification got = ClassifyXMLWith(c->head, path);
      EXPECT_EQ(got.category, c->category) << c->name;
      EXPECT_EQ(got.label, c->label) << c->name;
    }
  }
  // ClassifyXML picks its own path, so here only the label is compared.
  for (const HeadCase* c = begin; c != end; ++c) {
    EXPECT_EQ(ClassifyXML(c->head).label, c->label) << c->name;
  }
}

// `n` bytes of `unit` repeated; the default is filler full of '<' that
// matches no marker.
std::string Pad(size_t n, std::string_view unit = "<a x=\"1\"/> ") {
  // Whole units are appended, then resize cuts the string to exactly n bytes. With the 11-byte
  // default unit, Pad(12) gives one unit and then "<", and Pad(0) is empty.
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

// The earliest matching row in table order wins, wherever it sits in the bytes. Markers are
// matched as raw, case-sensitive bytes, so "Envelope" counts even inside a comment or a text
// value. Lower-case or prefixed names do not match, nor does a UTF-16 head. "<NFe" also matches as
// the prefix of a longer name such as NFeZip.
TEST(ClassifyXML, DecisionTableOrder) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const HeadCase cases[] = {
      {"empty head", "", CategoryOther, "OUTROS"},
      {"bare NF-e", decl + "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe>",
       CategoryDocument, "NFe"},
      {"processed NF-e", decl + "<nfeProc versao=\"4.00\"><NFe><infNFe>", CategoryDocument, "NFe"},
      {"NF-e wrapped in an envelope", "<soap:Envelope><soap:Body><nfeProc><NFe>", CategoryProtocol,
       "Protocolo"},
      {"Envelope only in a comment", "<!-- Envelope --><NFe>", CategoryProtocol, "Protocolo"},
      {"Envelope only in a text value", "<NFe><xObs>Envelope</xObs>", CategoryProtocol,
       "Protocolo"},
      {"envelope in lower case", "<envelope/><NFe>", CategoryDocument, "NFe"},
      {"ENVELOPE in upper case", "<ENVELOPE/>", CategoryOther, "OUTROS"},
      {"protocol marker after a document marker", "<NFe><infNFe/></NFe><retConsSitNFe>",
       CategoryProtocol, "Protocolo"},
      {"processed NF-e voiding record", "<procInutNFe><inutNFe><infInut/></inutNFe><retInutNFe>",
       CategoryProtocol, "Protocolo"},
      {"voiding record, capital P", "<ProcInutNFe><retInutNFe>", CategoryProtocol, "Protocolo"},
      {"NF-e voiding request", "<inutNFe versao=\"4.00\">", CategoryProtocol, "Protocolo"},
      {"NF-e voiding answer alone", "<retInutNFe versao=\"4.00\">", CategoryDocument, "InutNFe"},
      {"NFeDFe is protocol, not NFe", "<NFeDFe><NFe>", CategoryProtocol, "Protocolo"},
      {"NFe prefix of another element", "<NFeZip>", CategoryDocument, "NFe"},
      {"CF-e cancellation", "<CFeCanc><infCFe>", CategoryDocument, "CFeCanc"},
      {"CF-e before CFeCanc in the bytes", "<CFe/><CFeCanc>", CategoryDocument, "CFeCanc"},
      {"CF-e", "<CFe><infCFe>", CategoryDocument, "CFe"},
      {"processed CT-e", "<cteProc><CTe><infCte>", CategoryDocument, "CTe"},
      {"CT-e OS through the CTe prefix", "<CTeOS versao=\"4.00\">", CategoryDocument, "CTe"},
      {"NFe stays ahead of a later CTe", "<NFe/><CTe/>", CategoryDocument, "NFe"},
      {"NFe wins over an earlier CTe", "<CTe/><NFe/>", CategoryDocument, "NFe"},
      {"CTe wins over an earlier procEventoNFe", "<procEventoNFe/><CTe/>", CategoryDocument, "CTe"},
      {"processed NF-e event", "<procEventoNFe versao=\"1.00\"><evento>", CategoryDocument,
       "EventoNFe"},
      {"processed CT-e event", "<procEventoCTe><eventoCTe>", CategoryDocument, "EventoCTe"},
      {"event lot request", "<envEvento><evento>", CategoryProtocol, "Protocolo"},
      {"event lot answer", "<retEnvEvento><retEvento>", CategoryProtocol, "Protocolo"},
      {"event request alone", "<evento versao=\"1.00\">", CategoryOther, "OUTROS"},
      {"NFS-e", "<ConsultarNfseResposta><CompNfse><Nfse>", CategoryDocument, "NFSe"},
      {"NFS-e in lower case", "<compNfse>", CategoryOther, "OUTROS"},
      {"processed CT-e voiding record", "<procInutCTe><inutCTe/><retInutCTe>", CategoryDocument,
       "InutCTe"},
      {"CT-e voiding request alone", "<inutCTe versao=\"4.00\">", CategoryOther, "OUTROS"},
      {"element nfe in lower case", "<nfe versao=\"4.00\">", CategoryOther, "OUTROS"},
      {"namespace prefix before NFe", "<nfe:NFe><nfe:infNFe>", CategoryOther, "OUTROS"},
      {"marker cut at the end of the head", "<NF", CategoryOther, "OUTROS"},
      {"double angle bracket", "<<NFe>", CategoryDocument, "NFe"},
      {"status request", "<consStatServ>", CategoryProtocol, "Protocolo"},
      {"status answer", "<retConsStatServ>", CategoryProtocol, "Protocolo"},
      {"lot request", "<enviNFe><idLote/><NFe>", CategoryProtocol, "Protocolo"},
      {"lot receipt query", "<consReciNFe>", CategoryProtocol, "Protocolo"},
      {"lot receipt answer", "<retConsReciNFe><protNFe>", CategoryProtocol, "Protocolo"},
      {"lot answer", "<retEnviNFe>", CategoryProtocol, "Protocolo"},
      {"situation query", "<consSitNFe>", CategoryProtocol, "Protocolo"},
      {"UTF-16 NF-e", std::string("\xff\xfe<\0N\0F\0e\0>\0", 12), CategoryOther, "OUTROS"},
      {"BOM, declaration, comment and blanks first",
       "\xef\xbb\xbf" + decl + "<!-- gerado -->\n\n  \t<NFe>", CategoryDocument, "NFe"},
      {"binary bytes", std::string("\0\x01<\xff\x80<", 6), CategoryOther, "OUTROS"},
  };
  ExpectCases(std::begin(cases), std::end(cases));
}

// Only bytes 0 to 2047 count, so a marker must end by index 2047. Pad(2044) + "<NFe>" puts "<NFe"
// at 2044..2047, which matches. Pad(2045) pushes its last byte to 2048, giving OUTROS. In the last
// case, "<CTe>" sits at 100..104 and Pad(1940) ends at 2044. "<NFe" then spans 2045..2048, so the
// higher NFe row is cut off and CTe wins.
TEST(ClassifyXML, OnlyTheFirst2048BytesCount) {
  const std::string nfe = "<NFe>";
  const HeadCase cases[] = {
      {"<NFe at 2044 ends at 2047", Pad(2044) + nfe, CategoryDocument, "NFe"},
      {"<NFe at 2045 ends at 2048", Pad(2045) + nfe, CategoryOther, "OUTROS"},
      {"head of exactly 2048 ending in <NFe", Pad(2044) + "<NFe", CategoryDocument, "NFe"},
      {"Envelope ending at 2047 overrides", Pad(100) + nfe + Pad(1935) + "Envelope",
       CategoryProtocol, "Protocolo"},
      {"Envelope ending at 2048 is not seen", Pad(100) + nfe + Pad(1936) + "Envelope",
       CategoryDocument, "NFe"},
      {"protocol marker past the head", Pad(100) + nfe + Pad(3000) + "<retConsSitNFe>",
       CategoryDocument, "NFe"},
      {"document marker wholly past the head", Pad(3000) + nfe, CategoryOther, "OUTROS"},
      {"later row past the boundary does not outrank", Pad(100) + "<CTe>" + Pad(1940) + "<NFe>",
       CategoryDocument, "CTe"},
  };
  ExpectCases(std::begin(cases), std::end(cases));
}

// The decision table, row by row.
const std::pair<std::string_view, Classification> kRows[] = {
    {"Envelope", {CategoryProtocol, "Protocolo"}},
    {"<ProcInutNFe", {CategoryProtocol, "Protocolo"}},
    {"<procInutNFe", {CategoryProtocol, "Protocolo"}},
    {"<retConsSitNFe", {CategoryProtocol, "Protocolo"}},
    {"<consSitNFe", {CategoryProtocol, "Protocolo"}},
    {"<enviNFe", {CategoryProtocol, "Protocolo"}},
    {"<retEnviNFe", {CategoryProtocol, "Protocolo"}},
    {"<consStatServ", {CategoryProtocol, "Protocolo"}},
    {"<retConsStatServ", {CategoryProtocol, "Protocolo"}},
    {"<envEvento", {CategoryProtocol, "Protocolo"}},
    {"<retEnvEvento", {CategoryProtocol, "Protocolo"}},
    {"<inutNFe", {CategoryProtocol, "Protocolo"}},
    {"<consReciNFe", {CategoryProtocol, "Protocolo"}},
    {"<retConsReciNFe", {CategoryProtocol, "Protocolo"}},
    {"<NFeDFe", {CategoryProtocol, "Protocolo"}},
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

// The rows of the decision table, tested one by one: the definition that
// the single-pass search must agree with.
Classification ByTableOrder(std::string_view head) {
  // Cutting the head first means a marker must end inside the first 2048 bytes. substr keeps a
  // shorter head whole.
  head = head.substr(0, 2048);
  // The first row found returns, so row order is the precedence. "<NFe/><CTe/>" and "<CTe/><NFe/>"
  // both stop at the "<NFe" row, which comes before "<CTe".
  for (const auto& [marker, verdict] : kRows) {
    if (head.find(marker) != std::string_view::npos) return verdict;
  }
  // A head where no row matches, including an empty one, is Other with the label "OUTROS".
  return {CategoryOther, "OUTROS"};
}

// Random heads built from markers, cut markers, look-alikes and filler, many
// of them straddling byte 2,048.
TEST(ClassifyXML, AgreesWithTableOrderOnMixedHeads) {
  // Besides whole markers, the pieces include markers cut short by a byte, bare prefixes,
  // look-alike names and a NUL pair. Joined at random, they can also form a marker across two
  // pieces.
  const std::vector<std::string> pieces = {"Envelope",
                                           "Envelop",
                                           "<ProcInutNFe",
                                           "<procInutNFe",
                                           "<retConsSitNFe",
                                           "<consSitNFe",
                                           "<enviNFe",
                                           "<retEnviNFe",
                                           "<consStatServ",
                                           "<retConsStatServ",
                                           "<envEvento",
                                           "<retEnvEvento",
                                           "<inutNFe",
                                           "<consReciNFe",
                                           "<retConsReciNFe",
                                           "<NFeDFe",
                                           "<NFeDF",
                                           "<nfeProc",
                                           "<NFe",
                                           "<NF",
                                           "<CFeCanc",
                                           "<CFeCan",
                                           "<CFe",
                                           "<CTe",
                                           "<CT",
                                           "<procEventoNFe",
                                           "<procEventoCTe",
                                           "<procEvento",
                                           "<CompNfse",
                                           "<retInutNFe",
                                           "<retInutCTe",
                                           "<retInut",
                                           "<ret",
                                           "<cons",
                                           "<proc",
                                           "<",
                                           "<<",
                                           "E",
                                           "nfe:NFe",
                                           "<nfe",
                                           " ",
                                           "\n",
                                           "x",
                                           "<infNFe Id=\"NFe3519\">",
                                           "</NFe>",
                                           std::string("\0<\0", 3)};
  // The fixed seed makes every run build the same 20,000 heads, so a failure can be reproduced.
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string head;
    // One round in four aims at 2030..2069 bytes, so the head straddles the 2048 boundary. The
    // others stay under 300 bytes.
    const size_t target = rng() % 4 == 0 ? 2030 + rng() % 40 : rng() % 300;
    // Long heads start with filler 20 to 39 bytes short of the target. For a target of 2030, that
    // is 1991..2010 bytes, so the random pieces land around the boundary. The last piece may run
    // past the target.
    if (target > 300) head = Pad(target - 20 - rng() % 20);
    while (head.size() < target) head += pieces[rng() % pieces.size()];
    // ASSERT stops the test at the first disagreement and prints the path and the head that caused
    // it.
    Classification want = ByTableOrder(head);
    for (Path path : AvailablePaths()) {
      Classification got = ClassifyXMLWith(head, path);
      ASSERT_EQ(got.category, want.category) << PathName(path) << " head: " << head;
      ASSERT_EQ(got.label, want.label) << PathName(path) << " head: " << head;
    }
  }
}

// Each marker at every offset of a 2,048-byte head of ordinary tags, alone
// and behind a document marker, so that the vector paths meet it in every
// lane of a block, across blocks, and in the byte-by-byte tail. The filler
// holds tags whose second and third bytes are those of markers, and bytes
// above 0x7f after a '<'.
TEST(ClassifyXML, MarkersAtEveryOffsetOfALongHead) {
  const std::string filler =
      "<infNFe Id=\"1\"><prod><nro>1</nro><CFOP>5102</CFOP><enderEmit/><retX/><conX/>"
      "<NFX/><nfX/><CTX/><\xc3\xa9/><\xf2\x72/><\x8e\xf5/>x";
  for (const auto& row : kRows) {
    const std::string_view marker = row.first;
    // Each marker is tried alone and behind "<CTe>", a row low in the table. This shows whether
    // the marker outranks CTe or loses to it.
    for (const std::string& lead : {std::string(), std::string("<CTe>")}) {
      // Offsets run until the marker ends at byte 2059, so markers also straddle the 2048-byte
      // head and fall past it.
      for (size_t at = lead.size(); at + marker.size() <= 2060; ++at) {
        if (at == 100) at = 1960;  // three blocks from the start, and the end
        // The lead comes first, then filler up to offset at, then the marker, so the marker always
        // starts exactly at at.
        std::string head = lead + Pad(at - lead.size(), filler) + std::string(marker);
        // The head is padded to 2048 bytes only when it is shorter. The conditional keeps the
        // unsigned subtraction from wrapping once the marker already ends past 2048.
        head += Pad(2048 > head.size() ? 2048 - head.size() : 0, filler);
        // The expected result is computed, not fixed, because the lead or the boundary can change
        // which row wins.
        const Classification want = ByTableOrder(head);
        for (Path path : AvailablePaths()) {
          const Classification got = ClassifyXMLWith(head, path);
          ASSERT_EQ(got.label, want.label)
              << PathName(path) << " marker " << marker << " at " << at << " lead " << lead;
          ASSERT_EQ(got.category, want.category);
        }
      }
    }
  }
}

TEST(ReadHead, DeliversTheFirstBytesOfOneRead) {
  TempDir dir;
  std::string big(1 << 20, '\0');
  // The expression reads as 'a' + (i*7 % 26). Because 7 and 26 share no factor, the letters cycle
  // through all 26 letters; for example, i = 4 gives 28 % 26 = 2, which is 'c'. Any shift in the
  // returned bytes therefore changes the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
  const std::string small(100, 'q');
  WriteFile(dir.Join("small.xml"), small);
  WriteFile(dir.Join("big.xml"), big);

  Result<std::string> head = readHead(dir.Join("small.xml"), 2048);
  ASSERT_TRUE(head.has_value()) << head.error().message();
  // A file shorter than the limit comes back whole; the 1 MiB file comes back as exactly its first
  // 2048 bytes.
  EXPECT_EQ(*head, small);

  head = readHead(dir.Join("big.xml"), 2048);
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(*head, big.substr(0, 2048));
}

// An empty file is an error of kind kEndOfFile with the message "EOF", not an empty head. A
// missing file is kNotFound with ENOENT, and a directory is kSystem.
TEST(ReadHead, Failures) {
  TempDir dir;
  WriteFile(dir.Join("empty.xml"), "");
  testing::MakeDirs(dir.Join("folder.xml"));

  Result<std::string> empty = readHead(dir.Join("empty.xml"), 2048);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(ErrorKind::kEndOfFile));
  EXPECT_EQ(empty.error().message(), "EOF");

  // Open and read errors come back as the platform gave them, unwrapped.
  Result<std::string> missing = readHead(dir.Join("missing.xml"), 2048);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().sysError(), ENOENT);
  EXPECT_FALSE(missing.error().cause().has_value());

  Result<std::string> folder = readHead(dir.Join("folder.xml"), 2048);
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().Is(ErrorKind::kSystem));
}

}  // namespace
}  // namespace vx
