// FUZZ_CHECK(cond): a property of a fuzz target. When it fails, the
// condition and its line go to stderr and the process aborts, so libFuzzer
// keeps the input as a crash.
#ifndef VORTANEXA_FUZZ_FUZZ_CHECK_H_
#define VORTANEXA_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

#endif  // VORTANEXA_FUZZ_FUZZ_CHECK_H_
