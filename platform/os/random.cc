/*
 * Produces random bytes from SystemRandomBytes, except while a ScopedRandomFault lives: then every
 * RandomBytes call fails with that fault. RandomHex and NewUUIDv4 format lowercase hex on top of
 * RandomBytes, so they fail the same way.
 */
#include "platform/os/random.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace vx {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Set only while a ScopedRandomFault lives.
std::atomic<const Error*> g_fault{nullptr};

void AppendHex(std::string* out, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out->push_back(kHexDigits[bytes[i] >> 4]);
    out->push_back(kHexDigits[bytes[i] & 0x0f]);
  }
}

}  // namespace

Status RandomBytes(void* buf, size_t n) {
  // The acquire load pairs with the release stores in ScopedRandomFault, so a fault pointer seen
  // here points at a fully built Error.
  if (const Error* fault = g_fault.load(std::memory_order_acquire)) return Fail(*fault);
  return SystemRandomBytes(buf, n);
}

ScopedRandomFault::ScopedRandomFault(Error fault) : fault_(std::move(fault)) {
  g_fault.store(&fault_, std::memory_order_release);
}

ScopedRandomFault::~ScopedRandomFault() { g_fault.store(nullptr, std::memory_order_release); }

Result<std::string> RandomHex(size_t digits) {
  // Rounds up to whole bytes: 5 digits draws 3 bytes, which give 6 hex digits, cut to 5 below.
  std::string bytes((digits + 1) / 2, '\0');
  if (Status st = RandomBytes(bytes.data(), bytes.size()); !st) return Fail(st.error());
  std::string out;
  out.reserve(bytes.size() * 2);
  AppendHex(&out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  out.resize(digits);
  return out;
}

Result<std::string> NewUUIDv4() {
  uint8_t b[16];
  if (Status st = RandomBytes(b, sizeof b); !st) return Fail(st.error());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  // Groups of 4, 2, 2, 2 and 6 bytes give the 8-4-4-4-12 digit layout, 36 characters with the
  // hyphens.
  AppendHex(&out, b, 4);
  out.push_back('-');
  AppendHex(&out, b + 4, 2);
  out.push_back('-');
  AppendHex(&out, b + 6, 2);
  out.push_back('-');
  AppendHex(&out, b + 8, 2);
  out.push_back('-');
  AppendHex(&out, b + 10, 6);
  return out;
}

}  // namespace vx
