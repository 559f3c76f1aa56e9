// Reads a fuzz input from the front, one small field at a time. Every read
// succeeds: past the end, numbers read as 0 and byte runs come out short, so
// a harness never has to check lengths and any input decodes to something.
// Seed files are written in the same order (see make_seeds.py).

#ifndef VORNEX_FUZZ_FUZZ_INPUT_H_
#define VORNEX_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

class FuzzInput {
 public:
  FuzzInput(const uint8_t *data, size_t size) : p_(data), left_(size) {}

  bool empty() const { return left_ == 0; }
  size_t remaining() const { return left_; }

  uint8_t u8() {
    if (left_ == 0) return 0;
    left_--;
    return *p_++;
  }

  // Big-endian, like the wire.
  uint16_t u16() { return static_cast<uint16_t>((u8() << 8) | u8()); }
  uint32_t u32() {
    uint32_t hi = u16();
    return (hi << 16) | u16();
  }

  // A value in [lo, hi], from as few bytes as the span needs.
  uint32_t range(uint32_t lo, uint32_t hi) {
    uint64_t span = static_cast<uint64_t>(hi) - lo + 1;
    uint64_t v;
    if (span <= 0x100) {
      v = u8();
    } else if (span <= 0x10000) {
      v = u16();
    } else {
      v = u32();
    }
    return lo + static_cast<uint32_t>(v % span);
  }

  // Copies up to n bytes into out; returns how many there were.
  size_t take(uint8_t *out, size_t n) {
    size_t k = n < left_ ? n : left_;
    if (k > 0) memcpy(out, p_, k);
    p_ += k;
    left_ -= k;
    return k;
  }

  // The bytes up to the next `end` byte (which is consumed, not returned),
  // or to the end of the input.
  size_t until(uint8_t end, const uint8_t **start) {
    *start = p_;
    size_t n = 0;
    while (n < left_ && p_[n] != end) n++;
    size_t used = n < left_ ? n + 1 : n;
    p_ += used;
    left_ -= used;
    return n;
  }

 private:
  const uint8_t *p_;
  size_t left_;
};

#endif  // VORNEX_FUZZ_FUZZ_INPUT_H_
