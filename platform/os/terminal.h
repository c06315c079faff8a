// Terminal: what the command line needs of the console it runs in: whether
// a standard stream is a terminal, reading a line of input, and a prompt
// whose answer is not echoed (a password).
//
// Thread contract: meant for the main thread of the command line. ReadHidden
// changes the terminal's settings for the duration of the read and installs
// signal handlers meanwhile; nothing else may change them at the same time.
#ifndef VORTANEXA_PLATFORM_OS_TERMINAL_H_
#define VORTANEXA_PLATFORM_OS_TERMINAL_H_

#include <cstdio>
#include <string>

namespace vx {

enum class StdStream { kIn, kOut, kErr };

// True when the stream is attached to a terminal (a console).
bool IsTerminal(StdStream stream);

// Reads one line of standard input into `out`, without its line end (LF or
// CR LF). Returns false when the input ended before anything was read.
bool ReadLine(std::string* out);

// ReadLine from a stream that is not a console: its bytes as they are.
bool ReadLineFrom(std::FILE* in, std::string* out);

// Writes `prompt` to standard error and reads one line from standard input
// with echo turned off, then ends the prompt's line. The terminal's
// settings are restored on every way out, also when the read is cut short
// by an interrupt (Ctrl-C) or a termination signal, which then ends the
// process as it would have without the prompt. Returns what ReadLine
// returns.
bool ReadHidden(const char* prompt, std::string* out);

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_OS_TERMINAL_H_
