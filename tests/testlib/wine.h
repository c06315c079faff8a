// Knowing when a test runs under wine rather than on Windows or Linux, for
// the few checks where wine's version of a Windows facility behaves
// otherwise than Windows. Such a check stays written for Windows and is
// skipped, visibly and with its reason, under wine only.
//
// Thread contract: both functions may be called from any thread.
#ifndef VORTANEXA_TESTS_TESTLIB_WINE_H_
#define VORTANEXA_TESTS_TESTLIB_WINE_H_

#include <string>
#include <vector>

namespace vx::testlib {

// True when ntdll exports wine_get_version: the process runs under wine.
// Always false on Linux.
bool UnderWine();

// The reasons, each once, in order, joined for a skip message.
std::string SkipReasons(const std::vector<std::string>& reasons);

}  // namespace vx::testlib

#endif  // VORTANEXA_TESTS_TESTLIB_WINE_H_
