// SHA-256 of a byte string, as a store entry's checksum: the 32-byte digest and its 64 lowercase
// hexadecimal digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavro::store {

inline constexpr std::size_t kSha256Bytes = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Bytes>;

// Fed in pieces of any length; digest() ends it (the object is spent then).
class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Sha256Digest digest();

 private:
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> block_{};
  std::size_t used_ = 0;         // bytes waiting in block_
  std::uint64_t totalBytes_ = 0;
};

[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// The digest as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace tavro::store
