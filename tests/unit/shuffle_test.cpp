// The seeded shuffle: the keyed hash against published vectors and an independent reference, and
// the order a seed gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "runner/shuffle.h"

namespace {

// A second, deliberately plain SipHash-1-3 with zero keys: pad the message to whole words first,
// then run the rounds, exactly as the algorithm's description lays it out.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Updates the four state words in place. The order of the statements matters: the third and fourth
// lines use the sums and rotations left by the first two.
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

// One round per message word and three at the end make this the 1-3 variant. Zeros fill the
// message up to seven bytes past a multiple of eight, and the length byte completes the last word.
// A 15-byte message needs no zeros and gives two words; an empty one gives a single zero word.
std::uint64_t reference_siphash13(const std::string& message) {
  std::vector<unsigned char> padded(message.begin(), message.end());
  while (padded.size() % 8 != 7) padded.push_back(0);
  padded.push_back(static_cast<unsigned char>(message.size() & 0xFF));
  // The keys would be xored into these starting values, and zero keys leave them unchanged.
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  for (std::size_t at = 0; at < padded.size(); at += 8) {
    std::uint64_t m = 0;
    // Going from the highest byte down puts the first byte lowest, so words are little-endian
    // whatever the host's byte order.
    for (int i = 7; i >= 0; --i) m = (m << 8) | padded[at + static_cast<std::size_t>(i)];
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// Writes the lowest byte first: 2 becomes the byte 02 followed by seven zero bytes.
std::string le64(std::uint64_t value) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return bytes;
}

TEST(SipHash, PublishedSipHash24Vectors) {
  // Key 00..0f; messages of 0 and 15 bytes 00, 01, ... from the algorithm's reference vectors.
  std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  // Built byte by byte because the message starts with a zero byte, which would end a C string at
  // once.
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
  EXPECT_EQ(runner::siphash(2, 4, k0, k1, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(runner::siphash(2, 4, k0, k1, fifteen), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, OneThreeAgreesWithTheReferenceAtEveryTailLength) {
  std::string message;
  // Lengths 0 to 39 meet each remainder modulo eight five times. The byte is appended after the
  // check, so length is the size of the message just hashed.
  for (int length = 0; length < 40; ++length) {
    EXPECT_EQ(runner::shuffle_hash(message), reference_siphash13(message)) << "length " << length;
    message.push_back(static_cast<char>(0xF0 ^ (length * 37)));
  }
}

TEST(Shuffle, IdentityBytesAreExactlyTheListedOnes) {
  runner::TestDescriptor a;
  a.name = "ab";
  runner::TestDescriptor b;
  b.name = "c";
  b.padding = runner::NamePadding::PadOnRight;
  // The first number counts the tests. The 2 before each name is not its length, since "c" has it
  // too. The last number is the padding: 0 by default, 1 for PadOnRight.
  std::string expected = le64(2) + le64(2) + "ab" + "\xFF" + le64(0) + le64(2) + "c" + "\xFF" + le64(1);
  EXPECT_EQ(runner::shuffle_identity_bytes({a, b}), expected);
}

TEST(Shuffle, OrderFollowsTheSeededWalk) {
  std::vector<std::string> names = {"full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready",
                                    "hook_check_drains_pending_message", "hook_check_no_messages_returns_empty",
                                    "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
                                    "session_cache_populated_on_lookup"};
  std::vector<runner::TestDescriptor> tests;
  std::string identity = le64(names.size());
  for (const std::string& name : names) {
    runner::TestDescriptor d;
    d.name = name;
    tests.push_back(d);
    identity += le64(2) + name + "\xFF" + le64(0);
  }
  for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    // The walk, restated from its definition with the reference hash.
    std::uint64_t extra = reference_siphash13(identity);
    std::vector<std::string> expected = names;
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // Each state is hashed from the previous one, so a single wrong step changes the ones after
      // it.
      state = reference_siphash13(le64(state) + le64(extra));
      // The partner comes from position i or later, so settled places stay put. With seven names,
      // i = 5 chooses between 5 and 6, and i = 6 swaps with itself.
      std::swap(expected[i], expected[i + state % (expected.size() - i)]);
    }
    std::vector<runner::TestDescriptor> shuffled = tests;
    // The callback yields the descriptor of an element; here the elements are descriptors
    // themselves.
    runner::shuffle_tests(shuffled, seed, [](const runner::TestDescriptor& d) { return d; });
    std::vector<std::string> got;
    for (const auto& d : shuffled) got.emplace_back(d.name);
    EXPECT_EQ(got, expected) << "seed " << seed;
  }
}

TEST(Shuffle, TheSameSeedAndSelectionAlwaysGiveTheSameOrderAndSelectionMatters) {
  std::vector<std::size_t> first = runner::shuffled_order(7, 1234, 99);
  EXPECT_EQ(runner::shuffled_order(7, 1234, 99), first);
  std::vector<std::size_t> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6})) << "a permutation";
  // Two different extras could give the same order by chance, so up to 16 are tried and one
  // difference is enough.
  bool some_extra_differs = false;
  for (std::uint64_t extra = 0; extra < 16 && !some_extra_differs; ++extra) {
    some_extra_differs = runner::shuffled_order(7, extra, 99) != first;
  }
  EXPECT_TRUE(some_extra_differs) << "the names take part in the order";
  EXPECT_TRUE(runner::shuffled_order(0, 1, 2).empty());
}

}  // namespace
