#include "pipeline/doc_key.h"

#include <algorithm>

#include "base/strings.h"
#include "platform/os/file_range.h"

namespace vx {

namespace {

// Where a kind keeps its key, and its code in the ledger.
struct KeyedKind {
  DocKind kind;
  std::string_view code;
  std::string_view infElement;  // "" for kinds without a key
  std::string_view idPrefix;    // events: "ID"
  std::string_view protocol;    // the protocol's element, at the file's end
  std::string_view chElement;   // the protocol's key element
  bool event;
};

// clang-format off
constexpr KeyedKind kKinds[] = {
    {DocKind::kUnknown,       "desconhecido",   "",          "",      "",              "",        false},
    {DocKind::kNFe,           "nfe",            "infNFe",    "NFe",   "infProt",       "chNFe",   false},
    {DocKind::kNFCe,          "nfce",           "infNFe",    "NFe",   "infProt",       "chNFe",   false},
    {DocKind::kCTe,           "cte",            "infCte",    "CTe",   "infProt",       "chCTe",   false},
    {DocKind::kCTeOS,         "cteos",          "infCte",    "CTe",   "infProt",       "chCTe",   false},
    {DocKind::kCFeSAT,        "cfe",            "infCFe",    "CFe",   "",              "",        false},
    {DocKind::kCFeSATCanc,    "cfecanc",        "infCFe",    "CFe",   "",              "",        false},
    {DocKind::kNFSeABRASF,    "nfse-abrasf",    "",          "",      "",              "",        false},
    {DocKind::kNFSeNacional,  "nfse-nacional",  "",          "",      "",              "",        false},
    {DocKind::kNFSeMunicipal, "nfse-municipal", "",          "",      "",              "",        false},
    {DocKind::kMDFe,          "mdfe",           "infMDFe",   "MDFe",  "infProt",       "chMDFe",  false},
    {DocKind::kBPe,           "bpe",            "infBPe",    "BPe",   "infProt",       "chBPe",   false},
    {DocKind::kNF3e,          "nf3e",           "infNF3e",   "NF3e",  "infProt",       "chNF3e",  false},
    {DocKind::kNFCom,         "nfcom",          "infNFCom",  "NFCom", "infProt",       "chNFCom", false},
    {DocKind::kGTVe,          "gtve",           "infCte",    "CTe",   "infProt",       "chCTe",   false},
    {DocKind::kEventoNFe,     "evento-nfe",     "infEvento", "ID",    "retEvento",     "chNFe",   true},
    {DocKind::kEventoCTe,     "evento-cte",     "infEvento", "ID",    "retEventoCTe",  "chCTe",   true},
    {DocKind::kEventoMDFe,    "evento-mdfe",    "infEvento", "ID",    "retEventoMDFe", "chMDFe",  true},
    {DocKind::kEventoBPe,     "evento-bpe",     "infEvento", "ID",    "retEventoBPe",  "chBPe",   true},
    {DocKind::kInutNFe,       "inut-nfe",       "",          "",      "",              "",        false},
    {DocKind::kInutCTe,       "inut-cte",       "",          "",      "",              "",        false},
    {DocKind::kMessage,       "mensagem",       "",          "",      "",              "",        false},
};
// clang-format on
static_assert(sizeof kKinds / sizeof kKinds[0] == kDocKindCount);

constexpr bool KindsInOrder() {
  for (size_t i = 0; i < kDocKindCount; ++i) {
    if (static_cast<size_t>(kKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(KindsInOrder(), "kKinds must list the kinds in the order of DocKind");

const KeyedKind& Of(DocKind kind) { return kKinds[static_cast<size_t>(kind)]; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsPrefixByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '-' ||
         c == '.';
}
bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }

int32_t Number(std::string_view digits) {
  int32_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// The root of a processed form: a document with its protocol, or an event
// with its registration.
bool ProcessedRoot(std::string_view root) {
  return root.ends_with("Proc") || root.starts_with("proc") || root.starts_with("Proc");
}

bool Authorising(std::string_view cStat, bool event) {
  if (event) return cStat == "135" || cStat == "136" || cStat == "155";
  return cStat == "100" || cStat == "150";
}

// The offset just past the start of element `name` ("<name" or
// "<prefix:name", followed by '>' or white space) at or after `from`, or
// npos.
size_t FindStart(std::string_view s, std::string_view name, size_t from = 0) {
  for (size_t at = s.find(name, from); at != std::string_view::npos; at = s.find(name, at + 1)) {
    if (at == 0) continue;
    const size_t end = at + name.size();
    if (end >= s.size()) return std::string_view::npos;
    const char after = s[end];
    if (after != '>' && after != ' ' && after != '\t' && after != '\r' && after != '\n' &&
        after != '/') {
      continue;
    }
    const char before = s[at - 1];
    if (before == '<') return end;
    if (before == ':') {
      // A prefix: name bytes back to the '<' (an end tag's '/' stops it).
      size_t p = at - 1;
      while (p > 0 && IsPrefixByte(s[p - 1])) --p;
      if (p > 0 && p < at - 1 && s[p - 1] == '<') return end;
    }
  }
  return std::string_view::npos;
}

// The last start of `name` in `s`, as FindStart.
size_t FindLastStart(std::string_view s, std::string_view name) {
  size_t last = std::string_view::npos;
  for (size_t at = FindStart(s, name); at != std::string_view::npos; at = FindStart(s, name, at)) {
    last = at;
  }
  return last;
}

// The text of the first element `name` at or after `from`: the bytes from
// its '>' to the next '<'; empty when there is none or it runs off the end.
std::string_view TextOf(std::string_view s, std::string_view name, size_t from) {
  size_t at = FindStart(s, name, from);
  if (at == std::string_view::npos) return {};
  size_t gt = s.find('>', at);
  if (gt == std::string_view::npos || s[gt - 1] == '/') return {};
  size_t lt = s.find('<', gt + 1);
  if (lt == std::string_view::npos) return {};
  return s.substr(gt + 1, lt - gt - 1);
}

struct ProtocolFound {
  bool found = false;
  std::string_view cStat;
  std::string_view key;
};

// The protocol of a processed form in `s`, the bytes at the file's end:
// the last infProt (events: the last retEvento...) and its cStat and key.
ProtocolFound FindProtocol(std::string_view s, const KeyedKind& k) {
  ProtocolFound p;
  if (k.protocol.empty()) return p;
  const size_t at = FindLastStart(s, k.protocol);
  if (at == std::string_view::npos) return p;
  p.found = true;
  p.cStat = TextOf(s, "cStat", at);
  if (!k.chElement.empty()) p.key = TextOf(s, k.chElement, at);
  return p;
}

// Splits an event's Id: "ID" + tpEvento (6) + key (44) + nSeqEvento (2, or
// 3 for CT-e). False when it has another form.
bool SplitEventId(std::string_view id, DocKind kind, DocKey* out) {
  const bool threeDigits = kind == DocKind::kEventoCTe && id.size() == 2 + 6 + 44 + 3;
  if (id.size() != 2 + 6 + 44 + 2 && !threeDigits) return false;
  if (!id.starts_with("ID")) return false;
  const std::string_view type = id.substr(2, 6);
  const std::string_view seq = id.substr(2 + 6 + 44);
  if (!AllDigits(type) || !AllDigits(seq)) return false;
  out->key = std::string(id.substr(2 + 6, 44));
  out->tpEvento = Number(type);
  out->nSeqEvento = Number(seq);
  return true;
}

}  // namespace

int KeyCheckDigit(std::string_view key) {
  if (key.size() < kAccessKeyDigits - 1) return -1;
  int sum = 0;
  int weight = 2;
  for (size_t i = kAccessKeyDigits - 1; i-- > 0;) {
    const char c = key[i];
    const bool cnpjRoot = i >= 6 && i < 18;  // positions 7 to 18, from 1
    if (!IsDigit(c) && !(cnpjRoot && c >= 'A' && c <= 'Z')) return -1;
    sum += (c - '0') * weight;
    weight = weight == 9 ? 2 : weight + 1;
  }
  const int dv = 11 - sum % 11;
  return dv >= 10 ? 0 : dv;
}

std::string_view KeyProblem(std::string_view key) {
  if (key.size() != kAccessKeyDigits || !IsDigit(key.back())) return kReasonMalformed;
  const int dv = KeyCheckDigit(key);
  if (dv < 0) return kReasonMalformed;
  if (dv != key.back() - '0') return kReasonCheckDigit;
  return {};
}

std::string FileIdentity(std::string_view baseName, int64_t size, int64_t mtimeNs) {
  return StrFormat("arquivo:%lld:%lld:", static_cast<long long>(size),
                   static_cast<long long>(mtimeNs)) +
         std::string(baseName);
}

std::string DocKey::KindCode() const {
  std::string code(Of(kind).code);
  if (processed && !Of(kind).infElement.empty()) {
    const bool yes = protocol == Protocol::kAuthorised;
    if (Of(kind).event) {
      code += yes ? "-registrado" : "-processado";
    } else {
      code += yes ? "-autorizada" : "-processada";
    }
  }
  return code;
}

DocKey ReadDocKey(const KeyBytes& bytes) {
  const bool sizeKnown = bytes.fileSize >= 0;
  const int64_t size = bytes.fileSize;
  // A head that may stop short of the file's end.
  const bool headCut = !sizeKnown || static_cast<int64_t>(bytes.head.size()) < size;
  const DocInfo info = DetectDocKindInPrefix(bytes.head);
  const KeyedKind& k = Of(info.kind);
  DocKey out;
  out.kind = info.kind;
  if (k.infElement.empty()) {
    out.reason = kReasonKeylessKind;
    return out;
  }
  out.processed = ProcessedRoot(info.element);

  // The key from the inf element's Id.
  if (info.infElement == k.infElement) {
    const std::string_view id = info.infId;
    if (k.event) {
      if (!SplitEventId(id, info.kind, &out)) out.reason = kReasonMalformed;
    } else if (id.starts_with(k.idPrefix) && id.size() == k.idPrefix.size() + kAccessKeyDigits) {
      out.key = std::string(id.substr(k.idPrefix.size()));
    } else {
      out.reason = kReasonMalformed;
    }
  } else if (headCut && bytes.head.size() < kKeyHeadMax) {
    out.need.head =
        sizeKnown ? static_cast<size_t>(std::min<int64_t>(size, kKeyHeadMax)) : kKeyHeadMax;
  }

  // The protocol, at the file's end.
  if (out.processed) {
    std::string joined;
    std::string_view end;
    bool endIsWhole = false;  // `end` reaches back to the file's start
    if (!headCut) {
      end = bytes.head;
      endIsWhole = true;
    } else if (!bytes.tail.empty()) {
      if (sizeKnown && static_cast<int64_t>(bytes.head.size() + bytes.tail.size()) >= size) {
        joined.reserve(bytes.head.size() + bytes.tail.size());
        joined.append(bytes.head).append(bytes.tail);
        end = joined;
        endIsWhole = true;
      } else {
        end = bytes.tail;
      }
    }
    const ProtocolFound prot = FindProtocol(end, k);
    if (prot.found) {
      out.cStat = std::string(prot.cStat);
      out.protocol = Authorising(prot.cStat, k.event) ? Protocol::kAuthorised : Protocol::kOther;
      // The protocol's key, when valid, stands in for a document's Id that is
      // missing or malformed (an event's Id holds its type and number as well, so it
      // has no stand-in); a well-formed Id must match it.
      if (!prot.key.empty()) {
        if (out.key.empty() && !k.event && KeyProblem(prot.key).empty()) {
          out.key = std::string(prot.key);
          out.reason = {};
        } else if (!out.key.empty() && out.reason.empty() && prot.key != out.key) {
          out.reason = kReasonProtocolKey;
        }
      }
    } else if (!endIsWhole && bytes.tail.size() < kKeyTailMax) {
      out.protocol = Protocol::kMissing;
      const size_t want = bytes.tail.empty() ? kKeyTailFirst : kKeyTailMax;
      out.need.tail = sizeKnown ? static_cast<size_t>(std::min<int64_t>(
                                      size - static_cast<int64_t>(bytes.head.size()), want))
                                : want;
    } else {
      out.protocol = Protocol::kMissing;
    }
  }

  if (out.reason.empty()) {
    if (out.key.empty()) {
      out.reason = kReasonNoKey;
    } else {
      out.reason = KeyProblem(out.key);
    }
  }
  return out;
}

Result<DocKey> ReadDocKeyOfFile(const std::string& path, std::string_view head, int64_t fileSize) {
  KeyBytes bytes{head, {}, fileSize};
  FileEnds ends;
  DocKey key = ReadDocKey(bytes);
  for (int round = 0; round < 3 && key.need.any(); ++round) {
    const size_t wantHead = std::max(key.need.head, bytes.head.size());
    const size_t wantTail = std::max(key.need.tail, bytes.tail.size());
    Result<FileEnds> read = ReadFileEnds(path, wantHead, wantTail);
    if (!read) return Fail(read.error());
    ends = std::move(*read);
    bytes = KeyBytes{ends.head, ends.tail, ends.size};
    key = ReadDocKey(bytes);
  }
  return key;
}

}  // namespace vx
