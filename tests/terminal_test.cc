// Reading lines of input that is not a console (a pipe or a file): line
// ends, a last line without one, and the end of the input.
#include "platform/os/terminal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vx {
namespace {

TEST(TerminalTest, ReadLineFromSplitsAtLineEnds) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // what each read gives, until it returns false
  } cases[] = {
      {"", {}},
      {"a@b.c\nsenha\n", {"a@b.c", "senha"}},
      {"a@b.c\r\nsenha\r\n", {"a@b.c", "senha"}},
      {"sem fim", {"sem fim"}},
      {"\n\nx", {"", "", "x"}},
      {"se\xC3\xB1" "a\r\r\n", {"se\xC3\xB1" "a\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(c.input.data(), 1, c.input.size(), f);
    std::rewind(f);
    std::vector<std::string> got;
    std::string line = "lixo";
    while (ReadLineFrom(f, &line)) got.push_back(line);
    std::fclose(f);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(line, "") << "the read past the end leaves no text";
  }
}

}  // namespace
}  // namespace vx
