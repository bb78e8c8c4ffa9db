/*
 * Turns a seed and the identity of a test list into a permutation of positions. The bytes from
 * shuffle_identity_bytes are hashed into one number, the extra input; shuffled_order then hashes
 * that number together with a running state that starts as the seed, and draws one swap from each
 * result. Integers to be hashed are laid out byte by byte in little-endian order, so the machine's
 * own byte order cannot change the outcome.
 */
#include "runner/shuffle.h"

#include <numeric>
#include <utility>

namespace runner {

namespace {

// Where exactly the same order must come out on every platform, the hash is written out here
// rather than taken from a library whose algorithm may change.
std::uint64_t rotate_left(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotate_left(v1, 13);
    v1 ^= v0;
    v0 = rotate_left(v0, 32);
    v2 += v3;
    v3 = rotate_left(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate_left(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate_left(v1, 17);
    v1 ^= v2;
    v2 = rotate_left(v2, 32);
  }

  void absorb(std::uint64_t word, unsigned rounds) {
    v3 ^= word;
    for (unsigned i = 0; i < rounds; ++i) round();
    v0 ^= word;
  }
};

std::uint64_t load_little_endian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
  return word;
}

void append_little_endian(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::uint64_t siphash(unsigned compression_rounds, unsigned finalization_rounds, std::uint64_t k0,
                      std::uint64_t k1, std::string_view bytes) {
  SipState state{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                 k1 ^ 0x7465646279746573ULL};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t offset = 0; offset < whole; offset += 8) {
    state.absorb(load_little_endian(data + offset, 8), compression_rounds);
  }
  // At most 7 bytes are left over, so the top byte is free for the length modulo 256. For 13
  // bytes, whole is 8 and this word holds the last 5 bytes plus 13 in its top byte; empty input
  // still absorbs one word, 0.
  std::uint64_t last = load_little_endian(data + whole, bytes.size() - whole) |
                       (std::uint64_t{bytes.size() & 0xFF} << 56);
  state.absorb(last, compression_rounds);
  state.v2 ^= 0xFF;
  for (unsigned i = 0; i < finalization_rounds; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::uint64_t shuffle_hash(std::string_view bytes) { return siphash(1, 3, 0, 0, bytes); }

std::string shuffle_identity_bytes(const std::vector<TestDescriptor>& tests) {
  std::string bytes;
  append_little_endian(bytes, tests.size());
  for (const TestDescriptor& test : tests) {
    append_little_endian(bytes, 2);
    bytes.append(test.name);
    // UTF-8 text never contains 0xFF, so it marks where a name ends.
    bytes.push_back(static_cast<char>(0xFF));
    append_little_endian(bytes, test.padding == NamePadding::PadOnRight ? 1 : 0);
  }
  return bytes;
}

std::vector<std::size_t> shuffled_order(std::size_t count, std::uint64_t extra, std::uint64_t seed) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    std::string input;
    append_little_endian(input, state);
    append_little_endian(input, extra);
    state = shuffle_hash(input);
    // Picks from the positions not yet settled, i to count - 1. With count 5 and i 2, the
    // remainder is 0 to 2 and j is 2 to 4. The divisor is at least 1, as i stays below count.
    std::size_t j = i + static_cast<std::size_t>(state % (count - i));
    std::swap(order[i], order[j]);
  }
  return order;
}

}  // namespace runner
