// Fixtures of the state-file tests: a temporary folder as a
// std::filesystem path, whole-file reads and writes, and RFC 3339 times.
#ifndef VORTANEXA_TESTS_STATE_FIXTURE_H_
#define VORTANEXA_TESTS_STATE_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "state/upload_state.h"
#include "tests/testlib/temp_tree.h"

namespace vx::statetest {

namespace fs = std::filesystem;

inline Timestamp Time(const char* text) {
  Result<Timestamp> t = Timestamp::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(Timestamp{});
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The state functions take UTF-8 text; these paths are ASCII.
inline std::string S(const fs::path& p) { return p.string(); }

class TempDir {
 public:
  const fs::path& path() const { return path_; }

 private:
  testing::TempDir dir_;
  fs::path path_{dir_.path()};
};

}  // namespace vx::statetest

#endif  // VORTANEXA_TESTS_STATE_FIXTURE_H_
