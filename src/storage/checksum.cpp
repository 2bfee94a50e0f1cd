#include "storage/checksum.h"

#include <cstring>

namespace {

constexpr std::uint64_t fnv_prime = 1099511628211ULL;

inline std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h ^= word;
  h *= fnv_prime;
  // FNV's multiply moves bits only upwards; folding the high half back keeps a change in
  // the top bytes of one word visible in the low bits of later words.
  return h ^ (h >> 29);
}

}  // namespace

void checksum64::add(const char* data, std::size_t n) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + k, 8);
    h_ = mix(h_, word);
  }
  if (k < n) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + k, n - k);
    h_ = mix(h_, word ^ (static_cast<std::uint64_t>(n - k) << 56));
  }
}

void checksum64::add_count(std::uint64_t value) { h_ = mix(h_ ^ 0x9e3779b97f4a7c15ULL, value); }

std::string checksum64::hex() const {
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15, shift = 0; i >= 0; --i, shift += 4) out[i] = digits[(h_ >> shift) & 15U];
  return out;
}
