#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "storage/checksum.h"

namespace {

std::string sum_of(const std::vector<std::string>& strings) {
  checksum64 sum;
  sum.add_count(strings.size());
  for (const std::string& s : strings) {
    sum.add_count(s.size());
    sum.add(s.data(), s.size());
  }
  return sum.hex();
}

}  // namespace

// Every single-bit change of a string, in a whole eight-byte word or in the tail, changes
// the sum; so do bytes moved from one string to the next and a string split in two.
TEST(ChecksumTest, AnyChangedBitOrMovedByteChangesTheSum) {
  const std::string text = "0 1 2 0.5\n1 0 0 -0.25\n2 0 0 1.75";  // 31 bytes: words and a tail
  const std::string reference = sum_of({text});
  std::set<std::string> seen{reference};
  for (std::size_t k = 0; k < text.size(); ++k) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = text;
      changed[k] = static_cast<char>(changed[k] ^ (1 << bit));
      seen.insert(sum_of({changed}));
    }
  }
  EXPECT_EQ(seen.size(), 1 + 8 * text.size());
  EXPECT_NE(sum_of({"ab", "c"}), sum_of({"a", "bc"}));
  EXPECT_NE(sum_of({"abc"}), sum_of({"ab", "c"}));
  EXPECT_NE(sum_of({"", "abc"}), sum_of({"abc", ""}));
  EXPECT_EQ(sum_of({"abc", "de"}), sum_of({"abc", "de"}));
}

// 16 lower-case hexadecimal digits, the empty input included.
TEST(ChecksumTest, HexHasSixteenLowerCaseDigits) {
  for (const std::string& h : {checksum64().hex(), sum_of({"tree"}), sum_of({})}) {
    ASSERT_EQ(h.size(), 16u);
    for (char c : h) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << h;
  }
  EXPECT_EQ(checksum64().hex(), "cbf29ce484222325");  // the FNV offset basis, untouched
}
