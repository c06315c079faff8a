// The Windows half of process hardening: the error mode and WER's flags.
//
// SetErrorMode adds SEM_NOGPFAULTERRORBOX (an unhandled exception ends the
// process without invoking Windows Error Reporting, so no report and no
// local dump is made) and SEM_FAILCRITICALERRORS (a missing disk in a drive
// fails the call instead of opening a dialog); WerSetFlags(NOHEAP | NO_UI)
// for what reaches WER all the same (a fail-fast exit bypasses the error
// mode): a report without the heap, and no dialog. The error mode is
// inherited by the processes this one starts. Registry settings
// (WerAddExcludedApplication, LocalDumps) are left alone: they outlive the
// program and belong to the user or the administrator.
#include <windows.h>

#include "platform/os/process.h"
#include "platform/os/text_win32.h"

// werapi.h of mingw-w64 12 does not compile (it uses names it never
// defines) and lacks the flags; kernel32 exports the function, and the
// values are Microsoft's.
extern "C" HRESULT WINAPI WerSetFlags(DWORD flags);

namespace vx {
namespace {

constexpr DWORD kWerNoHeap = 0x1;  // WER_FAULT_REPORTING_FLAG_NOHEAP
constexpr DWORD kWerNoUI = 0x20;   // WER_FAULT_REPORTING_NO_UI

}  // namespace

Status DisableCoreDumps() {
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  const HRESULT hr = WerSetFlags(kWerNoHeap | kWerNoUI);
  if (FAILED(hr)) return Fail(SystemError(static_cast<DWORD>(hr)));
  return {};
}

}  // namespace vx
