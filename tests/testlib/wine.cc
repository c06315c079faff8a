#include <algorithm>

#include "tests/testlib/wine.h"

namespace vx::testlib {

std::string SkipReasons(const std::vector<std::string>& reasons) {
  std::vector<std::string> seen;
  std::string out = "under wine: ";
  for (const std::string& r : reasons) {
    if (std::find(seen.begin(), seen.end(), r) != seen.end()) continue;
    if (!seen.empty()) out += "; ";
    out += r;
    seen.push_back(r);
  }
  return out;
}

}  // namespace vx::testlib
