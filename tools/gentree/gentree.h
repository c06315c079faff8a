// Synthetic folder trees of fiscal XML files, for benchmarks, end-to-end
// tests and trying the uploader out.
//
// Everything written is a pure function of the arguments: the same call
// writes the same names with the same bytes on every machine (no clock, no
// locale, no system random source). Documents are processed NF-e (an
// nfeProc holding NFe/infNFe and protNFe) with a valid 44-digit access key
// and check digit, named "NFe<key>.xml"; keys are unique within one tree.
// The functions keep no state; calls on different roots may run at once.
#ifndef VORTANEXA_TOOLS_GENTREE_GENTREE_H_
#define VORTANEXA_TOOLS_GENTREE_GENTREE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace vx::gentree {

// The name of sub-folder `index` of `folders`: "lote-" and the index,
// zero-padded to at least 3 digits ("lote-000" .. "lote-099").
std::string FolderName(int index, int folders);

// Writes `files` NF-e documents of about `approxBytes` each (never below
// about 5 KB) under `root`, creating it and any missing parents. Document i
// (0-based) goes to sub-folder i * folders / files, so each sub-folder holds
// a contiguous run of documents; with `folders` 0 every document lies in
// `root` itself. Existing files of the same names are overwritten; nothing
// else in `root` is touched. `seed` picks the issuers, items and values.
vx::Status GenerateNFeTree(const std::string& root, int files, int folders, size_t approxBytes,
                           uint64_t seed);

// What AddIgnoredFiles wrote, by what the scan makes of it.
struct IgnoredMix {
  int protocol = 0;  // .xml web-service messages: scanned and ignored
  int other = 0;     // .xml files that are no fiscal XML: scanned and ignored
  int nonXML = 0;    // files without the .xml extension: not counted at all
};

// Adds `count` files that the scan must not send, spread over the same
// sub-folders as GenerateNFeTree (into `root` when `folders` is 0), in a
// fixed rotation: a status-query answer in a SOAP envelope
// ("ret-<n>.xml"), a lot request holding an NFe ("lote-<n>-env.xml"), an
// unrelated XML file ("config-<n>.xml") and a PDF ("danfe-<n>.pdf").
vx::Result<IgnoredMix> AddIgnoredFiles(const std::string& root, int count, int folders,
                                       uint64_t seed);

}  // namespace vx::gentree

#endif  // VORTANEXA_TOOLS_GENTREE_GENTREE_H_
