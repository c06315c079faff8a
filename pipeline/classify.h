// XML classification: reading a file's head and judging it by that head
// alone.
//
// readHead reads the first bytes of a file with exactly one read call.
// ClassifyXML decides, by plain byte-string tests on at most the first
// kHeadSize bytes, whether a head is a fiscal document to send, a
// web-service message (request, answer or envelope) or anything else.
// Nothing here parses XML. Both functions keep no state and are safe to
// call from any number of threads at once.
#ifndef VORTANEXA_PIPELINE_CLASSIFY_H_
#define VORTANEXA_PIPELINE_CLASSIFY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vx {

// The number of head bytes the scan reads and ClassifyXML examines.
inline constexpr size_t kHeadSize = 2048;

enum XMLCategory {
  CategoryDocument = 0,  // a fiscal document: sent
  CategoryProtocol = 1,  // a web-service request, answer or envelope: ignored
  CategoryOther = 2,     // anything else, an empty head included: ignored
};

struct Classification {
  XMLCategory category;
  // "NFe", "CFeCanc", "CFe", "CTe", "EventoNFe", "EventoCTe", "NFSe",
  // "InutNFe", "InutCTe" for documents; "Protocolo"; "OUTROS". Points to
  // static storage.
  std::string_view label;
};

// Opens `path` read-only and issues exactly one read of up to `n` bytes;
// whatever that read delivers is the head (for a regular file, its first
// min(n, size) bytes): ReadHeadAt of platform/os/file.h, whose errors of open
// and read are the platform's, unchanged. A read that delivers nothing at
// the end of the file fails with ErrorKind::kEndOfFile and the message
// "EOF", so an empty file never yields an empty head. The file is closed on
// every way out.
//
// The open does not wait for a writer or a device, and on Windows it shares
// the file fully with other programs; callers still open only regular
// files.
Result<std::string> readHead(const std::string& path, size_t n);

// Judges `head` by the markers below, tested in this order; the first one
// found anywhere in the first kHeadSize bytes (as one contiguous run, letter
// case counting) decides:
//
//   "Envelope" "<ProcInutNFe" "<procInutNFe" "<retConsSitNFe" "<consSitNFe"
//   "<enviNFe" "<retEnviNFe" "<consStatServ" "<retConsStatServ" "<envEvento"
//   "<retEnvEvento" "<inutNFe" "<consReciNFe" "<retConsReciNFe" "<NFeDFe"
//                                                     -> Protocol "Protocolo"
//   "<nfeProc" -> "NFe"     "<NFe" -> "NFe"            "<CFeCanc" -> "CFeCanc"
//   "<CFe" -> "CFe"         "<CTe" -> "CTe"            "<procEventoNFe" -> "EventoNFe"
//   "<procEventoCTe" -> "EventoCTe"   "<CompNfse" -> "NFSe"
//   "<retInutNFe" -> "InutNFe"        "<retInutCTe" -> "InutCTe"
//                                                     -> Document
//   none of them (or an empty head)                   -> Other "OUTROS"
//
// Bytes past kHeadSize are never looked at. Never fails.
Classification ClassifyXML(std::string_view head);

// For tests and benchmarks: ClassifyXML by one given search path. Every
// path gives the same verdict; ClassifyXML takes the fastest one that the
// processor offers.
namespace classify_internal {
enum class Path { kScalar, kSSE2, kAVX2 };
// The paths this build and processor can run, slowest first.
std::vector<Path> AvailablePaths();
Classification ClassifyXMLWith(std::string_view head, Path path);
}  // namespace classify_internal

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_CLASSIFY_H_
