#include "pipeline/doc_kind.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "pipeline/classify.h"

namespace vx {

namespace {

using doc_kind_internal::Entry;

constexpr Entry Doc(std::string_view name, DocKind kind) { return Entry{name, kind, false}; }
constexpr Entry Msg(std::string_view name) { return Entry{name, DocKind::kMessage, false}; }
constexpr Entry Wrap(std::string_view name) { return Entry{name, DocKind::kMessage, true}; }

// Every element name the module knows, by local name. Documents decide as
// roots; messages name themselves; wrappers lead to the message inside.
constexpr Entry kTable[] = {
    // NF-e and NFC-e (the model decides between them).
    Doc("NFe", DocKind::kNFe),
    Doc("nfeProc", DocKind::kNFe),
    // CT-e, CT-e OS, CF-e SAT.
    Doc("CTe", DocKind::kCTe),
    Doc("cteProc", DocKind::kCTe),
    Doc("CTeSimp", DocKind::kCTe),
    Doc("cteSimpProc", DocKind::kCTe),
    Doc("CTeOS", DocKind::kCTeOS),
    Doc("cteOSProc", DocKind::kCTeOS),
    Doc("CFe", DocKind::kCFeSAT),
    Doc("CFeCanc", DocKind::kCFeSATCanc),
    // NFS-e: ABRASF, the national layout, municipal layouts.
    Doc("CompNfse", DocKind::kNFSeABRASF),
    Doc("NFSe", DocKind::kNFSeNacional),
    Doc("Nfse", DocKind::kNFSeMunicipal),
    Doc("nfse", DocKind::kNFSeMunicipal),
    Doc("compNfse", DocKind::kNFSeMunicipal),
    Doc("xmlNfpse", DocKind::kNFSeMunicipal),
    Doc("DadosNota", DocKind::kNFSeMunicipal),
    Doc("ConsultarNfeServPrestadoResposta", DocKind::kNFSeMunicipal),
    // Other documents of the national system.
    Doc("MDFe", DocKind::kMDFe),
    Doc("mdfeProc", DocKind::kMDFe),
    Doc("BPe", DocKind::kBPe),
    Doc("bpeProc", DocKind::kBPe),
    Doc("NF3e", DocKind::kNF3e),
    Doc("nf3eProc", DocKind::kNF3e),
    Doc("NFCom", DocKind::kNFCom),
    Doc("nfcomProc", DocKind::kNFCom),
    Doc("GTVe", DocKind::kGTVe),
    // Processed events and voidings of number ranges.
    Doc("procEventoNFe", DocKind::kEventoNFe),
    Doc("procEventoCTe", DocKind::kEventoCTe),
    Doc("procEventoMDFe", DocKind::kEventoMDFe),
    Doc("procEventoBPe", DocKind::kEventoBPe),
    Doc("retInutNFe", DocKind::kInutNFe),
    Doc("procInutNFe", DocKind::kInutNFe),
    Doc("ProcInutNFe", DocKind::kInutNFe),
    Doc("retInutCTe", DocKind::kInutCTe),
    Doc("procInutCTe", DocKind::kInutCTe),
    // Web-service messages of NF-e, CT-e and MDF-e.
    Msg("enviNFe"),
    Msg("retEnviNFe"),
    Msg("consReciNFe"),
    Msg("retConsReciNFe"),
    Msg("consSitNFe"),
    Msg("retConsSitNFe"),
    Msg("consStatServ"),
    Msg("retConsStatServ"),
    Msg("envEvento"),
    Msg("retEnvEvento"),
    Msg("evento"),
    Msg("retEvento"),
    Msg("inutNFe"),
    Msg("ConsCad"),
    Msg("retConsCad"),
    Msg("distDFeInt"),
    Msg("retDistDFeInt"),
    Msg("downloadNFe"),
    Msg("retDownloadNFe"),
    Msg("consNFeDest"),
    Msg("retConsNFeDest"),
    Msg("admCscNFCe"),
    Msg("retAdmCscNFCe"),
    Msg("cancNFe"),
    Msg("retCancNFe"),
    Msg("enviCTe"),
    Msg("retEnviCTe"),
    Msg("consReciCTe"),
    Msg("retConsReciCTe"),
    Msg("consSitCTe"),
    Msg("retConsSitCTe"),
    Msg("consStatServCte"),
    Msg("retConsStatServCte"),
    Msg("eventoCTe"),
    Msg("retEventoCTe"),
    Msg("inutCTe"),
    Msg("enviMDFe"),
    Msg("retEnviMDFe"),
    Msg("consReciMDFe"),
    Msg("retConsReciMDFe"),
    Msg("consSitMDFe"),
    Msg("retConsSitMDFe"),
    Msg("consStatServMDFe"),
    Msg("retConsStatServMDFe"),
    Msg("eventoMDFe"),
    Msg("retEventoMDFe"),
    Msg("consMDFeNaoEnc"),
    Msg("retConsMDFeNaoEnc"),
    // NFS-e messages: the national layout, ABRASF, and municipal ones.
    Msg("DPS"),
    Msg("pedRegEvento"),
    Msg("EnviarLoteRpsEnvio"),
    Msg("EnviarLoteRpsResposta"),
    Msg("EnviarLoteRpsSincronoEnvio"),
    Msg("EnviarLoteRpsSincronoResposta"),
    Msg("GerarNfseEnvio"),
    Msg("GerarNfseResposta"),
    Msg("ConsultarNfseEnvio"),
    Msg("ConsultarNfseResposta"),
    Msg("ConsultarLoteRpsEnvio"),
    Msg("ConsultarLoteRpsResposta"),
    Msg("ConsultarSituacaoLoteRpsEnvio"),
    Msg("ConsultarSituacaoLoteRpsResposta"),
    Msg("ConsultarNfseRpsEnvio"),
    Msg("ConsultarNfseRpsResposta"),
    Msg("ConsultarNfseFaixaEnvio"),
    Msg("ConsultarNfseFaixaResposta"),
    Msg("ConsultarNfseServicoPrestadoEnvio"),
    Msg("ConsultarNfseServicoPrestadoResposta"),
    Msg("ConsultarNfseServicoTomadoEnvio"),
    Msg("ConsultarNfseServicoTomadoResposta"),
    Msg("CancelarNfseEnvio"),
    Msg("CancelarNfseResposta"),
    Msg("SubstituirNfseEnvio"),
    Msg("SubstituirNfseResposta"),
    Msg("ConsultarUrlVisualizacaoNfseEnvio"),
    Msg("ConsultarUrlVisualizacaoNfseResposta"),
    Msg("Rps"),
    Msg("PedidoEnvioLoteRPS"),
    Msg("PedidoEnvioRPS"),
    Msg("RetornoEnvioLoteRPS"),
    Msg("RetornoEnvioRPS"),
    Msg("PedidoConsultaNFe"),
    Msg("RetornoConsulta"),
    Msg("PedidoCancelamentoNFe"),
    Msg("RetornoCancelamentoNFe"),
    Msg("NFeLoteEnviarArquivo"),
    Msg("ReqEnvioLoteRPS"),
    Msg("RetornoConsultaNFSeRPS"),
    Msg("RetornoCancelamentoNFSe"),
    Msg("RetornoConsultaNotas"),
    Msg("ReqConsultaNotas"),
    Msg("RetornoConsultaLote"),
    Msg("ReqConsultaLote"),
    Msg("cabecalho"),
    // Wrappers around a message.
    Wrap("Envelope"),
    Wrap("Header"),
    Wrap("Body"),
    Wrap("nfeDadosMsg"),
    Wrap("nfeCabecMsg"),
    Wrap("nfeResultMsg"),
    Wrap("cabecMsg"),
    Wrap("cteDadosMsg"),
    Wrap("cteCabecMsg"),
    Wrap("cteResultMsg"),
    Wrap("mdfeDadosMsg"),
    Wrap("mdfeCabecMsg"),
    Wrap("mdfeResultMsg"),
    Wrap("bpeDadosMsg"),
    Wrap("bpeCabecMsg"),
    Wrap("bpeResultMsg"),
    Wrap("nfeDistDFeInteresse"),
};
constexpr size_t kTableSize = sizeof kTable / sizeof kTable[0];

constexpr std::array<Entry, kTableSize> SortedTable() {
  std::array<Entry, kTableSize> t{};
  for (size_t i = 0; i < kTableSize; ++i) t[i] = kTable[i];
  std::sort(t.begin(), t.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return t;
}
constexpr std::array<Entry, kTableSize> kSorted = SortedTable();

constexpr bool NamesAreUnique() {
  for (size_t i = 1; i < kTableSize; ++i) {
    if (kSorted[i - 1].name == kSorted[i].name) return false;
  }
  return true;
}
static_assert(NamesAreUnique(), "an element name is listed twice");

const Entry* Find(std::string_view local) {
  auto it = std::lower_bound(kSorted.begin(), kSorted.end(), local,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  return it != kSorted.end() && it->name == local ? &*it : nullptr;
}

// The document prefixes an Id attribute may carry before the key's digits.
constexpr std::string_view kIdPrefixes[] = {"",    "NFe",  "CTe",   "MDFe", "BPe",
                                            "CFe", "NF3e", "NFCom", "GTVe"};
// The elements that hold a key as their text.
constexpr std::string_view kKeyElements[] = {"chNFe",  "chCTe",   "chMDFe", "chBPe",
                                             "chNF3e", "chNFCom", "chGTVe"};

constexpr size_t kMaxMessageName = 64;

bool IsNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':' || c >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }

// `value` is a key, alone or after one of the document prefixes.
std::string_view KeyOfId(std::string_view value) {
  if (value.size() < kAccessKeyDigits) return {};
  std::string_view digits = value.substr(value.size() - kAccessKeyDigits);
  std::string_view prefix = value.substr(0, value.size() - kAccessKeyDigits);
  if (!AllDigits(digits)) return {};
  for (std::string_view p : kIdPrefixes) {
    if (prefix == p) return digits;
  }
  return {};
}

// One pass over the start tags of a head.
class HeadReader {
 public:
  explicit HeadReader(std::string_view head) : h_(head) {}

  DocInfo Read() {
    while (!Done() && NextTag()) {
    }
    DocInfo info;
    info.kind = kind_;
    info.prefixed = prefixed_;
    info.key = key_;
    info.element = element_;
    info.infElement = infElement_;
    info.infId = infId_;
    if (kind_ == DocKind::kMessage) {
      info.message = !message_.empty() ? message_ : fallback_.empty() ? "Envelope" : fallback_;
    }
    // The model tells an NFC-e from an NF-e: <mod> first, the key's model
    // digits when the head has no <mod>.
    if (kind_ == DocKind::kNFe) {
      std::string_view model = mod_;
      if (model.empty() && !key_.empty()) model = key_.substr(20, 2);
      if (model == "65") info.kind = DocKind::kNFCe;
    }
    return info;
  }

 private:
  bool Done() const {
    return decided_ && !key_.empty() && (!mod_.empty() || kind_ != DocKind::kNFe) &&
           (!infId_.empty() || kind_ == DocKind::kMessage);
  }

  // Reads from the next '<' to the end of that markup; false at the end of
  // the head.
  bool NextTag() {
    size_t lt = h_.find('<', pos_);
    if (lt == std::string_view::npos || lt + 1 >= h_.size()) return false;
    const char c = h_[lt + 1];
    if (c == '!') {
      std::string_view close = h_.compare(lt, 4, "<!--") == 0        ? "-->"
                               : h_.compare(lt, 9, "<![CDATA[") == 0 ? "]]>"
                                                                     : ">";
      return SkipPast(lt + 2, close);
    }
    if (c == '?') return SkipPast(lt + 2, "?>");
    if (c == '/') return SkipPast(lt + 2, ">");
    size_t end = lt + 1;
    while (end < h_.size() && IsNameByte(static_cast<unsigned char>(h_[end]))) ++end;
    if (end == lt + 1) {  // a '<' that starts no name
      pos_ = lt + 1;
      return true;
    }
    if (end == h_.size()) return false;  // the name may go on past the head
    std::string_view qname = h_.substr(lt + 1, end - lt - 1);
    size_t colon = qname.rfind(':');
    std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    const bool prefixed = colon != std::string_view::npos;
    size_t close = Attributes(end, local);
    if (close == std::string_view::npos) {
      // The head ends inside the tag: the name still counts.
      Element(local, prefixed);
      return false;
    }
    pos_ = close + 1;
    Element(local, prefixed);
    if (h_[close - 1] != '/') Text(local);
    return true;
  }

  bool SkipPast(size_t from, std::string_view close) {
    size_t at = h_.find(close, from);
    if (at == std::string_view::npos) return false;
    pos_ = at + close.size();
    return true;
  }

  // Scans the attributes of element `local` from `from` to the tag's '>',
  // whose offset it returns (npos when the head ends first), and takes a key
  // from Id, and the Id of the first inf* element.
  size_t Attributes(size_t from, std::string_view local) {
    const bool inf = infId_.empty() && local.starts_with("inf");
    size_t i = from;
    while (i < h_.size()) {
      const char c = h_[i];
      if (c == '>') return i;
      if (c == '"' || c == '\'') {
        size_t q = h_.find(c, i + 1);
        if (q == std::string_view::npos) return std::string_view::npos;
        i = q + 1;
        continue;
      }
      if ((key_.empty() || inf) && c == 'I' && IsSpace(h_[i - 1]) && h_.compare(i, 3, "Id=") == 0 &&
          i + 3 < h_.size() && (h_[i + 3] == '"' || h_[i + 3] == '\'')) {
        const char quote = h_[i + 3];
        size_t q = h_.find(quote, i + 4);
        if (q == std::string_view::npos) return std::string_view::npos;
        const std::string_view value = h_.substr(i + 4, q - i - 4);
        if (key_.empty()) key_ = KeyOfId(value);
        if (inf && infId_.empty()) {
          infElement_ = local;
          infId_ = value;
        }
        i = q + 1;
        continue;
      }
      ++i;
    }
    return std::string_view::npos;
  }

  // The text right after a start tag: a key element's key, <mod>'s model.
  void Text(std::string_view local) {
    if (key_.empty() && std::find(std::begin(kKeyElements), std::end(kKeyElements), local) !=
                            std::end(kKeyElements)) {
      if (pos_ + kAccessKeyDigits < h_.size() && h_[pos_ + kAccessKeyDigits] == '<') {
        std::string_view digits = h_.substr(pos_, kAccessKeyDigits);
        if (AllDigits(digits)) key_ = digits;
      }
    } else if (mod_.empty() && local == "mod") {
      if (pos_ + 2 < h_.size() && h_[pos_ + 2] == '<' && IsDigit(h_[pos_]) &&
          IsDigit(h_[pos_ + 1])) {
        mod_ = h_.substr(pos_, 2);
      }
    }
  }

  void Element(std::string_view local, bool prefixed) {
    if (decided_) return;
    const Entry* e = Find(local);
    if (!seenRoot_) {
      seenRoot_ = true;
      if (e == nullptr) {
        rootUnknown_ = true;  // only an Envelope below may still make it a message
        return;
      }
      if (!e->wrapper) {
        Decide(e->kind, prefixed, e->kind == DocKind::kMessage ? e->name : std::string_view(),
               e->name);
        return;
      }
      EnterMessage(local);
      return;
    }
    if (!inMessage_) {
      if (rootUnknown_ && e != nullptr && e->wrapper && local == "Envelope") EnterMessage(local);
      return;
    }
    // Inside a message: wrappers lead on, a known name names the message,
    // and the first other name inside the Body is kept in case none does.
    if (e != nullptr && e->wrapper) {
      if (local == "Body") afterBody_ = true;
      return;
    }
    if (e != nullptr) {
      Decide(DocKind::kMessage, false, e->name, e->name);
      return;
    }
    if (afterBody_ && fallback_.empty()) fallback_ = local.substr(0, kMaxMessageName);
  }

  void EnterMessage(std::string_view wrapper) {
    inMessage_ = true;
    kind_ = DocKind::kMessage;
    // Inside an Envelope the message is in the Body; any other wrapper holds
    // it directly.
    afterBody_ = wrapper != "Envelope" && wrapper != "Header";
    if (wrapper == "Body") afterBody_ = true;
  }

  void Decide(DocKind kind, bool prefixed, std::string_view message, std::string_view element) {
    decided_ = true;
    kind_ = kind;
    element_ = element;
    prefixed_ = prefixed && kind != DocKind::kMessage;
    message_ = message;
  }

  std::string_view h_;
  size_t pos_ = 0;
  bool seenRoot_ = false;
  bool rootUnknown_ = false;
  bool inMessage_ = false;
  bool afterBody_ = false;
  bool decided_ = false;
  DocKind kind_ = DocKind::kUnknown;
  bool prefixed_ = false;
  std::string_view message_;
  std::string_view fallback_;
  std::string_view key_;
  std::string_view mod_;
  std::string_view element_;
  std::string_view infElement_;
  std::string_view infId_;
};

constexpr std::string_view kNames[kDocKindCount] = {
    "",
    "NF-e",
    "NFC-e",
    "CT-e",
    "CT-e OS",
    "CF-e SAT",
    "CF-e SAT cancelamento",
    "NFS-e ABRASF",
    "NFS-e nacional",
    "NFS-e municipal",
    "MDF-e",
    "BP-e",
    "NF3-e",
    "NFCom",
    "GTV-e",
    "evento NF-e",
    "evento CT-e",
    "evento MDF-e",
    "evento BP-e",
    "inutilizacao NF-e",
    "inutilizacao CT-e",
    "mensagem",
};

}  // namespace

std::string DocKindName(DocKind kind, bool prefixed) {
  std::string name(kNames[static_cast<size_t>(kind)]);
  if (prefixed && kind != DocKind::kUnknown && kind != DocKind::kMessage) name += " com prefixo";
  return name;
}

std::string DocInfo::Label() const {
  if (kind == DocKind::kMessage) return "mensagem " + std::string(message);
  return DocKindName(kind, prefixed);
}

DocInfo DetectDocKind(std::string_view head) {
  return HeadReader(head.substr(0, std::min(head.size(), kHeadSize))).Read();
}

DocInfo DetectDocKindInPrefix(std::string_view bytes) { return HeadReader(bytes).Read(); }

namespace doc_kind_internal {
size_t TableSize() { return kTableSize; }
const Entry& TableEntry(size_t i) { return kTable[i]; }
}  // namespace doc_kind_internal

}  // namespace vx
