/*
 * Counts the processors set in this process's affinity mask, falling back to the standard
 * library's hardware count, floored at 1.
 */
#include "platform/os/processors.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

namespace vx {

int ProcessorCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return std::popcount(static_cast<unsigned long long>(process));
  return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

}  // namespace vx
