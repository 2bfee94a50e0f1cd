// Level sets of categorical rules written as hexadecimal strings: one bit per level
// code, four codes per digit, code 4i the most significant bit of digit i.
#ifndef QUORVANE_STORAGE_HEX_H
#define QUORVANE_STORAGE_HEX_H

#include <map>
#include <set>
#include <string>

class set_str_conversion {
 public:
  std::map<std::string, char> str_to_hex_lookup;
  std::map<char, std::string> hex_to_str_lookup;

  set_str_conversion();
  /// K/4 + 1 hex digits encoding the codes in levels.
  std::string set_to_hex(int& K, std::set<int>& levels);
  /// The codes encoded by hex_str; throws on a wrong length or digit.
  std::set<int> hex_to_set(int& K, std::string& hex_str);
};

#endif
