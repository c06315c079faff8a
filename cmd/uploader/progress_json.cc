/*
 * Fills an nlohmann ordered_json field by field, so the keys come out in insertion order, then
 * dumps it on one line.
 */
#include "cmd/uploader/progress_json.h"

#include <nlohmann/json.hpp>

namespace vx {

std::string ProgressJSON(const PipelineProgress& p) {
  nlohmann::ordered_json j;
  j["scanned_xmls"] = p.ScannedXMLs;
  j["valid_found"] = p.ValidFound;
  j["ignored_found"] = p.IgnoredFound;
  j["scan_done"] = p.ScanDone;
  j["batches_sent"] = p.BatchesSent;
  j["files_sent"] = p.FilesSent;
  j["errors"] = p.Errors;
  j["done"] = p.Done;
  if (!p.ErrorMsg.empty()) j["error_msg"] = p.ErrorMsg;
  // An indent of -1 gives no newlines or spaces; the replace handler substitutes bad bytes instead
  // of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vx
