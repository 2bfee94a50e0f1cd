// A 64-bit checksum of byte strings (FNV-1a, eight bytes at a time where it can), used to
// tell whether stored tree text has been altered since a fit was made. Not a
// cryptographic hash: it guards against accidents, not against forgery.
#ifndef QUORVANE_STORAGE_CHECKSUM_H
#define QUORVANE_STORAGE_CHECKSUM_H

#include <cstddef>
#include <cstdint>
#include <string>

class checksum64 {
 public:
  /// Adds n bytes.
  void add(const char* data, std::size_t n);
  /// Adds a number (lengths and markers that fix where one string ends and the next
  /// starts, so that moving bytes between strings changes the sum).
  void add_count(std::uint64_t value);
  std::uint64_t value() const { return h_; }
  /// The value as 16 lower-case hexadecimal digits.
  std::string hex() const;

 private:
  std::uint64_t h_ = 14695981039346656037ULL;
};

#endif
