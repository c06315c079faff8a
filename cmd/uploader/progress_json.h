// Progress JSON: a run's progress record as the JSON object that the window's
// page receives with each progress event and that the command line prints one
// a line with --json. The page and scripts rely on its keys and their order.
//
// Thread contract: a pure function; call it from any thread.
#ifndef VORTANEXA_CMD_UPLOADER_PROGRESS_JSON_H_
#define VORTANEXA_CMD_UPLOADER_PROGRESS_JSON_H_

#include <string>

#include "pipeline/run_types.h"

namespace vx {

// Compact JSON object with the keys in record order: "scanned_xmls",
// "valid_found", "ignored_found", "scan_done", "batches_sent", "files_sent",
// "errors", "done", then "error_msg" only when ErrorMsg is not empty.
// FilesFailed is left out. Bytes of ErrorMsg that are not valid UTF-8 are
// written as U+FFFD.
std::string ProgressJSON(const PipelineProgress& p);

}  // namespace vx

#endif  // VORTANEXA_CMD_UPLOADER_PROGRESS_JSON_H_
