// The match exports and the caller's templates: the extended matches try the first template
// turned without ever writing to it.
#include "tavroapi.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/data.h"
#include "support/records.h"

namespace tavro {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A copy of a template in pages mapped read-only: any write to it ends the test with SIGSEGV.
class ReadOnlyTemplate {
 public:
  explicit ReadOnlyTemplate(const Bytes& bytes) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    size_ = (bytes.size() + page - 1) / page * page;
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    std::memcpy(p, bytes.data(), bytes.size());
    if (mprotect(p, size_, PROT_READ) != 0) {
      munmap(p, size_);
      return;
    }
    data_ = static_cast<std::uint8_t*>(p);
  }
  ReadOnlyTemplate(const ReadOnlyTemplate&) = delete;
  ReadOnlyTemplate& operator=(const ReadOnlyTemplate&) = delete;
  ~ReadOnlyTemplate() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  // The export's parameter is not const; the pages are.
  std::uint8_t* data() const { return data_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

using ExtendedMatch = int32_t (*)(int32_t, uint8_t*, const uint8_t*, int32_t, uint32_t*);

TEST(ExtendedMatch, NeverWritesTheFirstTemplate) {
  // 101_1 against 101_2 (one finger) and 102_1 (another): the turned tries run in both cases,
  // and the scores equal those of a writable copy.
  const Bytes& first = testdata::sharedRecord("fvc2002-db1b-101_1");
  if (first.empty()) TAVRO_DATA_MISSING(testdata::sharedRecordPrint("fvc2002-db1b-101_1"));
  const ReadOnlyTemplate locked(first);
  ASSERT_NE(locked.data(), nullptr);
  const ExtendedMatch functions[] = {FP_CodeMatchEx, FP_ISOminutiaMatchEx};
  for (const char* name : {"fvc2002-db1b-101_2", "fvc2002-db1b-102_1"}) {
    const Bytes& second = testdata::sharedRecord(name);
    if (second.empty()) TAVRO_DATA_MISSING(testdata::sharedRecordPrint(name));
    for (ExtendedMatch match : functions) {
      SCOPED_TRACE(name);
      Bytes writable = first;
      std::uint32_t expected = 0, score = 1;
      const int32_t code = match(TAVRO_CONNECTION_HANDLE, writable.data(), second.data(), 4, &expected);
      EXPECT_EQ(writable, first);
      EXPECT_EQ(match(TAVRO_CONNECTION_HANDLE, locked.data(), second.data(), 4, &score), code);
      EXPECT_EQ(score, expected);
      EXPECT_TRUE(std::equal(first.begin(), first.end(), locked.data()));
    }
  }
}

}  // namespace
}  // namespace tavro
