// Where the driver's choices come from: a seeded generator for the test
// suite and long runs, or the fuzzer's input bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nbio_model {

class Source {
 public:
  virtual ~Source() = default;
  // A number below `bound` (at least 1); false once the source has run dry.
  virtual bool pick(uint32_t bound, uint32_t *out) = 0;
};

// splitmix64: fast, and the same sequence for a seed on every machine.
class RandomSource : public Source {
 public:
  explicit RandomSource(uint64_t seed) : state_(seed) {}
  bool pick(uint32_t bound, uint32_t *out) override {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    *out = static_cast<uint32_t>((z ^ (z >> 31)) % bound);
    return true;
  }

 private:
  uint64_t state_;
};

// Each choice takes one byte of input, two when the bound needs them.
class ByteSource : public Source {
 public:
  ByteSource(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool pick(uint32_t bound, uint32_t *out) override {
    const size_t need = bound > 256 ? 2 : 1;
    if (size_ - at_ < need) return false;
    uint32_t v = data_[at_++];
    if (need == 2) v = (v << 8) | data_[at_++];
    *out = v % bound;
    return true;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace nbio_model
