/*
 * Pins down how a set of levels is written as a hex string and read back. Level k is bit k % 4,
 * counted from the high end, of digit k / 4, and a string for K levels has K / 4 + 1 digits. The
 * lookup tables are checked first, then worked examples, random round trips through set_to_hex and
 * hex_to_set, and finally the errors for malformed strings.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/hex.h"
#include "tree_fixtures.h"

TEST(HexTest, TablesHoldTheSixteenDigits) {
  set_str_conversion conv;
  ASSERT_EQ(conv.str_to_hex_lookup.size(), 16u);
  ASSERT_EQ(conv.hex_to_str_lookup.size(), 16u);
  EXPECT_EQ(conv.str_to_hex_lookup.at("0000"), '0');
  EXPECT_EQ(conv.str_to_hex_lookup.at("0110"), '6');
  EXPECT_EQ(conv.str_to_hex_lookup.at("1011"), 'b');
  EXPECT_EQ(conv.hex_to_str_lookup.at('9'), "1001");
  EXPECT_EQ(conv.hex_to_str_lookup.at('f'), "1111");
  // Together with the two sizes of 16, this lookup from pattern to digit and back shows that the
  // tables are inverse to one another.
  for (const auto& [pattern, digit] : conv.str_to_hex_lookup) {
    EXPECT_EQ(conv.hex_to_str_lookup.at(digit), pattern);
  }
}

TEST(HexTest, WorkedExamplesBothWays) {
  set_str_conversion conv;
  struct Case {
    int K;
    std::set<int> levels;
    std::string hex;
  };
  // For K = 5, levels 0, 2 and 4 give the bits 1010 1000, hence "a8". For K = 8, level 7 is the
  // last bit of the second digit, and a third digit of zero follows.
  const std::vector<Case> cases = {
      {5, {0, 2, 4}, "a8"}, {3, {1}, "4"}, {4, {0, 1, 2, 3}, "f0"},
      {8, {7}, "010"},      {6, {}, "00"}, {13, {12}, "0008"},
  };
  for (Case c : cases) {
    EXPECT_EQ(conv.set_to_hex(c.K, c.levels), c.hex) << "K = " << c.K;
    EXPECT_EQ(conv.hex_to_set(c.K, c.hex), c.levels) << c.hex;
  }
  // A set bit beyond K - 1 is decoded all the same; codes outside the string are not written.
  int three = 3;
  std::string f = "f";
  EXPECT_EQ(conv.hex_to_set(three, f), (std::set<int>{0, 1, 2, 3}));
  std::set<int> outside = {-1, 1, 4};
  EXPECT_EQ(conv.set_to_hex(three, outside), "4");
}

TEST(HexTest, RandomSubsetsRoundTripForEveryLevelCount) {
  set_str_conversion conv;
  std::mt19937 gen(5);
  for (int K = 1; K <= 40; ++K) {
    for (int rep = 0; rep < 50; ++rep) {
      std::set<int> levels;
      // rep 0 is the empty set and rep 1 the full set
      for (int code = 0; code < K; ++code) {
        // The first two repetitions draw no random numbers; later ones include a level with
        // probability one half.
        if (rep == 1 || (rep > 1 && gen() % 2)) levels.insert(code);
      }
      std::string hex = conv.set_to_hex(K, levels);
      ASSERT_EQ(hex.size(), static_cast<std::size_t>(K / 4 + 1));
      // With K a multiple of 4 the extra digit holds no level: for K = 8, levels 4 to 7 fill the
      // second digit and the third stays 0.
      if (K % 4 == 0) {
        EXPECT_EQ(hex.back(), '0') << hex;
      }
      EXPECT_EQ(conv.hex_to_set(K, hex), levels) << "K = " << K << " " << hex;
    }
  }
}

TEST(HexTest, WrongLengthOrDigitIsReported) {
  set_str_conversion conv;
  int five = 5;
  struct Case {
    std::string hex, console, error;
  };
  // Uppercase digits are rejected. The first two strings have the required length 5 / 4 + 1 = 2
  // and so fail on a character, not on size.
  const std::vector<Case> cases = {
      {"A8", "[hex_to_set]: character A\n", "character not found in hex_to_str_lookup!"},
      {"8g", "[hex_to_set]: character g\n", "character not found in hex_to_str_lookup!"},
      {"a",
       "[hex_to_set]: hex_str = a is wrong size\n"
       "[hex_to_set]: for K = 5 values, hex_str must be of length 2\n",
       "hex_str is of wrong size!"},
      {"a80",
       "[hex_to_set]: hex_str = a80 is wrong size\n"
       "[hex_to_set]: for K = 5 values, hex_str must be of length 2\n",
       "hex_str is of wrong size!"},
  };
  for (Case c : cases) {
    auto out = fixtures::run_captured([&] { conv.hex_to_set(five, c.hex); });
    EXPECT_EQ(out.console, c.console);
    EXPECT_EQ(out.error, c.error);
  }
}
