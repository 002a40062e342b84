// What the fuzz targets share: the check that turns a broken promise into a finding, copies of
// exactly the right size (so that AddressSanitizer reports a read or write one byte past them)
// and a cursor over the fuzzer's input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <unistd.h>

namespace tavro::fuzz {

// A finding: the failed condition goes to standard error and the process aborts, so that
// libFuzzer (or the replay) keeps the input.
[[noreturn]] inline void fail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

#define TAVRO_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::tavro::fuzz::fail(#condition, __FILE__, __LINE__))

// Bytes on the heap of exactly the given size (none at all for size 0).
class ExactBytes {
 public:
  explicit ExactBytes(std::size_t size, std::uint8_t fill = 0)
      : size_(size), bytes_(std::make_unique<std::uint8_t[]>(size)) {
    std::fill_n(bytes_.get(), size, fill);
  }
  explicit ExactBytes(std::span<const std::uint8_t> from) : ExactBytes(from.size()) {
    std::copy(from.begin(), from.end(), bytes_.get());
  }

  [[nodiscard]] std::uint8_t* data() { return bytes_.get(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::span<const std::uint8_t> span() const { return {bytes_.get(), size_}; }
  [[nodiscard]] bool equals(std::span<const std::uint8_t> other) const {
    return other.size() == size_ && std::equal(other.begin(), other.end(), bytes_.get());
  }
  [[nodiscard]] bool allEqualTo(std::uint8_t value) const {
    return std::all_of(bytes_.get(), bytes_.get() + size_, [&](std::uint8_t b) { return b == value; });
  }

 private:
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> bytes_;
};

// Takes the fuzzer's input from the front; past the end every read gives 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  std::uint16_t u16() {
    const std::uint16_t high = byte();
    return static_cast<std::uint16_t>((high << 8) | byte());
  }
  // Up to n bytes.
  std::span<const std::uint8_t> take(std::size_t n) {
    const std::span<const std::uint8_t> piece = rest_.first(std::min(n, rest_.size()));
    rest_ = rest_.subspan(piece.size());
    return piece;
  }
  [[nodiscard]] std::span<const std::uint8_t> rest() const { return rest_; }

 private:
  std::span<const std::uint8_t> rest_;
};

// A folder of this process's own for the scratch files of a target, removed at exit.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix)
      : dir_(std::filesystem::temp_directory_path() / (prefix + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  [[nodiscard]] std::string path(const char* name) const { return (dir_ / name).string(); }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace tavro::fuzz
