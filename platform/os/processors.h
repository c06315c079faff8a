// The processors this process may run on: the ones its affinity mask allows
// (sched_getaffinity; GetProcessAffinityMask on Windows), which a container,
// `taskset` or a job object may hold below the machine's count. Work split
// over threads takes its thread count from here.
//
// Thread contract: safe from any thread.
#ifndef VORTANEXA_PLATFORM_OS_PROCESSORS_H_
#define VORTANEXA_PLATFORM_OS_PROCESSORS_H_

namespace vx {

// At least 1, also when the mask cannot be read (the machine's count then).
int ProcessorCount();

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_OS_PROCESSORS_H_
