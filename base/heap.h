// The program's heap settings, applied once at start-up by main() and by
// the benchmarks that measure code as the program runs it.
//
// Thread contract: call ConfigureHeap before any other thread starts.
#ifndef VORTANEXA_BASE_HEAP_H_
#define VORTANEXA_BASE_HEAP_H_

namespace vx {

// Each batch allocates blocks of the archive's size (the archive and its
// upload body). Kept in the heap, not unmapped and mapped again for every
// batch, they stop costing page faults after the first batch: about a
// tenth of a large run's time, for a few MB more at the peak. The freed top
// of the heap is kept for the same reason. Where the C library offers no
// such tuning, this does nothing.
void ConfigureHeap();

}  // namespace vx

#endif  // VORTANEXA_BASE_HEAP_H_
