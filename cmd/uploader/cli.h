// The command line of vortanexa-uploader: `upload`, `status`, `clear`,
// `--help` and `--version`. It drives the same App as the window does;
// the steps of `upload` are in cli_upload.h.
// Runs on the main thread; progress arrives from the run's tasks and is
// printed under a lock of its own.
#ifndef VORTANEXA_CMD_UPLOADER_CLI_H_
#define VORTANEXA_CMD_UPLOADER_CLI_H_

namespace vx {

// Exit statuses, each listed by --help.
inline constexpr int kExitOK = 0;
inline constexpr int kExitBatchesFailed = 1;  // the state is kept for --resume
inline constexpr int kExitLoginFailed = 2;    // also: empty e-mail or password
inline constexpr int kExitBusy = 3;           // another run holds the state file
inline constexpr int kExitFolder = 4;         // folder missing, unreadable, or not the pending one
inline constexpr int kExitReport = 5;         // the run report cannot be created or written
inline constexpr int kExitClearFailed = 6;    // `clear` could not remove the state file
inline constexpr int kExitUsage = 64;

// argv[1] names the command. Returns the process's exit status.
int RunCommandLine(int argc, char** argv);

}  // namespace vx

#endif  // VORTANEXA_CMD_UPLOADER_CLI_H_
