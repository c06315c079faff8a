// The Windows half of process hardening: the error mode and WER's flags.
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
