#include "tests/testlib/wine.h"

namespace vx::testlib {

bool UnderWine() { return false; }

}  // namespace vx::testlib
