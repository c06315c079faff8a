// The progress record's JSON form, which the page and --json's readers rely
// on: keys and order, and the message only when there is one.
#include "cmd/uploader/progress_json.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(PipelineProgressTest, JsonKeysInOrderAndErrorMsgOnlyWhenSet) {
  PipelineProgress p{1, 2, 3, true, 4, 5, 6, false, ""};
  EXPECT_EQ(ProgressJSON(p),
            R"({"scanned_xmls":1,"valid_found":2,"ignored_found":3,"scan_done":true,)"
            R"("batches_sent":4,"files_sent":5,"errors":6,"done":false})");
  p.ErrorMsg = "falhou <x>";
  EXPECT_NE(ProgressJSON(p).find(R"("error_msg":"falhou <x>")"), std::string::npos);
}

}  // namespace
}  // namespace vx
