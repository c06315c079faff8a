// Document kind: what a fiscal XML file is, read from the same head that
// ClassifyXML judges, for the run report and the ignored breakdown.
//
// DetectDocKind names the kind (NF-e, NFC-e, CT-e, MDF-e, NFS-e nacional, an
// event, a web-service message and which one, ...) and finds the 44-digit
// access key where the head carries one. It is information beside the
// verdict, never part of it: the scan decides with ClassifyXML alone and asks
// for the kind afterwards, on the same bytes, so nothing added to this
// module's table can change what is sent. The two tables are separate on
// purpose; they disagree wherever the marker table is narrower than the
// documents people keep (a namespace-prefixed <nfe:NFe>, an NFS-e of the
// national layout, an MDF-e).
//
// How a head is read. Only the first kHeadSize bytes count. Element names are
// compared by their local part (the text after a namespace prefix), letter
// case counting; XML declarations, comments, processing instructions and
// end tags are passed over. The first element (the root) decides, unless it
// is a web-service wrapper (a SOAP Envelope, its Header and Body,
// nfeDadosMsg, nfeResultMsg, ...): then the first element below it that the
// table knows names the message, or, when the table knows none, the first
// element inside the Body. A root the table does not know gives kUnknown,
// except that an Envelope further down still makes the file a message.
//
// Thread contract: the functions keep no state and may be called from any
// number of threads at once.
#ifndef VORTANEXA_PIPELINE_DOC_KIND_H_
#define VORTANEXA_PIPELINE_DOC_KIND_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

enum class DocKind : uint8_t {
  kUnknown,  // no element the table knows
  kNFe,
  kNFCe,  // an NF-e of model 65: <mod>65, or the key's model digits when <mod> is missing
  kCTe,
  kCTeOS,
  kCFeSAT,
  kCFeSATCanc,
  kNFSeABRASF,     // CompNfse
  kNFSeNacional,   // NFSe, the national layout
  kNFSeMunicipal,  // other municipal layouts the table knows
  kMDFe,
  kBPe,
  kNF3e,
  kNFCom,
  kGTVe,
  kEventoNFe,  // processed events (procEvento...)
  kEventoCTe,
  kEventoMDFe,
  kEventoBPe,
  kInutNFe,  // a voiding of number ranges: the answer or the processed record
  kInutCTe,
  kMessage,  // a web-service request, answer or envelope; `message` says which
};
inline constexpr size_t kDocKindCount = static_cast<size_t>(DocKind::kMessage) + 1;

// The length of an access key.
inline constexpr size_t kAccessKeyDigits = 44;

struct DocInfo {
  DocKind kind = DocKind::kUnknown;
  // The deciding element carried a namespace prefix (<nfe:NFe>).
  bool prefixed = false;
  // kMessage: the message's element name without prefix; a view into static
  // storage or into the head, valid as long as the head.
  std::string_view message;
  // The access key, 44 ASCII digits, or empty: the first in the head of an
  // Id attribute whose value is 44 digits, alone or after a document prefix
  // (Id="NFe3519..."), or of an element chNFe, chCTe, chMDFe, chBPe, chNF3e,
  // chNFCom or chGTVe holding 44 digits. A view into the head.
  std::string_view key;
  // The local name of the element that decided the kind ("NFe", "nfeProc",
  // "procEventoNFe", a message's name, ...), or empty; static storage.
  std::string_view element;
  // The first element whose local name begins with "inf" and that carries
  // an Id attribute (infNFe, infCte, infMDFe, infCFe, infEvento, infInut,
  // ...): its local name and the Id's value as written, whatever it holds.
  // Views into the head. doc_key.h judges them.
  std::string_view infElement;
  std::string_view infId;

  // A fiscal document kind: neither kUnknown nor kMessage.
  bool fiscal() const { return kind != DocKind::kUnknown && kind != DocKind::kMessage; }
  // The text the report and the summary show: "NF-e", "NF-e com prefixo",
  // "mensagem consSitNFe", and "" for kUnknown.
  std::string Label() const;
};

// Reads the kind and the key from `head`, of which only the first kHeadSize
// bytes are examined. Never fails.
DocInfo DetectDocKind(std::string_view head);
// The same over all of `bytes`, for a caller that read more of the file than
// the head to find what the head cut off (doc_key.h). Never fails.
DocInfo DetectDocKindInPrefix(std::string_view bytes);

// The name of a fiscal kind, with " com prefixo" when `prefixed`: the same
// text as DocInfo::Label. For kMessage: "mensagem"; kUnknown: "".
std::string DocKindName(DocKind kind, bool prefixed);

// For tests: the element names the table knows, each with its kind (wrappers
// have kind kMessage and wrapper true). Static storage.
namespace doc_kind_internal {
struct Entry {
  std::string_view name;
  DocKind kind;
  bool wrapper;
};
size_t TableSize();
const Entry& TableEntry(size_t i);
}  // namespace doc_kind_internal

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_DOC_KIND_H_
