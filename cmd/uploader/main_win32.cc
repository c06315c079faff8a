// The Windows entry: the command line. Arguments arrive as UTF-16 (wmain)
// and are handed on as UTF-8; the console shows UTF-8, and the standard
// streams carry exactly the bytes the Linux program writes (no CR added to
// a line end), so --json output is the same on both. The window comes with
// a later version; without a command the program says so.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/heap.h"
#include "cmd/uploader/cli.h"
#include "platform/text_win32.h"

int wmain(int argc, wchar_t** argv) {
  vx::ConfigureHeap();
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  std::vector<std::string> args;
  args.reserve(argc);
  for (int i = 0; i < argc; ++i) args.push_back(vx::Narrow(argv[i]));
  std::vector<char*> ptrs;
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  return vx::RunCommandLine(argc, ptrs.data());
}
