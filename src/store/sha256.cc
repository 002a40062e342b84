/*
 * Computes SHA-256 over bytes that arrive in pieces. update() gathers them into 64-byte blocks and
 * passes each full one to compress(), which mixes it into the eight words of state_; digest() pads
 * what is left, compresses the last one or two blocks and writes the state out. Between calls of
 * update() used_ stays below 64, so digest() finds room for its marker byte.
 */
#include "store/sha256.h"

#include <bit>

namespace tavro::store {
namespace {

constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kLengthBytes = 8;  // the message length in bits closes the last block
constexpr std::uint8_t kPadMarker = 0x80;

constexpr std::array<std::uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

}  // namespace

Sha256::Sha256() : state_(kInitialState) {}

void Sha256::compress(const std::uint8_t* block) {
  std::array<std::uint32_t, 64> w{};
  for (std::size_t t = 0; t < 16; ++t)
    w[t] = std::uint32_t{block[4 * t]} << 24 | std::uint32_t{block[4 * t + 1]} << 16 |
           std::uint32_t{block[4 * t + 2]} << 8 | std::uint32_t{block[4 * t + 3]};
  // Each later word depends on four earlier ones (w[16] on w[0], w[1], w[9] and w[14]), so they
  // are filled in rising order; the sums wrap modulo 2^32.
  for (std::size_t t = 16; t < 64; ++t) {
    const std::uint32_t s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (std::size_t t = 0; t < 64; ++t) {
    const std::uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    const std::uint32_t choice = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + choice + kRoundConstants[t] + w[t];
    const std::uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + majority;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Added to the old state, not put in its place, so that the result depends on the blocks before
  // this one too.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  totalBytes_ += bytes.size();
  std::size_t k = 0;
  if (used_ > 0) {
    while (k < bytes.size() && used_ < kBlockBytes) block_[used_++] = bytes[k++];
    // Still short of a full block: the bytes wait for the next update() or for digest().
    if (used_ < kBlockBytes) return;
    compress(block_.data());
    used_ = 0;
  }
  // Whole blocks are read straight from the caller's bytes; only the tail, at most 63 bytes, is
  // copied to block_.
  for (; bytes.size() - k >= kBlockBytes; k += kBlockBytes) compress(bytes.data() + k);
  while (k < bytes.size()) block_[used_++] = bytes[k++];
}

Sha256Digest Sha256::digest() {
  const std::uint64_t bits = totalBytes_ * 8;
  block_[used_++] = kPadMarker;
  // The length needs the last 8 bytes of a block. After 55 bytes the marker makes used_ 56 and one
  // block is enough; after 56 it makes 57, so this block is filled with zeros and the length goes
  // in a second.
  if (used_ > kBlockBytes - kLengthBytes) {
    while (used_ < kBlockBytes) block_[used_++] = 0;
    compress(block_.data());
    used_ = 0;
  }
  while (used_ < kBlockBytes - kLengthBytes) block_[used_++] = 0;
  for (std::size_t k = 0; k < kLengthBytes; ++k)
    block_[used_++] = static_cast<std::uint8_t>(bits >> (8 * (kLengthBytes - 1 - k)));
  compress(block_.data());
  used_ = 0;
  Sha256Digest out{};
  // High byte first on any machine: a state word 0x6a09e667 becomes 6a 09 e6 67.
  for (std::size_t k = 0; k < 8; ++k)
    for (std::size_t b = 0; b < 4; ++b) out[4 * k + b] = static_cast<std::uint8_t>(state_[k] >> (24 - 8 * b));
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.digest();
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
  constexpr const char* kDigits = "0123456789abcdef";
  const Sha256Digest d = sha256(bytes);
  std::string out(2 * d.size(), '0');
  for (std::size_t k = 0; k < d.size(); ++k) {
    out[2 * k] = kDigits[d[k] >> 4];
    out[2 * k + 1] = kDigits[d[k] & 0xF];
  }
  return out;
}

}  // namespace tavro::store
