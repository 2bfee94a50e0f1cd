/*
 * Converts sets of level codes to hex strings and back through two inverse maps that the
 * constructor fills. Both directions derive the string length from K, so a string has to be read
 * with a K that gives the same K / 4 as when it was written.
 */
#include "storage/hex.h"

#include <stdexcept>

#include "model/console.h"

set_str_conversion::set_str_conversion() {
  const char digits[] = "0123456789abcdef";
  for (int value = 0; value < 16; ++value) {
    std::string pattern = "0000";
    for (int k = 0; k < 4; ++k) {
      // The mask runs 8, 4, 2, 1, so value 10 gives "1010".
      if (value & (8 >> k)) pattern[k] = '1';
    }
    str_to_hex_lookup[pattern] = digits[value];
    hex_to_str_lookup[digits[value]] = pattern;
  }
}

std::string set_str_conversion::set_to_hex(int& K, std::set<int>& levels) {
  // K = 8 and K = 10 both give 3 digits, with room for codes 0 to 11.
  const int n = K / 4 + 1;
  std::string hex(n, '0');
  for (int i = 0; i < n; ++i) {
    std::string pattern = "0000";
    for (int k = 0; k < 4; ++k) {
      if (levels.count(4 * i + k)) pattern[k] = '1';
    }
    auto it = str_to_hex_lookup.find(pattern);
    if (it == str_to_hex_lookup.end()) {
      quorvane::console() << "[set_to_hex]: temporary string " << pattern << std::endl;
      throw std::runtime_error("string not found in str_to_hex_lookup!");
    }
    hex[i] = it->second;
  }
  return hex;
}

std::set<int> set_str_conversion::hex_to_set(int& K, std::string& hex_str) {
  const long long expected = K / 4 + 1;
  if (static_cast<long long>(hex_str.size()) != expected) {
    quorvane::console() << "[hex_to_set]: hex_str = " << hex_str << " is wrong size" << std::endl;
    quorvane::console() << "[hex_to_set]: for K = " << K << " values, hex_str must be of length "
                        << expected << std::endl;
    throw std::runtime_error("hex_str is of wrong size!");
  }
  std::set<int> levels;
  for (std::size_t i = 0; i < hex_str.size(); ++i) {
    // Only lowercase digits are keys, so 'A' throws where 'a' is accepted.
    auto it = hex_to_str_lookup.find(hex_str[i]);
    if (it == hex_to_str_lookup.end()) {
      quorvane::console() << "[hex_to_set]: character " << hex_str[i] << std::endl;
      throw std::runtime_error("character not found in hex_to_str_lookup!");
    }
    for (int k = 0; k < 4; ++k) {
      // An 'a' at i = 1 adds codes 4 and 6.
      if (it->second[k] == '1') levels.insert(static_cast<int>(4 * i) + k);
    }
  }
  return levels;
}
