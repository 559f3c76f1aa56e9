// Corruptions measured against the Internet checksum (checksum.h), for the
// path and for vornex-run's injector: the byte a corruption inverts is never
// one that would make a datagram failing the checksum pass it, and a
// corruption made on purpose to keep the checksum as it was. Header only, so
// that the preloaded library uses the same arithmetic.
//
// The checksum is valid when the ones'-complement sum of the datagram's
// 16-bit words is 0xFFFF, that is 0 modulo 0xFFFF (an all-zero datagram sums
// to 0 and fails); swapping the bytes of every word swaps the sum's, so the
// big-endian words used here pass exactly when in_cksum's memory-order ones
// do. Inverting the second byte b of a word changes the sum by 0xFF - 2b,
// odd and so never a multiple of 0xFFFF; for the first byte the change is 256
// times that, which 0xFFFF (= 3 x 5 x 17 x 257) does not divide either. So a
// single inversion always makes a passing datagram fail, but two can cancel:
// inverting b and, at the same parity, a byte equal to ~b leaves the sum as it
// was. A datagram that already fails (another corruption before this one) can
// be made to pass by one inversion of the right byte.

#ifndef VORNEX_NETPATH_SUMFLIP_H_
#define VORNEX_NETPATH_SUMFLIP_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

// Datagrams shorter than a PDU's header are no PDU: no checksum to respect.
static const size_t kSumFlipMinLen = 7;
// Bytes drawn again, from the first draw, before the bytes are tried in turn.
static const int kSumFlipRedraws = 8;

static const uint32_t kOnesMod = 0xFFFF;

// The sum of `len` bytes at `p` as big-endian 16-bit words (an odd length
// padded with a zero byte), modulo 0xFFFF: 0 when the checksum passes (or
// every byte is zero).
inline uint32_t SumModOnes(const uint8_t *p, size_t len) {
  uint64_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (len % 2 == 1) sum += static_cast<uint32_t>(p[len - 1]) << 8;
  return static_cast<uint32_t>(sum % kOnesMod);
}

// How SumModOnes changes, modulo 0xFFFF, when byte `at` of `p` is inverted:
// never 0.
inline uint32_t FlipChange(const uint8_t *p, size_t at) {
  int64_t d = 0xFF - 2 * static_cast<int64_t>(p[at]);
  if (at % 2 == 0) d *= 256;
  int64_t m = d % static_cast<int64_t>(kOnesMod);
  return static_cast<uint32_t>(m < 0 ? m + kOnesMod : m);
}

// A new position in [0, len) from `state`, which it moves on (splitmix64).
inline size_t SumFlipNext(uint64_t *state, size_t len) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<size_t>(z % len);
}

// The byte of `len` (> 0) bytes at `p` to invert for a corruption drawn at
// `where` in [0, 1): the byte at where x len, unless the datagram fails its
// checksum and that inversion would make it pass. Then other bytes are drawn,
// from `where` alone (the same draw gives the same choice), and at last each
// byte after it is tried in turn; *redrawn is set. Returns `len` when every
// byte would make it pass: the datagram is then left as it is. A datagram
// shorter than kSumFlipMinLen gets the first draw.
inline size_t ChooseFlip(const uint8_t *p, size_t len, double where, bool *redrawn) {
  size_t at = static_cast<size_t>(static_cast<double>(len) * where);
  if (at >= len) at = len - 1;
  if (len < kSumFlipMinLen) return at;
  uint32_t sum = SumModOnes(p, len);
  // Passing (or all zero): any single inversion fails it.
  if (sum == 0) return at;
  auto passes = [&](size_t i) { return (sum + FlipChange(p, i)) % kOnesMod == 0; };
  if (!passes(at)) return at;
  *redrawn = true;
  uint64_t state;
  memcpy(&state, &where, sizeof state);
  for (int k = 0; k < kSumFlipRedraws; k++) {
    size_t i = SumFlipNext(&state, len);
    if (!passes(i)) return i;
  }
  for (size_t j = 1; j < len; j++) {
    size_t i = (at + j) % len;
    if (!passes(i)) return i;
  }
  return len;
}

// Changes `len` (>= kSumFlipMinLen) bytes at `p` so that the checksum stays
// what it was: a datagram that passed still passes, one that failed still
// fails. Inverts the byte at `whereByte` x len, then takes the change of its
// word off another whole 16-bit word, drawn by `whereWord` (in [0, 1)), in
// ones'-complement arithmetic (the new word w' = w - (0xFF - 2b), times 256
// for a first byte, modulo 0xFFFF, written 0xFFFF rather than 0 so that the
// datagram never becomes all zero). The two words differ from what they were.
// Returns the offset of the first byte changed, or `len` for a datagram of
// zeros, left as it is: it fails the checksum, and any datagram changed from
// it with its sum kept would pass.
inline size_t CorruptKeepingSum(uint8_t *p, size_t len, double whereByte, double whereWord) {
  size_t nonzero = 0;
  while (nonzero < len && p[nonzero] == 0) nonzero++;
  if (nonzero == len) return len;
  size_t at = static_cast<size_t>(static_cast<double>(len) * whereByte);
  if (at >= len) at = len - 1;
  uint32_t change = FlipChange(p, at);
  p[at] = static_cast<uint8_t>(~p[at]);
  size_t words = len / 2;
  size_t own = at / 2;
  size_t choices = own < words ? words - 1 : words;
  size_t k = static_cast<size_t>(static_cast<double>(choices) * whereWord);
  if (k >= choices) k = choices - 1;
  if (own < words && k >= own) k++;
  uint32_t w = static_cast<uint32_t>(p[2 * k] << 8 | p[2 * k + 1]);
  uint32_t neww = (w + 2 * kOnesMod - change - 1) % kOnesMod + 1;
  p[2 * k] = static_cast<uint8_t>(neww >> 8);
  p[2 * k + 1] = static_cast<uint8_t>(neww);
  size_t first = (w >> 8) != (neww >> 8) ? 2 * k : 2 * k + 1;
  return first < at ? first : at;
}

#endif  // VORNEX_NETPATH_SUMFLIP_H_
