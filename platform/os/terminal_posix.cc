#include "platform/os/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>

namespace vx {

namespace {

// The settings to restore if a signal cuts the hidden read short. Written
// before the handlers are installed and read only by them.
termios g_savedTerminal;

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Restores the terminal, then lets the signal do what it would have done:
// SA_RESETHAND has put the default action back, and the signal is blocked
// only until this handler returns.
void RestoreAndRaise(int sig) {
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
  raise(sig);
}

}  // namespace

bool IsTerminal(StdStream stream) {
  switch (stream) {
    case StdStream::kIn:
      return isatty(STDIN_FILENO) == 1;
    case StdStream::kOut:
      return isatty(STDOUT_FILENO) == 1;
    case StdStream::kErr:
      return isatty(STDERR_FILENO) == 1;
  }
  return false;
}

bool ReadLine(std::string* out) { return ReadLineFrom(stdin, out); }

bool ReadHidden(const char* prompt, std::string* out) {
  fprintf(stderr, "%s", prompt);
  fflush(stderr);
  termios old{};
  const bool restore = tcgetattr(STDIN_FILENO, &old) == 0;
  struct sigaction previous[std::size(kRestoreSignals)];
  if (restore) {
    g_savedTerminal = old;
    struct sigaction sa {};
    sa.sa_handler = RestoreAndRaise;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
      sigaction(kRestoreSignals[i], &sa, &previous[i]);
    }
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  bool ok = ReadLine(out);
  if (restore) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
      sigaction(kRestoreSignals[i], &previous[i], nullptr);
    }
  }
  fprintf(stderr, "\n");
  return ok;
}

}  // namespace vx
