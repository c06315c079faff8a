/*
 * Generates deterministic test trees of synthetic NF-e XML documents, and of files that are not
 * such documents, all from one seed. Rng is a SplitMix64 generator, and Mix derives a separate
 * seed for each (stream, index) pair. Issuers, documents, recipients and ignored files each draw
 * from their own stream (1, 2, 3, 4), so the content of document i does not depend on how many
 * files are made. MakeIssuers builds eight issuers, MakeDocument adds items until a document nears
 * the requested size, and FolderOf spreads files evenly over lote-NNN folders. GenerateNFeTree and
 * AddIgnoredFiles check the counts, create every folder and then write each file, stopping at the
 * first failure.
 */
#include "tools/gentree/gentree.h"

#include <string_view>
#include <vector>

#include "base/strings.h"
#include "platform/os/file.h"

namespace vx::gentree {

namespace {

// SplitMix64: small, fast and the same everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  // One SplitMix64 step: the state advances by a fixed constant and the new state is scrambled
  // into the output.
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n) for n far below 2^32.
  uint64_t Below(uint64_t n) { return Next() % n; }
  // Returns n decimal digits, leading zeros included, e.g. Digits(8) may give "00417259".
  std::string Digits(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + Below(10)));
    return out;
  }

 private:
  uint64_t s_;
};

// The same (seed, stream, index) always gives the same value; the stream selects the generator's
// seed, and the index is multiplied into its second output.
uint64_t Mix(uint64_t seed, uint64_t stream, uint64_t index) {
  Rng r(seed ^ (stream * 0xD1B54A32D192ED03ull));
  r.Next();
  return r.Next() ^ (index * 0x9E3779B97F4A7C15ull);
}

// Check digit of an access key: modulo 11, weights 2..9 from the right.
char KeyCheckDigit(std::string_view digits) {
  int sum = 0, weight = 2;
  // Weights run 2, 3, ..., 9 and then restart at 2, counting from the rightmost digit.
  for (size_t i = digits.size(); i-- > 0;) {
    sum += (digits[i] - '0') * weight;
    weight = weight == 9 ? 2 : weight + 1;
  }
  // Remainders 0 and 1 would give 11 and 10, and both are written as 0. Example: digits "123"
  // weigh 3*2+2*3+1*4 = 16, 16 % 11 = 5, so the check digit is 11-5 = 6.
  int dv = 11 - sum % 11;
  return static_cast<char>('0' + (dv >= 10 ? 0 : dv));
}

// A CNPJ with its two check digits.
std::string MakeCNPJ(Rng& rng) {
  // Eight random digits and the fixed 0001 form the 12-digit base. Each round appends one check
  // digit computed over every digit so far, so the second check digit also covers the first.
  std::string c = rng.Digits(8) + "0001";
  for (int round = 0; round < 2; ++round) {
    int sum = 0, weight = 2;
    for (size_t i = c.size(); i-- > 0;) {
      sum += (c[i] - '0') * weight;
      weight = weight == 9 ? 2 : weight + 1;
    }
    // A remainder below 2 gives 0, otherwise the digit is 11 minus the remainder; e.g. sum 100 has
    // remainder 1 and gives 0, while sum 103 has remainder 4 and gives 7.
    int dv = sum % 11 < 2 ? 0 : 11 - sum % 11;
    c.push_back(static_cast<char>('0' + dv));
  }
  return c;
}

// Text fields and code strings that are inserted verbatim into the addresses; cUF also opens the
// access key.
struct Place {
  const char* uf;
  const char* cUF;
  const char* city;
  const char* cMun;
};
// Issuers and recipients both pick from this table, so comparing Place pointers (not strings)
// tells whether both sides share one place.
constexpr Place kPlaces[] = {
    {"SP", "35", "SAO PAULO", "3550308"},      {"RJ", "33", "RIO DE JANEIRO", "3304557"},
    {"MG", "31", "BELO HORIZONTE", "3106200"}, {"PR", "41", "CURITIBA", "4106902"},
    {"RS", "43", "PORTO ALEGRE", "4314902"},   {"SC", "42", "FLORIANOPOLIS", "4205407"},
};
constexpr const char* kCompanies[] = {"COMERCIAL", "DISTRIBUIDORA", "INDUSTRIA",
                                      "ATACADO",   "MERCANTIL",     "SUPRIMENTOS"};
constexpr const char* kNames[] = {"ALVORADA", "BOA VISTA", "CENTRAL", "ESTRELA", "HORIZONTE",
                                  "IPANEMA",  "JATOBA",    "MARAJO",  "PARANA",  "SERRA AZUL"};
constexpr const char* kProducts[] = {
    "PARAFUSO SEXTAVADO ACO ZINCADO 8MM",   "CABO FLEXIVEL 2,5MM AZUL ROLO 100M",
    "TINTA ACRILICA FOSCA BRANCA 18L",      "CIMENTO PORTLAND CP II 50KG",
    "DISJUNTOR TERMOMAGNETICO BIPOLAR 32A", "LAMPADA LED BULBO 9W BIVOLT",
    "TUBO PVC SOLDAVEL 25MM BARRA 6M",      "FITA ISOLANTE ANTICHAMA 19MMX20M",
    "LUVA DE SEGURANCA NITRILICA TAM G",    "CAIXA DE PAPELAO ONDULADO 40X30X20"};

// place points into kPlaces and stays valid for the program's life; serie is in 1..9.
struct Issuer {
  std::string cnpj, name, ie, street;
  const Place* place;
  int serie;
};

// Draws only from stream 1, so GenerateNFeTree and AddIgnoredFiles called with one seed see the
// same eight issuers.
std::vector<Issuer> MakeIssuers(uint64_t seed) {
  Rng rng(Mix(seed, 1, 0));
  std::vector<Issuer> out;
  for (int i = 0; i < 8; ++i) {
    Issuer is;
    is.cnpj = MakeCNPJ(rng);
    is.name = StrFormat("%s %s LTDA", kCompanies[rng.Below(std::size(kCompanies))],
                        kNames[rng.Below(std::size(kNames))]);
    is.ie = rng.Digits(12);
    is.street = StrFormat("RUA %s", kNames[rng.Below(std::size(kNames))]);
    is.place = &kPlaces[rng.Below(std::size(kPlaces))];
    is.serie = 1 + static_cast<int>(rng.Below(9));
    out.push_back(std::move(is));
  }
  return out;
}

// Formats cents as an amount with two decimals, e.g. 123456 becomes "1234.56"; every amount passed
// here is non-negative.
std::string Money(int64_t cents) {
  return StrFormat("%lld.%02lld", static_cast<long long>(cents / 100),
                   static_cast<long long>(cents % 100));
}

// Returns n characters from the base64 alphabet with no padding; callers append '=' or '=='
// themselves.
std::string Base64ish(Rng& rng, int n) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(kAlphabet[rng.Below(64)]);
  return out;
}

// key holds the 44-digit access key and text the whole XML document.
struct Document {
  std::string key;
  std::string text;
};

// Stream 2 with this index drives every field, and stream 3 gives the recipient CNPJ. approxBytes
// only controls how many items are added, and at least one item is always written.
Document MakeDocument(const std::vector<Issuer>& issuers, int index, size_t approxBytes,
                      uint64_t seed) {
  Rng rng(Mix(seed, 2, static_cast<uint64_t>(index)));
  const Issuer& em = issuers[rng.Below(issuers.size())];
  const int month = 1 + static_cast<int>(rng.Below(12));
  const int day = 1 + static_cast<int>(rng.Below(28));
  const std::string cNF = rng.Digits(8);
  const std::string nNF = std::to_string(index + 1);
  // The key is cUF (2) + "24" + month (2) + CNPJ (14) + "55" + serie (3) + number (9) + "1" + cNF
  // (8), which is 43 digits; the check digit makes 44. The number index+1 fits nine digits because
  // CheckCounts caps counts at 999999999.
  std::string key = StrFormat("%s24%02d%s55%03d%09d1%s", em.place->cUF, month, em.cnpj.c_str(),
                              em.serie, index + 1, cNF.c_str());
  key.push_back(KeyCheckDigit(key));
  const std::string when = StrFormat(
      "2024-%02d-%02dT%02d:%02d:%02d-03:00", month, day, 8 + static_cast<int>(rng.Below(10)),
      static_cast<int>(rng.Below(60)), static_cast<int>(rng.Below(60)));
  // The recipient CNPJ has its own generator, so drawing it does not move rng's sequence.
  Rng destRng(Mix(seed, 3, static_cast<uint64_t>(index)));
  const std::string destCNPJ = MakeCNPJ(destRng);
  const Place& destPlace = kPlaces[rng.Below(std::size(kPlaces))];

  std::string t;
  t.reserve(approxBytes + 4096);
  t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  t += "<nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\">";
  t += "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\">";
  t += StrFormat("<infNFe versao=\"4.00\" Id=\"NFe%s\">", key.c_str());
  // idDest is 1 when issuer and recipient share a place and 2 otherwise; each item's CFOP follows
  // the same test.
  t += StrFormat(
      "<ide><cUF>%s</cUF><cNF>%s</cNF><natOp>VENDA DE MERCADORIA ADQUIRIDA OU RECEBIDA DE "
      "TERCEIROS</natOp><mod>55</mod><serie>%d</serie><nNF>%s</nNF><dhEmi>%s</dhEmi>"
      "<dhSaiEnt>%s</dhSaiEnt><tpNF>1</tpNF><idDest>%d</idDest><cMunFG>%s</cMunFG>"
      "<tpImp>1</tpImp><tpEmis>1</tpEmis><cDV>%c</cDV><tpAmb>2</tpAmb><finNFe>1</finNFe>"
      "<indFinal>0</indFinal><indPres>1</indPres><procEmi>0</procEmi>"
      "<verProc>VX-GENTREE 1.0</verProc></ide>",
      em.place->cUF, cNF.c_str(), em.serie, nNF.c_str(), when.c_str(), when.c_str(),
      &destPlace == em.place ? 1 : 2, em.place->cMun, key.back());
  t += StrFormat(
      "<emit><CNPJ>%s</CNPJ><xNome>%s</xNome><xFant>%s</xFant><enderEmit><xLgr>%s</xLgr>"
      "<nro>%d</nro><xBairro>CENTRO</xBairro><cMun>%s</cMun><xMun>%s</xMun><UF>%s</UF>"
      "<CEP>%s</CEP><cPais>1058</cPais><xPais>BRASIL</xPais><fone>%s</fone></enderEmit>"
      "<IE>%s</IE><CRT>3</CRT></emit>",
      em.cnpj.c_str(), em.name.c_str(), em.name.c_str(), em.street.c_str(),
      10 + static_cast<int>(rng.Below(2000)), em.place->cMun, em.place->city, em.place->uf,
      rng.Digits(8).c_str(), rng.Digits(10).c_str(), em.ie.c_str());
  t += StrFormat(
      "<dest><CNPJ>%s</CNPJ><xNome>%s %s LTDA</xNome><enderDest><xLgr>AVENIDA %s</xLgr>"
      "<nro>%d</nro><xBairro>DISTRITO INDUSTRIAL</xBairro><cMun>%s</cMun><xMun>%s</xMun>"
      "<UF>%s</UF><CEP>%s</CEP><cPais>1058</cPais><xPais>BRASIL</xPais></enderDest>"
      "<indIEDest>1</indIEDest><IE>%s</IE><email>compras@example.com.br</email></dest>",
      destCNPJ.c_str(), kCompanies[rng.Below(std::size(kCompanies))],
      kNames[rng.Below(std::size(kNames))], kNames[rng.Below(std::size(kNames))],
      1 + static_cast<int>(rng.Below(5000)), destPlace.cMun, destPlace.city, destPlace.uf,
      rng.Digits(8).c_str(), rng.Digits(12).c_str());

  // Items (about 750 bytes each) while the document, with its tail of about
  // 2.7 KB, stays more than half an item short of the requested size.
  constexpr size_t kTail = 2680, kHalfItem = 375;
  int64_t totalProd = 0, totalICMS = 0, totalPIS = 0, totalCOFINS = 0;
  int item = 0;
  // The do-while writes one item even when approxBytes is 0. It adds another item while the text
  // plus the tail plus half an item stays below approxBytes: for a target of 10000 with 6000 bytes
  // written, 6000+2680+375 = 9055, so another item follows. It also stops after 990 items.
  do {
    ++item;
    const int64_t qty = 1 + static_cast<int64_t>(rng.Below(50));
    const int64_t unit = 100 + static_cast<int64_t>(rng.Below(50000));
    const int64_t prod = qty * unit;
    // Taxes are truncated to whole cents per item, and the totals sum those truncated values, so
    // the totals match the items exactly. For prod 1099 cents: ICMS 197, PIS 18, COFINS 83.
    const int64_t icms = prod * 18 / 100, pis = prod * 165 / 10000, cofins = prod * 760 / 10000;
    totalProd += prod;
    totalICMS += icms;
    totalPIS += pis;
    totalCOFINS += cofins;
    t += StrFormat(
        "<det nItem=\"%d\"><prod><cProd>%s</cProd><cEAN>SEM GTIN</cEAN><xProd>%s</xProd>"
        "<NCM>%s</NCM><CFOP>%s</CFOP><uCom>UN</uCom><qCom>%lld.0000</qCom>"
        "<vUnCom>%s</vUnCom><vProd>%s</vProd><cEANTrib>SEM GTIN</cEANTrib><uTrib>UN</uTrib>"
        "<qTrib>%lld.0000</qTrib><vUnTrib>%s</vUnTrib><indTot>1</indTot></prod>"
        "<imposto><vTotTrib>0.00</vTotTrib><ICMS><ICMS00><orig>0</orig><CST>00</CST>"
        "<modBC>3</modBC><vBC>%s</vBC><pICMS>18.0000</pICMS><vICMS>%s</vICMS></ICMS00></ICMS>"
        "<PIS><PISAliq><CST>01</CST><vBC>%s</vBC><pPIS>1.6500</pPIS><vPIS>%s</vPIS></PISAliq>"
        "</PIS><COFINS><COFINSAliq><CST>01</CST><vBC>%s</vBC><pCOFINS>7.6000</pCOFINS>"
        "<vCOFINS>%s</vCOFINS></COFINSAliq></COFINS></imposto></det>",
        item, rng.Digits(6).c_str(), kProducts[rng.Below(std::size(kProducts))],
        rng.Digits(8).c_str(), &destPlace == em.place ? "5102" : "6102",
        static_cast<long long>(qty), Money(unit).c_str(), Money(prod).c_str(),
        static_cast<long long>(qty), Money(unit).c_str(), Money(prod).c_str(), Money(icms).c_str(),
        Money(prod).c_str(), Money(pis).c_str(), Money(prod).c_str(), Money(cofins).c_str());
  } while (t.size() + kTail + kHalfItem < approxBytes && item < 990);

  // vNF and the payment both equal totalProd, since no freight, discount or other charge is ever
  // added.
  t += StrFormat(
      "<total><ICMSTot><vBC>%s</vBC><vICMS>%s</vICMS><vICMSDeson>0.00</vICMSDeson>"
      "<vFCP>0.00</vFCP><vBCST>0.00</vBCST><vST>0.00</vST><vFCPST>0.00</vFCPST>"
      "<vFCPSTRet>0.00</vFCPSTRet><vProd>%s</vProd><vFrete>0.00</vFrete><vSeg>0.00</vSeg>"
      "<vDesc>0.00</vDesc><vII>0.00</vII><vIPI>0.00</vIPI><vIPIDevol>0.00</vIPIDevol>"
      "<vPIS>%s</vPIS><vCOFINS>%s</vCOFINS><vOutro>0.00</vOutro><vNF>%s</vNF></ICMSTot>"
      "</total><transp><modFrete>0</modFrete></transp><pag><detPag><tPag>15</tPag>"
      "<vPag>%s</vPag></detPag></pag><infAdic><infCpl>DOCUMENTO GERADO PARA TESTES, SEM VALOR "
      "FISCAL. PEDIDO %s.</infCpl></infAdic></infNFe>",
      Money(totalProd).c_str(), Money(totalICMS).c_str(), Money(totalProd).c_str(),
      Money(totalPIS).c_str(), Money(totalCOFINS).c_str(), Money(totalProd).c_str(),
      Money(totalProd).c_str(), rng.Digits(7).c_str());
  // The digest, signature and certificate are random base64-looking text; none of them is computed
  // from the document.
  t += StrFormat(
      "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
      "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
      "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
      "<Reference URI=\"#NFe%s\"><Transforms>"
      "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
      "<Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/></Transforms>"
      "<DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
      "<DigestValue>%s=</DigestValue></Reference></SignedInfo>"
      "<SignatureValue>%s==</SignatureValue><KeyInfo><X509Data><X509Certificate>%s"
      "</X509Certificate></X509Data></KeyInfo></Signature></NFe>",
      key.c_str(), Base64ish(rng, 27).c_str(), Base64ish(rng, 342).c_str(),
      Base64ish(rng, 600).c_str());
  t += StrFormat(
      "<protNFe versao=\"4.00\"><infProt><tpAmb>2</tpAmb><verAplic>SP_NFE_PL009_V4</verAplic>"
      "<chNFe>%s</chNFe><dhRecbto>%s</dhRecbto><nProt>1%s</nProt><digVal>%s=</digVal>"
      "<cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo></infProt></protNFe>"
      "</nfeProc>\n",
      key.c_str(), when.c_str(), rng.Digits(14).c_str(), Base64ish(rng, 27).c_str());
  return Document{std::move(key), std::move(t)};
}

// Adds the path to the error. vx::MakeDirs is named with its namespace, so this wrapper calls the
// library function instead of itself.
vx::Status MakeDirs(const std::string& path) {
  if (vx::Status s = vx::MakeDirs(path); !s)
    return vx::Fail(vx::Error::Wrap(path + ": %w", s.error()));
  return {};
}

// Truncates any existing file, so a rerun with the same seed overwrites files of the same names.
vx::Status WriteWhole(const std::string& path, std::string_view data) {
  if (vx::Status s = vx::WriteWholeFile(path, data, vx::File::kTruncate); !s) {
    return vx::Fail(vx::Error::Wrap(path + ": %w", s.error()));
  }
  return {};
}

// The folder that item `index` of `count` goes to.
std::string FolderOf(const std::string& root, int index, int count, int folders) {
  if (folders <= 0) return root;
  // The product is taken in 64 bits so it cannot overflow int. Example: 10 items in 3 folders puts
  // indices 0 to 3 in folder 0, 4 to 6 in folder 1 and 7 to 9 in folder 2.
  int f = static_cast<int>(static_cast<int64_t>(index) * folders / count);
  return root + "/" + FolderName(f, folders);
}

// Creates root and every lote folder even when no file lands in some of them; e.g. 2 files in 5
// folders go to folders 0 and 2, leaving three empty.
vx::Status MakeFolders(const std::string& root, int folders) {
  if (vx::Status s = MakeDirs(root); !s) return s;
  for (int f = 0; f < folders; ++f) {
    if (vx::Status s = MakeDirs(root + "/" + FolderName(f, folders)); !s) return s;
  }
  return {};
}

// count must be 0..999999999 so document numbers fit the key's nine digits; folders need only be
// non-negative.
vx::Status CheckCounts(int count, int folders) {
  if (count < 0 || folders < 0 || count > 999'999'999) {
    return vx::Fail(vx::Error::New("gentree: counts must be between 0 and 999999999"));
  }
  return {};
}

}  // namespace

// Pads to at least three digits and adds one digit for each extra digit that folders-1 needs, so
// the names sort in order. Folders 1000 gives lote-000 to lote-999; folders 1001 gives lote-0000
// to lote-1000.
std::string FolderName(int index, int folders) {
  int width = 3;
  for (int n = folders - 1; n >= 1000; n /= 10) ++width;
  return StrFormat("lote-%0*d", width, index);
}

vx::Status GenerateNFeTree(const std::string& root, int files, int folders, size_t approxBytes,
                           uint64_t seed) {
  if (vx::Status s = CheckCounts(files, folders); !s) return s;
  if (vx::Status s = MakeFolders(root, folders); !s) return s;
  const std::vector<Issuer> issuers = MakeIssuers(seed);
  for (int i = 0; i < files; ++i) {
    Document doc = MakeDocument(issuers, i, approxBytes, seed);
    // Keys, and so file names, differ between documents because each key embeds the document
    // number index+1.
    std::string path = FolderOf(root, i, files, folders) + "/NFe" + doc.key + ".xml";
    if (vx::Status s = WriteWhole(path, doc.text); !s) return s;
  }
  return {};
}

vx::Result<IgnoredMix> AddIgnoredFiles(const std::string& root, int count, int folders,
                                       uint64_t seed) {
  if (vx::Status s = CheckCounts(count, folders); !s) return vx::Fail(s.error());
  if (vx::Status s = MakeFolders(root, folders); !s) return vx::Fail(s.error());
  const std::vector<Issuer> issuers = MakeIssuers(seed);
  IgnoredMix mix;
  for (int i = 0; i < count; ++i) {
    // Stream 4 with index i seeds this file. Each name carries i and a prefix of its own, so it
    // cannot clash with an NFe<key>.xml file in the same folder.
    Rng rng(Mix(seed, 4, static_cast<uint64_t>(i)));
    const std::string dir = FolderOf(root, i, count, folders);
    const std::string key = rng.Digits(44);
    std::string name, text;
    // Files cycle by i % 4: a SOAP status answer and a batch envelope count as protocol, a
    // configuration file as other, and a PDF-like file as nonXML.
    switch (i % 4) {
      case 0:
        ++mix.protocol;
        name = StrFormat("ret-%d.xml", i);
        text = StrFormat(
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
            "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
            "<nfeResultMsg xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeConsultaProtocolo4\">"
            "<retConsSitNFe versao=\"4.00\" xmlns=\"http://www.portalfiscal.inf.br/nfe\">"
            "<tpAmb>2</tpAmb><verAplic>SP_NFE_PL009_V4</verAplic><cStat>100</cStat>"
            "<xMotivo>Autorizado o uso da NF-e</xMotivo><cUF>35</cUF><chNFe>%s</chNFe>"
            "</retConsSitNFe></nfeResultMsg></soap:Body></soap:Envelope>\n",
            key.c_str());
        break;
      case 1: {
        ++mix.protocol;
        name = StrFormat("lote-%d-env.xml", i);
        // Case 1 first occurs at i = 1, so the number index+1 = 1000000000 - i always fits nine
        // digits and counts down, away from GenerateNFeTree's 1..count. Only a small document
        // (about 3000 bytes) is needed.
        Document doc = MakeDocument(issuers, 1'000'000'000 - 1 - i, 3000, seed);
        // The envelope takes the document from its <NFe element up to, but not including,
        // <protNFe, which drops the XML header, the nfeProc wrapper and the protocol.
        size_t body = doc.text.find("<NFe ");
        size_t bodyEnd = doc.text.find("<protNFe");
        text = StrFormat(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><enviNFe "
            "xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><idLote>%s</idLote>"
            "<indSinc>1</indSinc>",
            rng.Digits(15).c_str());
        text += doc.text.substr(body, bodyEnd - body);
        text += "</enviNFe>\n";
        break;
      }
      case 2:
        ++mix.other;
        name = StrFormat("config-%d.xml", i);
        text = StrFormat(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuracao>\n  <empresa>%s</empresa>\n"
            "  <certificado validade=\"2025-12-31\">A1</certificado>\n  <ambiente>2</ambiente>\n"
            "  <pasta>C:\\Notas\\%d</pasta>\n</configuracao>\n",
            issuers[rng.Below(issuers.size())].name.c_str(), i);
        break;
      default:
        ++mix.nonXML;
        name = StrFormat("danfe-%d.pdf", i);
        // A PDF header line and a line of high bytes, then the key in a comment line and random
        // text; apart from one catalog object, no real PDF structure is built.
        text = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
        text += "% NFe " + key + "\n" + Base64ish(rng, 1500) + "\n%%EOF\n";
        break;
    }
    if (vx::Status s = WriteWhole(dir + "/" + name, text); !s) return vx::Fail(s.error());
  }
  return mix;
}

}  // namespace vx::gentree
