// Document key: the chave de acesso that identifies a fiscal document across
// runs and months, read from the bytes the classification already reads,
// for the sent ledger (state/ledger.h).
//
// The kind and the raw Id come from DetectDocKind (doc_kind.h); this module
// judges them. Where the key lives:
//
//   NF-e, NFC-e     infNFe/@Id    "NFe"  + 44 characters
//   CT-e, CT-e OS   infCte/@Id    "CTe"  + 44   (also CT-e simplificado, GTV-e)
//   MDF-e           infMDFe/@Id   "MDFe" + 44
//   CF-e SAT        infCFe/@Id    "CFe"  + 44   (the sale and its cancellation)
//   BP-e, NF3-e, NFCom            "BPe", "NF3e", "NFCom" + 44
//   events          infEvento/@Id "ID" + tpEvento (6 digits) + 44 +
//                   nSeqEvento (2 digits; 3 for CT-e 4.00)
//
// A processed form (nfeProc, cteProc, mdfeProc, procEventoNFe, ...) carries
// its protocol at the end of the file: prot*/infProt/ch* and cStat (for
// events retEvento/infEvento). Reading it tells an authorised processed
// document from a bare one; an authorised nfeProc later replaces a bare NFe
// of the same key. The protocol's key must equal the Id's; when the head
// holds no Id the protocol's key stands in.
//
// A key is 44 characters, never a number: positions 7 to 18 (from 1, the
// issuer's CNPJ less its check digits) may hold A to Z from July 2026 on,
// every other position a digit. Its last digit is the check digit (módulo
// 11, KeyCheckDigit). A key that is missing, malformed or fails its check
// digit leaves a reason; such a document is sent all the same, so the reason
// is information for the report, not a verdict, and the ledger knows the
// file by FileIdentity instead.
//
// Bounded reads. ReadDocKey works on the bytes it is given (the head, and the
// tail when read) and says in `need` which further bytes would decide what
// the head left open: more of the head (at most kKeyHeadMax bytes), or the
// file's tail (kKeyTailFirst bytes, then at most kKeyTailMax). A caller
// reads them and calls again; ReadDocKeyOfFile does exactly that.
//
// Thread contract: the functions keep no state and may be called from any
// number of threads at once. Errors: only ReadDocKeyOfFile fails, with the
// platform's error of opening or reading the file, unchanged.
#ifndef VORTANEXA_PIPELINE_DOC_KEY_H_
#define VORTANEXA_PIPELINE_DOC_KEY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pipeline/doc_kind.h"

namespace vx {

// The most of the file's start that a key read asks for.
inline constexpr size_t kKeyHeadMax = 64 * 1024;
// The tail asked for first, and the most asked for.
inline constexpr size_t kKeyTailFirst = 4 * 1024;
inline constexpr size_t kKeyTailMax = 64 * 1024;

// The reasons a document has no valid key (static text).
inline constexpr std::string_view kReasonNoKey = "sem chave";
inline constexpr std::string_view kReasonMalformed = "chave mal formada";
inline constexpr std::string_view kReasonCheckDigit = "digito verificador invalido";
inline constexpr std::string_view kReasonProtocolKey = "chave do protocolo difere da do documento";
inline constexpr std::string_view kReasonKeylessKind = "tipo de documento sem chave";

// What the protocol of a processed form says.
enum class Protocol : uint8_t {
  kNone,        // not a processed form: the bare document, or a kind without protocols
  kAuthorised,  // cStat 100 or 150 (events: 135, 136 or 155)
  kOther,       // a protocol with another status (denied, rejected, ...): `cStat` says
  kMissing,     // a processed form whose protocol was not found in the bytes read
};

// The bytes a key read is given. `head` is the file's start (at least what
// the classification read; the whole file when fileSize == head.size());
// `tail` its last bytes, empty when not read (read as platform/os/file_range.h
// does: never a byte the head holds). fileSize is -1 when unknown: the head
// may then stop short of the end, and further bytes are asked for as for a
// file longer than any need.
struct KeyBytes {
  std::string_view head;
  std::string_view tail;
  int64_t fileSize = -1;
};

// Further bytes that would decide what the given ones left open.
struct KeyNeed {
  size_t head = 0;  // read the file's first `head` bytes (more than given); 0: no
  size_t tail = 0;  // read the file's last `tail` bytes (more than given); 0: no
  bool any() const { return head != 0 || tail != 0; }
};

struct DocKey {
  DocKind kind = DocKind::kUnknown;
  // The root is a processed form (nfeProc, cteProc, procEventoNFe, ...).
  bool processed = false;
  Protocol protocol = Protocol::kNone;
  std::string cStat;  // the protocol's status code as written, or empty
  // The 44-character key as written (also when `reason` says it is bad), or
  // empty when none was found.
  std::string key;
  // Events: tpEvento (e.g. 110110) and nSeqEvento; 0 otherwise.
  int32_t tpEvento = 0;
  int32_t nSeqEvento = 0;
  // Empty when `key` is valid; else one of the kReason texts.
  std::string_view reason;
  // What a further read could settle; nothing when all is decided.
  KeyNeed need;

  bool valid() const { return reason.empty(); }
  bool event() const { return tpEvento != 0; }
  // The ledger's kind code: "nfe", "nfce", "cte", "cteos", "mdfe", "cfe",
  // "cfecanc", "bpe", "nf3e", "nfcom", "gtve", "evento-nfe", "evento-cte",
  // "evento-mdfe", "evento-bpe"; a processed form adds "-autorizada" when its
  // protocol authorises it and "-processada" otherwise. Kinds without a key:
  // "nfse-abrasf", "nfse-nacional", "nfse-municipal", "inut-nfe",
  // "inut-cte", "mensagem", "desconhecido". Stable: stored in the ledger.
  std::string KindCode() const;
};

// Judges `bytes`. Never fails.
DocKey ReadDocKey(const KeyBytes& bytes);

// ReadDocKey on `head`, the bytes already read from `path` (its first
// kHeadSize, or all of a shorter file), and `fileSize` (-1: unknown), with the
// further reads it asks for made from `path`: at most two, each one open
// (platform/os/file_range.h). The result's `need` is empty unless the file
// changed between the reads.
Result<DocKey> ReadDocKeyOfFile(const std::string& path, std::string_view head, int64_t fileSize);

// The check digit of the first 43 characters of `key` (módulo 11: each
// character's value, its ASCII code minus 48, times weights 2 to 9 from the
// right, cycling; 11 minus the sum's remainder by 11, 0 for 10 and 11), or
// -1 when `key` is shorter than 43 or holds a character a key may not hold
// at its position.
int KeyCheckDigit(std::string_view key);

// The reason `key` is no valid key (kReasonMalformed, kReasonCheckDigit), or
// empty when it is one.
std::string_view KeyProblem(std::string_view key);

// The ledger's identity of a file without a valid key: its base name, size
// and modification time, as "arquivo:<size>:<mtimeNs>:<base name>". Never
// 44 characters of a key's form, so it cannot meet a key.
std::string FileIdentity(std::string_view baseName, int64_t size, int64_t mtimeNs);

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_DOC_KEY_H_
