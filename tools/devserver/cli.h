// The command line of vortanexa-devserver: its options, turned into the
// DevServer's Options, and its usage text. Pure functions, safe from any
// thread (ParseCommandLine reads the files that --account-file names).
#ifndef VORTANEXA_TOOLS_DEVSERVER_CLI_H_
#define VORTANEXA_TOOLS_DEVSERVER_CLI_H_

#include <span>
#include <string>

#include "base/error.h"
#include "tools/devserver/devserver.h"

namespace vx::devserver {

struct CommandLine {
  Options options;  // options.log is left null
  bool help = false;
  bool quiet = false;
};

// Reads the arguments after the program name. Every option takes its value
// as the next argument or after '=' (--port=0); --retry-after accepts an
// empty value. A usage error is returned as an error whose message says
// what is wrong.
Result<CommandLine> ParseCommandLine(std::span<const char* const> args);

// The --help text.
std::string UsageText();

}  // namespace vx::devserver

#endif  // VORTANEXA_TOOLS_DEVSERVER_CLI_H_
