// The program's heap settings, applied once at start-up by main() and by
// the benchmarks that measure code as the program runs it.
//
// Thread contract: call ConfigureHeap before any other thread starts.
#ifndef VORTANEXA_BASE_HEAP_H_
#define VORTANEXA_BASE_HEAP_H_

namespace vx {

// Large blocks that a run frees and allocates again (the buffers of its
// first archives until they have grown, a batch's paths and records, the
// text of each state save) are kept in the heap, not unmapped and mapped
// again, so they stop costing page faults after the first batches. The
// freed top of the heap is kept for the same reason. Where the C library
// offers no such tuning, this does nothing.
void ConfigureHeap();

}  // namespace vx

#endif  // VORTANEXA_BASE_HEAP_H_
