// CreateZipBatch: builds one ZIP archive in memory from a list of files.
//
// Stateless; may be called from any thread. Opens one source file at a
// time and streams it through raw Deflate (level 5), so memory beyond the
// archive itself stays small. Entries are named by the files' base names.
#ifndef VORTANEXA_PIPELINE_ZIP_BATCH_H_
#define VORTANEXA_PIPELINE_ZIP_BATCH_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace vx {

// The archive's bytes, or the first error (no archive then).
Result<std::string> CreateZipBatch(const std::vector<std::string>& paths);

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_ZIP_BATCH_H_
