/*
 * Tests how fiscal XML documents yield a key. The cases cover check digits worked by hand,
 * malformed keys, file identity strings, and the kind, key, event fields and reason read from
 * whole files. ReadDocKey takes a KeyBytes of head bytes, tail bytes and file size (-1 when
 * unknown), and returns a DocKey whose `need` says how many head and tail bytes would settle it.
 * ReadDocKeyOfFile reads those further bytes from disk itself. A corpus check compares every file
 * against a TSV fixture and skips itself when the corpus directory is absent.
 */
#include "pipeline/doc_key.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "pipeline/classify.h"
#include "platform/os/file.h"
#include "platform/os/file_walk.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

// Check digits worked by hand. Each character counts as its ASCII code
// minus 48 ('0'..'9' are 0..9, 'A' is 17, 'Z' is 42); the weights run 2, 3,
// ..., 9, 2, 3, ... from the 43rd character leftwards.
struct DigitCase {
  // Label streamed into each failure message so the failing row can be identified.
  const char* what;
  // The first 43 characters of a key, without its check digit.
  std::string_view key43;
  // The expected check digit, always a single decimal digit 0..9.
  int dv;
};
// Each row is traced in its comment as a weighted sum modulo 11. Together they cover a plain
// result (5), the remainder-1 case that maps to 0, and letters in the CNPJ root.
const DigitCase kDigits[] = {
    // The NF-e manual's example key 52060433009911002506550120000007800267301615.
    // Weights from the left: 4 3 2 9 8 7 6 5 4 3 2 9 8 7 6 5 ...
    // 5*4=20 2*3=6 0*2=0 6*9=54 0*8=0 4*7=28 3*6=18 3*5=15 0*4=0 0*3=0 9*2=18
    // 9*9=81 1*8=8 1*7=7 0 0 2*4=8 5*3=15 0 6*9=54 5*8=40 5*7=35 0 1*5=5
    // 2*4=8 0 0 0 0 0 0 7*5=35 8*4=32 0 0 2*9=18 6*8=48 7*7=49 3*6=18 0
    // 1*4=4 6*3=18 1*2=2; sum 644 = 58*11 + 6; 11 - 6 = 5.
    {"manual's example", "5206043300991100250655012000000780026730161", 5},
    // 3*4=12 5*3=15 2*2=4 6*9=54 7*7=49 1*3=3 9*2=18 1*9=9 5*8=40 5*7=35
    // 1*4=4 1*5=5 2*4=8 3*3=9 4*6... laid out: the nonzero terms are
    // 12+15+4+54+49 (3526070) +3+18 (19 of the CNPJ's check digits) +9+40+35
    // (155) +4 (1 of the series) +5+8+9+2 (123 and tpEmis 1: 1*5 2*4 3*3 1*2)
    // +9+16+21+24+25 (12345 at weights 9 8 7 6 5); sum 364 = 33*11 + 1;
    // 11 - 1 = 10, so 0.
    {"a remainder of 1 gives 0", "3526070000000000019155001000000123112345001", 0},
    // Alphanumeric CNPJ 12.ABC.345/01DE-35 (positions 7 to 20):
    // 3*4=12 5*3=15 2*2=4 6*9=54 0*8=0 7*7=49 | 1*6=6 2*5=10 A=17*4=68
    // B=18*3=54 C=19*2=38 3*9=27 4*8=32 5*7=35 0*6=0 1*5=5 D=20*4=80
    // E=21*3=63 | 3*2=6 5*9=45 | 5*8=40 5*7=35 | 0 0 1*4=4 | 0 0 0 0 0 0
    // 1*5=5 2*4=8 3*3=9 | 1*2=2 | 1*9=9 2*8=16 3*7=21 4*6=24 5*5=25 6*4=24
    // 7*3=21 8*2=16; sum 862 = 78*11 + 4; 11 - 4 = 7.
    {"alphanumeric CNPJ", "35260712ABC34501DE3555001000000123112345678", 7},
    // Twelve letters A (17 each) at weights 6 5 4 3 2 9 8 7 6 5 4 3, whose
    // sum is 62: 17*62 = 1054; the rest: 3*4 5*3 2*2 6*9 7*7 = 134, 5*8 5*7 =
    // 75 (the model), 1*4 (series 001) = 4, 1*3 (nNF ...001) = 3, 1*2
    // (tpEmis 1) = 2 and cNF 00000001 at weight 2 = 2; sum 1274 = 115*11 +
    // 9; 11 - 9 = 2.
    {"every CNPJ root position a letter", "352607AAAAAAAAAAAA0055001000000001100000001", 2},
    // Letters up to Z (42): 4*4=16 1*3=3 2*2=4 6*9=54 8*7=56 | Z=42*6=252
    // 1*5=5 Y=41*4=164 2*3=6 X=40*2=80 3*9=27 W=39*8=312 4*7=28 V=38*6=228
    // 5*5=25 U=37*4=148 6*3=18 | 0 0 | 6*8=48 5*7=35 | 0 0 1*4=4 | 0 ... 7*3=21
    // | 1*2=2 | 8*9=72 7*8=56 6*7=42 5*6=30 4*5=20 3*4=12 2*3=6 1*2=2;
    // sum 1776 = 161*11 + 5; 11 - 5 = 6.
    {"letters up to Z", "412608Z1Y2X3W4V5U60065001000000007187654321", 6},
};

// For each row, three things must hold: the computed digit matches, appending it yields a key with
// no problem, and appending any other digit is reported as a check-digit fault.
TEST(DocKey, CheckDigitByHand) {
  for (const DigitCase& c : kDigits) {
    EXPECT_EQ(KeyCheckDigit(c.key43), c.dv) << c.what;
    // '0' + dv turns the digit into its character, so the manual's row ends in '5' and becomes
    // kKey.
    const std::string key = std::string(c.key43) + static_cast<char>('0' + c.dv);
    EXPECT_EQ(KeyProblem(key), "") << c.what;
    // (dv + 1) % 10 always differs from dv, so this key is always wrong. For example, dv 9 gives a
    // last character of '0'.
    const std::string wrong = std::string(c.key43) + static_cast<char>('0' + (c.dv + 1) % 10);
    EXPECT_EQ(KeyProblem(wrong), kReasonCheckDigit) << c.what;
  }
}

TEST(DocKey, MalformedKeys) {
  const std::string good = "52060433009911002506550120000007800267301615";
  // Copies the good key and overwrites one zero-based index, so with(0, ...) is position 1 in the
  // labels below.
  auto with = [&](size_t pos, char c) {
    std::string k = good;
    k[pos] = c;
    return k;
  };
  const struct {
    const char* what;
    std::string key;
  } cases[] = {
      {"43 characters", good.substr(0, 43)},
      {"45 characters", good + "0"},
      {"a letter in the state code (position 1)", with(0, 'A')},
      {"a letter in the month (position 6)", with(5, 'A')},
      {"a letter in the CNPJ's check digits (position 19)", with(18, 'A')},
      {"a letter in the model (position 21)", with(20, 'A')},
      {"a lower-case letter in the CNPJ root", with(8, 'a')},
      {"a letter as the check digit", with(43, 'A')},
      {"a space", with(10, ' ')},
      {"a byte past 'Z'", with(10, '[')},
  };
  // Every shape fault, including a letter in the check-digit slot, must come back as
  // kReasonMalformed rather than as a check-digit fault.
  for (const auto& c : cases) EXPECT_EQ(KeyProblem(c.key), kReasonMalformed) << c.what;
  // Letters are allowed in positions 7 and 18, the root's ends.
  EXPECT_GE(KeyCheckDigit(with(6, 'Q')), 0);
  EXPECT_GE(KeyCheckDigit(with(17, 'Q')), 0);
  // Input it cannot work, such as a three-character string, gives -1 rather than a digit.
  EXPECT_EQ(KeyCheckDigit("123"), -1);
}

// The identity joins "arquivo", the size, the stamp and the name with colons; the space in the
// name is kept as it is.
TEST(DocKey, FileIdentity) {
  EXPECT_EQ(FileIdentity("nota 1.xml", 5120, 1700000000123456789),
            "arquivo:5120:1700000000123456789:nota 1.xml");
  // Not a key's form, whatever the name.
  const std::string id = FileIdentity("52060433009911002506550120000007800267301615", 1, 2);
  // The "arquivo:" prefix means an identity can never pass as a key, even when the file name is
  // one.
  EXPECT_EQ(KeyProblem(id), kReasonMalformed);
}

// Keys used below: valid ones (the check digit computed above).
const std::string kKey = "52060433009911002506550120000007800267301615";
// The alphanumeric-CNPJ row plus its digit 7, split across two literals so the digit stands apart.
const std::string kKeyAlpha =
    "35260712ABC34501DE3555001000000123112345678"
    "7";
// The remainder-1 row plus its digit 0; it serves as a second valid key that differs from kKey.
const std::string kOther = "35260700000000000191550010000001231123450010";

// Turns a string_view into a std::string so it can be joined with + to literals and other strings.
std::string S(std::string_view s) { return std::string(s); }

// Builds a protNFe block. `ch` names the key element, and `cStat` is the status code that decides
// authorised (100, 150) against processed (302 in the cases).
std::string Protocol(std::string_view ch, std::string_view key, std::string_view cStat) {
  return "<protNFe versao=\"4.00\"><infProt Id=\"ID135000000000001\"><tpAmb>1</tpAmb><" + S(ch) +
         ">" + S(key) + "</" + S(ch) + "><cStat>" + S(cStat) +
         "</cStat><xMotivo>x</xMotivo></infProt></protNFe>";
}

// A whole file's bytes, judged as a whole (fileSize = its size).
DocKey Whole(const std::string& bytes) {
  // The tail is empty and the size equals the byte count, so the head is the whole file and
  // nothing further can be asked.
  return ReadDocKey(KeyBytes{bytes, {}, static_cast<int64_t>(bytes.size())});
}

// Each case gives the expected kind code, key, event type and sequence, and reason. A mismatched
// protocol key still yields an authorised kind, but with kReasonProtocolKey. A malformed Id is
// replaced by the protocol's key. Keyless kinds always report an empty key.
TEST(DocKey, KindsKeysAndReasons) {
  // Ends inside the Id attribute just after its "NFe" prefix, so each case appends a key and
  // closes the quote.
  const std::string nfe =
      "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe versao=\"4.00\" Id=\"NFe";
  const struct {
    const char* what;
    std::string file;
    std::string_view code;
    std::string key;
    // Expected tpEvento and nSeqEvento, both 0 for anything that is not an event.
    int32_t tp, seq;
    std::string_view reason;
  } cases[] = {
      {"bare NF-e", nfe + S(kKey) + "\"><ide><mod>55</mod>", "nfe", kKey, 0, 0, ""},
      {"alphanumeric key", nfe + S(kKeyAlpha) + "\"><ide><mod>55</mod>", "nfe", kKeyAlpha, 0, 0,
       ""},
      {"NFC-e", nfe + S(kKey) + "\"><ide><mod>65</mod>", "nfce", kKey, 0, 0, ""},
      {"authorised nfeProc",
       "<nfeProc>" + nfe + S(kKey) + "\"><ide></ide></infNFe></NFe>" +
           Protocol("chNFe", kKey, "100") + "</nfeProc>",
       "nfe-autorizada", kKey, 0, 0, ""},
      {"authorised out of time (150)",
       "<nfeProc>" + nfe + S(kKey) + "\"></infNFe></NFe>" + Protocol("chNFe", kKey, "150"),
       "nfe-autorizada", kKey, 0, 0, ""},
      {"denied nfeProc (302)",
       "<nfeProc>" + nfe + S(kKey) + "\"></infNFe></NFe>" + Protocol("chNFe", kKey, "302"),
       "nfe-processada", kKey, 0, 0, ""},
      {"nfeProc without its protocol", "<nfeProc>" + nfe + S(kKey) + "\"></infNFe></NFe></nfeProc>",
       "nfe-processada", kKey, 0, 0, ""},
      {"protocol for another key",
       "<nfeProc>" + nfe + S(kKey) + "\"></infNFe></NFe>" + Protocol("chNFe", kOther, "100"),
       "nfe-autorizada", kKey, 0, 0, kReasonProtocolKey},
      {"protocol's key stands in for a malformed Id",
       "<nfeProc>" + nfe + "x\"></infNFe></NFe>" + Protocol("chNFe", kKey, "100"), "nfe-autorizada",
       kKey, 0, 0, ""},
      {"prefixed elements",
       "<n:nfeProc xmlns:n=\"x\"><n:NFe><n:infNFe Id=\"NFe" + S(kKey) +
           "\"></n:infNFe></n:NFe>"
           "<n:protNFe><n:infProt><n:chNFe>" +
           S(kKey) +
           "</n:chNFe><n:cStat>100</n:cStat>"
           "</n:infProt></n:protNFe>",
       "nfe-autorizada", kKey, 0, 0, ""},
      {"Id without its prefix", "<NFe><infNFe Id=\"" + S(kKey) + "\">", "nfe", "", 0, 0,
       kReasonMalformed},
      {"Id with another kind's prefix", "<NFe><infNFe Id=\"CTe" + S(kKey) + "\">", "nfe", "", 0, 0,
       kReasonMalformed},
      {"bad check digit", "<NFe><infNFe Id=\"NFe" + S(kKey.substr(0, 43)) + "4\">", "nfe",
       S(kKey.substr(0, 43)) + "4", 0, 0, kReasonCheckDigit},
      {"no Id", "<NFe><infNFe versao=\"4.00\"><ide>", "nfe", "", 0, 0, kReasonNoKey},
      {"CT-e",
       "<cteProc><CTe><infCte Id=\"CTe" + S(kKey) +
           "\"></infCte></CTe><protCTe>"
           "<infProt><chCTe>" +
           S(kKey) + "</chCTe><cStat>100</cStat></infProt></protCTe>",
       "cte-autorizada", kKey, 0, 0, ""},
      {"MDF-e", "<MDFe><infMDFe Id=\"MDFe" + S(kKey) + "\">", "mdfe", kKey, 0, 0, ""},
      {"CF-e SAT", "<CFe><infCFe Id=\"CFe" + S(kKey) + "\">", "cfe", kKey, 0, 0, ""},
      {"CF-e SAT cancellation",
       "<CFeCanc><infCFe Id=\"CFe" + S(kKey) + "\" chCanc=\"CFe" + S(kOther) + "\">", "cfecanc",
       kKey, 0, 0, ""},
      {"NF-e event, two-digit sequence",
       "<procEventoNFe><evento><infEvento Id=\"ID110111" + S(kKey) +
           "02\"></infEvento></evento>"
           "<retEvento><infEvento><cStat>135</cStat><chNFe>" +
           S(kKey) +
           "</chNFe></infEvento>"
           "</retEvento></procEventoNFe>",
       "evento-nfe-registrado", kKey, 110111, 2, ""},
      {"CT-e 4.00 event, three-digit sequence",
       "<procEventoCTe><eventoCTe><infEvento Id=\"ID110110" + S(kKey) +
           "012\"></infEvento>"
           "</eventoCTe><retEventoCTe><infEvento><cStat>135</cStat><chCTe>" +
           S(kKey) + "</chCTe></infEvento></retEventoCTe>",
       "evento-cte-registrado", kKey, 110110, 12, ""},
      {"CT-e 3.00 event, two-digit sequence",
       "<procEventoCTe><eventoCTe><infEvento Id=\"ID110110" + S(kKey) + "01\">",
       "evento-cte-processado", kKey, 110110, 1, ""},
      {"NF-e event with three digits",
       "<procEventoNFe><evento><infEvento Id=\"ID110110" + S(kKey) + "001\">",
       "evento-nfe-processado", "", 0, 0, kReasonMalformed},
      {"event refused (cStat 573)",
       "<procEventoNFe><evento><infEvento Id=\"ID110110" + S(kKey) +
           "01\"></infEvento></evento>"
           "<retEvento><infEvento><cStat>573</cStat></infEvento></retEvento>",
       "evento-nfe-processado", kKey, 110110, 1, ""},
      {"MDF-e event", "<procEventoMDFe><eventoMDFe><infEvento Id=\"ID110112" + S(kKey) + "01\">",
       "evento-mdfe-processado", kKey, 110112, 1, ""},
      {"NFS-e ABRASF", "<CompNfse><Nfse><InfNfse Id=\"1\">", "nfse-abrasf", "", 0, 0,
       kReasonKeylessKind},
      {"a message", "<consSitNFe><chNFe>" + S(kKey) + "</chNFe>", "mensagem", "", 0, 0,
       kReasonKeylessKind},
      {"voiding answer", "<retInutNFe><infInut Id=\"ID35229362305700012855001000000001000000010\">",
       "inut-nfe", "", 0, 0, kReasonKeylessKind},
      {"not XML", "hello", "desconhecido", "", 0, 0, kReasonKeylessKind},
      // A commented-out Id is no Id.
      {"an Id in a comment", "<NFe><!-- <infNFe Id=\"NFe" + S(kKey) + "\"> --><infNFe>", "nfe", "",
       0, 0, kReasonNoKey},
  };
  // Every case is read as a whole file through Whole.
  for (const auto& c : cases) {
    const DocKey k = Whole(c.file);
    EXPECT_EQ(k.KindCode(), c.code) << c.what;
    EXPECT_EQ(k.key, c.key) << c.what;
    EXPECT_EQ(k.tpEvento, c.tp) << c.what;
    EXPECT_EQ(k.nSeqEvento, c.seq) << c.what;
    EXPECT_EQ(k.reason, c.reason) << c.what;
    // A file given whole must never leave a further read pending.
    EXPECT_FALSE(k.need.any()) << c.what << ": a whole file needs nothing more";
  }
}

// Pads to `n` bytes with white space inside the document.
std::string PadTo(std::string s, size_t n) {
  // Appends spaces only when s is shorter than n; a longer s is returned unchanged. Callers end s
  // inside an open element, so the padding is whitespace in the document's content.
  if (s.size() < n) s.append(n - s.size(), ' ');
  return s;
}

// Tracks what ReadDocKey asks for as bytes are added. A protocol missing from the head first asks
// for kKeyTailFirst tail bytes, then kKeyTailMax, and then gives up. A key missing from the head
// asks for kKeyHeadMax head bytes.
TEST(DocKey, AsksForTheBytesTheHeadLacks) {
  const std::string start = "<nfeProc><NFe><infNFe Id=\"NFe" + S(kKey) + "\"><ide>";
  const std::string end = "</ide></infNFe></NFe>" + Protocol("chNFe", kKey, "100") + "</nfeProc>";
  // About 1 MiB of padding puts the protocol far from the head, so only a tail read can find it.
  const std::string file = PadTo(start, 1 << 20) + end;
  const int64_t size = static_cast<int64_t>(file.size());
  const std::string_view head = std::string_view(file).substr(0, kHeadSize);

  // The head alone: key known, protocol wanted from the tail.
  DocKey k = ReadDocKey(KeyBytes{head, {}, size});
  EXPECT_EQ(k.key, kKey);
  EXPECT_EQ(k.protocol, Protocol::kMissing);
  EXPECT_EQ(k.need.head, 0u);
  // Head need 0 because the key is already in hand; only the first tail window is wanted.
  EXPECT_EQ(k.need.tail, kKeyTailFirst);
  // With that tail: settled.
  k = ReadDocKey(KeyBytes{head, std::string_view(file).substr(file.size() - kKeyTailFirst), size});
  EXPECT_EQ(k.KindCode(), "nfe-autorizada");
  EXPECT_TRUE(k.valid());
  EXPECT_FALSE(k.need.any());

  // A tail that misses the protocol: more, up to the most.
  const std::string late = PadTo(start, 1 << 20) + end + std::string(10000, ' ');
  k = ReadDocKey(KeyBytes{std::string_view(late).substr(0, kHeadSize),
                          std::string_view(late).substr(late.size() - kKeyTailFirst),
                          static_cast<int64_t>(late.size())});
  EXPECT_EQ(k.need.tail, kKeyTailMax);
  // A tail of kKeyTailMax bytes reaches back past the spaces to the protocol.
  k = ReadDocKey(KeyBytes{std::string_view(late).substr(0, kHeadSize),
                          std::string_view(late).substr(late.size() - kKeyTailMax),
                          static_cast<int64_t>(late.size())});
  EXPECT_EQ(k.protocol, Protocol::kAuthorised);
  EXPECT_FALSE(k.need.any());

  // Past the most: given up on, nothing more asked.
  const std::string lost = PadTo(start, 1 << 20) + end + std::string(kKeyTailMax, ' ');
  k = ReadDocKey(KeyBytes{std::string_view(lost).substr(0, kHeadSize),
                          std::string_view(lost).substr(lost.size() - kKeyTailMax),
                          static_cast<int64_t>(lost.size())});
  // Without a protocol the kind falls back to nfe-processada, yet the key from the head stays
  // valid and no more bytes are asked for.
  EXPECT_EQ(k.protocol, Protocol::kMissing);
  EXPECT_EQ(k.KindCode(), "nfe-processada");
  EXPECT_TRUE(k.valid());
  EXPECT_FALSE(k.need.any());

  // An Id past the head: more of the head, and the tail at once.
  const std::string deep =
      PadTo("<nfeProc><NFe>", 3000) + start.substr(14) + PadTo("", 100000) + end;
  k = ReadDocKey(
      KeyBytes{std::string_view(deep).substr(0, kHeadSize), {}, static_cast<int64_t>(deep.size())});
  // No Id in the head gives kReasonNoKey. Both the larger head and the first tail are asked for in
  // one step.
  EXPECT_EQ(k.reason, kReasonNoKey);
  EXPECT_EQ(k.need.head, kKeyHeadMax);
  EXPECT_EQ(k.need.tail, kKeyTailFirst);
  // A small file's head is the whole file: never more than it holds.
  const std::string small = PadTo("<NFe><infNFe", 3000);
  k = ReadDocKey(KeyBytes{
      std::string_view(small).substr(0, kHeadSize), {}, static_cast<int64_t>(small.size())});
  // A need for the head is capped at the file size: 3,000 here, not kKeyHeadMax.
  EXPECT_EQ(k.need.head, small.size());
  // Size unknown: asked as for a large file.
  k = ReadDocKey(KeyBytes{std::string_view(small).substr(0, kHeadSize), {}, -1});
  EXPECT_EQ(k.need.head, kKeyHeadMax);
  // A bare document never asks for its tail.
  const std::string bare = PadTo("<NFe><infNFe Id=\"NFe" + S(kKey) + "\">", 1 << 20);
  k = ReadDocKey(
      KeyBytes{std::string_view(bare).substr(0, kHeadSize), {}, static_cast<int64_t>(bare.size())});
  EXPECT_FALSE(k.need.any());
  EXPECT_TRUE(k.valid());
}

// ReadDocKeyOfFile must do the further reads itself and reach the same answer, whether or not the
// size is known.
TEST(DocKey, ReadsFurtherBytesFromTheFile) {
  testing::TempDir dir;
  const std::string start = "<nfeProc><NFe><infNFe Id=\"NFe" + S(kKey) + "\"><ide>";
  const std::string end = "</ide></infNFe></NFe>" + Protocol("chNFe", kKey, "100") + "</nfeProc>";
  const struct {
    const char* what;
    std::string file;
    std::string_view code;
    std::string_view reason;
  } cases[] = {
      {"protocol at the end of 1 MB", PadTo(start, 1 << 20) + end, "nfe-autorizada", ""},
      {"protocol 10 KB before the end", PadTo(start, 1 << 20) + end + std::string(10000, '\n'),
       "nfe-autorizada", ""},
      {"Id at byte 3,000 of 100 KB",
       PadTo("<nfeProc><NFe>", 3000) + start.substr(14) + std::string(100000, ' ') + end,
       "nfe-autorizada", ""},
      {"Id past the most head read",
       PadTo("<nfeProc><NFe>", kKeyHeadMax + 10) + start.substr(14) + end, "nfe-autorizada",
       ""},  // the protocol's key stands in
      {"a file of 3,000 bytes", PadTo(start, 3000) + end, "nfe-autorizada", ""},
      {"a head-sized file", PadTo(start, kHeadSize - end.size()) + end, "nfe-autorizada", ""},
  };
  for (const auto& c : cases) {
    // One path is rewritten for each case, so every case reads only its own bytes.
    const std::string path = dir.Join("doc.xml");
    testing::WriteFile(path, c.file);
    // The caller supplies only the first kHeadSize bytes; anything more must come from the file.
    Result<std::string> head = readHead(path, kHeadSize);
    ASSERT_TRUE(head.has_value()) << c.what;
    // Any I/O failure comes back in the Result; on success nothing may be left in `need`.
    Result<DocKey> k = ReadDocKeyOfFile(path, *head, static_cast<int64_t>(c.file.size()));
    ASSERT_TRUE(k.has_value()) << c.what << ": " << k.error().message();
    EXPECT_EQ(k->KindCode(), c.code) << c.what;
    EXPECT_EQ(k->key, kKey) << c.what;
    EXPECT_EQ(k->reason, c.reason) << c.what;
    EXPECT_FALSE(k->need.any()) << c.what;
    // The size unknown: the same answer.
    k = ReadDocKeyOfFile(path, *head, -1);
    ASSERT_TRUE(k.has_value()) << c.what;
    EXPECT_EQ(k->KindCode(), c.code) << c.what << " (size unknown)";
  }
  // A file gone before the further read: the platform's error.
  Result<DocKey> gone =
      ReadDocKeyOfFile(dir.Join("gone.xml"), "<nfeProc><NFe><infNFe Id=\"NFe", 1 << 20);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrorKind::kNotFound)) << gone.error().message();
}

// The corpus: every file's key or reason, against tests/data/doc_keys.tsv.
const std::string kCorpus = VX_CORPUS_DIR "/real-xml";

// The corpus lives beside the checkout (VX_CORPUS_DIR); a checkout without
// it skips the corpus cases, saying so, instead of failing them.
#define VX_NEED_CORPUS()                                                         \
  if (!std::filesystem::is_directory(kCorpus))                                   \
  GTEST_SKIP() << "no corpus at " << kCorpus << ": configure with -DVX_CORPUS_DIR=..."

// One fixture row. The column order in the file is path, kind, key, tp, seq, reason, further.
struct Row {
  std::string kind, key, reason, further;
  int32_t tp = 0, seq = 0;
};

// Blank lines and '#' lines are skipped. A row with other than 7 fields, or a path listed twice,
// fails the test. std::stoi throws if tp or seq is not a number.
std::map<std::string, Row> LoadFixture() {
  std::map<std::string, Row> rows;
  std::ifstream in(VX_SOURCE_DIR "/tests/data/doc_keys.tsv", std::ios::binary);
  EXPECT_TRUE(in.good()) << "tests/data/doc_keys.tsv";
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    // A "-" field stands for an empty string, because getline drops an empty last field after a
    // trailing tab, which would break the count of 7.
    for (std::string part; std::getline(ss, part, '\t');) f.push_back(part == "-" ? "" : part);
    EXPECT_EQ(f.size(), 7u) << line;
    if (f.size() != 7) continue;
    // Fields 5 and 6 (reason, further) come before the two integers, matching Row's member order.
    Row r{f[1], f[2], f[5], f[6], std::stoi(f[3]), std::stoi(f[4])};
    EXPECT_TRUE(rows.emplace(f[0], r).second) << "listed twice: " << f[0];
  }
  return rows;
}

TEST(DocKey, CorpusKeysMatchTheFixture) {
  VX_NEED_CORPUS();
  const std::map<std::string, Row> rows = LoadFixture();
  std::set<std::string> files;
  // Collects each regular file's path relative to the corpus root.
  WalkTree(kCorpus, [&](const std::string& path, const WalkEntry& e, const Error* err) {
    // Any error during the walk stops the test, since a partial file set would wrongly flag
    // fixture rows as missing.
    ASSERT_EQ(err, nullptr) << path << ": " << err->message();
    if (e.kind != EntryKind::kRegular) return;
    // Strips the corpus prefix and its separator, then turns backslashes into slashes so paths
    // match the fixture on every platform.
    std::string rel = path.substr(kCorpus.size() + 1);
    for (char& c : rel) c = c == '\\' ? '/' : c;
    // The corpus's own SOURCES.tsv at its root is not a document and is not listed.
    if (rel != "SOURCES.tsv") files.insert(rel);
  });
  ASSERT_FALSE(files.empty()) << "no corpus at " << kCorpus;
  // Checked both ways: here every corpus file needs a row, and below every row needs a file.
  for (const std::string& f : files) EXPECT_TRUE(rows.count(f)) << "not in the fixture: " << f;

  int keyed = 0, valid = 0, pastHead = 0, tail = 0;
  for (const auto& [rel, want] : rows) {
    EXPECT_TRUE(files.count(rel)) << "missing from the corpus: " << rel;
    const std::string path = kCorpus + "/" + rel;
    // The file is opened only to read its stamp size, then closed before readHead opens it again.
    Result<File> f = File::OpenForRead(path);
    ASSERT_TRUE(f.has_value()) << rel;
    Result<FileStamp> stamp = f->Stamp();
    ASSERT_TRUE(stamp.has_value()) << rel;
    f->Close();
    Result<std::string> head = readHead(path, kHeadSize);
    ASSERT_TRUE(head.has_value()) << rel;

    // What the head alone leaves open.
    const DocKey first = ReadDocKey(KeyBytes{*head, {}, stamp->size});
    const std::string further = first.need.head != 0   ? "inicio"
                                : first.need.tail != 0 ? "cauda"
                                                       : "";
    EXPECT_EQ(further, want.further) << rel;

    // The full read, which must settle everything the fixture lists.
    Result<DocKey> k = ReadDocKeyOfFile(path, *head, stamp->size);
    ASSERT_TRUE(k.has_value()) << rel << ": " << k.error().message();
    EXPECT_EQ(k->KindCode(), want.kind) << rel;
    EXPECT_EQ(k->key, want.key) << rel;
    EXPECT_EQ(k->tpEvento, want.tp) << rel;
    EXPECT_EQ(k->nSeqEvento, want.seq) << rel;
    EXPECT_EQ(k->reason, want.reason) << rel;
    EXPECT_FALSE(k->need.any()) << rel;

    // Counts keyed kinds, valid keys, keys past the head and protocols read from the tail, for the
    // summary line printed after the loop.
    if (k->reason != kReasonKeylessKind) ++keyed;
    if (k->valid()) ++valid;
    if (first.need.head != 0) ++pastHead;
    if (first.need.tail != 0) ++tail;
  }
  // The figure the ledger's design rests on, shown with every run.
  std::printf(
      "corpus: %zu files, %d of a kind with a key, %d valid keys; key past byte 2048: "
      "%d; protocol read from the tail: %d\n",
      rows.size(), keyed, valid, pastHead, tail);
}

}  // namespace
}  // namespace vx
