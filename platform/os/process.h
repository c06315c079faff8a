// Process-wide hardening done once at start: no core dump, crash dump or
// crash report of this process may carry what its memory holds (the
// password above all, which the sign-in keeps for silent renewals).
//
// Linux and other POSIX systems: prctl(PR_SET_DUMPABLE, 0), so the kernel
// writes no core file and pipes none to a crash collector, whatever
// core_pattern says (this also keeps other processes of the same user from
// attaching a debugger and makes /proc/<pid>/ entries such as environ
// readable by root alone); and RLIMIT_CORE 0, soft and hard, so that no
// core is written either for the programs this one starts (the web view's
// processes), which do not inherit the first setting across exec.
//
// Windows: SetErrorMode adds SEM_NOGPFAULTERRORBOX (an unhandled exception
// ends the process without invoking Windows Error Reporting, so no report
// and no local dump is made) and SEM_FAILCRITICALERRORS (a missing disk in
// a drive fails the call instead of opening a dialog); WerSetFlags(NOHEAP |
// NO_UI) for what reaches WER all the same (a fail-fast exit bypasses the
// error mode): a report without the heap, and no dialog. The error mode is
// inherited by the processes this one starts. Registry settings
// (WerAddExcludedApplication, LocalDumps) are left alone: they outlive the
// program and belong to the user or the administrator. A debugger or a
// dump tool run by the same user, or by an administrator, can still read
// the process on either system.
//
// Thread contract: call once, from the entry, before any other thread
// starts.
#ifndef VORTANEXA_PLATFORM_OS_PROCESS_H_
#define VORTANEXA_PLATFORM_OS_PROCESS_H_

#include "base/error.h"

namespace vx {

// Turns core and crash dumps off for this process, as above. Fails with the
// system's error of the first step that failed; the steps after it are
// still taken.
Status DisableCoreDumps();

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_OS_PROCESS_H_
