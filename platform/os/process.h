// Process-wide hardening done once at start: no core dump, crash dump or
// crash report of this process may carry what its memory holds (the
// password above all, which the sign-in keeps for silent renewals), and the
// processes it starts (the web view's) inherit as much of that as their
// system allows. Settings that outlive the program (the registry's WER
// settings) are left alone. A debugger or a dump tool run by the same user,
// or by an administrator, can still read the process on either system.
// Each half says how it is done.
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
