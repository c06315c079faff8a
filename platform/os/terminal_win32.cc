// The Windows half of the terminal: the console's own modes and UTF-16
// reads, so a name or password typed with accents arrives as UTF-8; input
// that is not a console is read as UTF-8 bytes.
#include <cstdio>

#include "platform/os/terminal.h"
#include "platform/os/text_win32.h"

namespace vx {

namespace {

// The input mode to restore if Ctrl-C or a close cuts the hidden read
// short. Written before the handler is installed and read only by it.
DWORD g_savedMode = 0;

// Runs on a thread of its own when the console is interrupted: restores the
// echo, then lets the next handler (the default one ends the process) act.
BOOL WINAPI RestoreEcho(DWORD) {
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), g_savedMode);
  return FALSE;
}

HANDLE StdHandle(StdStream stream) {
  switch (stream) {
    case StdStream::kIn:
      return GetStdHandle(STD_INPUT_HANDLE);
    case StdStream::kOut:
      return GetStdHandle(STD_OUTPUT_HANDLE);
    case StdStream::kErr:
      return GetStdHandle(STD_ERROR_HANDLE);
  }
  return INVALID_HANDLE_VALUE;
}

// One line from the console, as UTF-16 converted to UTF-8.
bool ReadConsoleLine(HANDLE in, std::string* out) {
  std::wstring line;
  wchar_t buf[256];
  bool any = false;
  for (;;) {
    DWORD got = 0;
    if (!ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &got, nullptr) || got == 0) break;
    any = true;
    line.append(buf, got);
    if (line.back() == L'\n') break;
  }
  while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
  *out = Narrow(line);
  return any;
}

}  // namespace

bool IsTerminal(StdStream stream) {
  DWORD mode = 0;
  return GetConsoleMode(StdHandle(stream), &mode) != 0;
}

bool ReadLine(std::string* out) {
  if (IsTerminal(StdStream::kIn)) return ReadConsoleLine(GetStdHandle(STD_INPUT_HANDLE), out);
  return ReadLineFrom(stdin, out);
}

bool ReadHidden(const char* prompt, std::string* out) {
  fprintf(stderr, "%s", prompt);
  fflush(stderr);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD old = 0;
  const bool restore = GetConsoleMode(in, &old) != 0;
  if (restore) {
    g_savedMode = old;
    SetConsoleCtrlHandler(RestoreEcho, TRUE);
    SetConsoleMode(in, old & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  const bool ok = ReadLine(out);
  if (restore) {
    SetConsoleMode(in, old);
    SetConsoleCtrlHandler(RestoreEcho, FALSE);
  }
  fprintf(stderr, "\n");
  return ok;
}

}  // namespace vx
