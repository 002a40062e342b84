// Fuzz target of the standard records of every edition: the input is a record's bytes, in a
// buffer of exactly their size. The decoder must refuse or decode it without reading past it; a
// decoded record re-encodes into bytes that decode to the same edition and encode to themselves
// again; every conversion (each edition, each view, the record the reader reads) either says why
// it cannot be made or gives a record that decodes; the conversion on reading gives bytes the
// reader judges without fault.
#include <string>

#include "tavro/tavro.h"
#include "fuzz_support.h"

namespace {

using tavro::fuzz::ExactBytes;

// Encoded bytes decode to their edition, and encode to themselves again.
void checkEncoded(const std::vector<std::uint8_t>& bytes, tavro::Edition edition) {
  const ExactBytes copy(bytes);
  const tavro::StandardDecode d = tavro::decodeStandardRecord(copy.span());
  // A record written in one edition may, rarely, fit the other reading of its identifier too.
  TAVRO_FUZZ_CHECK(d.ok() || d.fault == tavro::RecordFault::ambiguous);
  if (!d.ok()) return;
  TAVRO_FUZZ_CHECK(d.record.edition == edition);
  const tavro::StandardEncode again = tavro::encodeStandardRecord(d.record);
  TAVRO_FUZZ_CHECK(again.ok() && again.bytes == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ExactBytes record(std::span<const std::uint8_t>(data, size));
  const tavro::StandardDecode d = tavro::decodeStandardRecord(record.span());
  TAVRO_FUZZ_CHECK(d.ok() == d.reason.empty());

  const tavro::ReadableTemplate readable = tavro::readableTemplate(record.span());
  if (readable.ok() && !readable.convertedFrom) TAVRO_FUZZ_CHECK(record.equals(readable.bytes));
  {
    const ExactBytes given(readable.bytes);
    tavro::MinutiaSet set;
    (void)tavro::readTemplate(given.span(), set);
  }
  if (!d.ok()) return 0;

  const tavro::StandardEncode same = tavro::encodeStandardRecord(d.record);
  if (same.ok()) checkEncoded(same.bytes, d.record.edition);
  const int views = static_cast<int>(std::min<std::size_t>(d.record.views.size(), 3));
  for (const tavro::Edition to : tavro::kEditions) {
    for (int view = -1; view < views; ++view) {
      const tavro::StandardConversion c = tavro::convertEdition(d.record, to, view);
      if (!c.ok()) continue;
      const tavro::StandardEncode e = tavro::encodeStandardRecord(c.record);
      if (e.ok()) checkEncoded(e.bytes, to);
    }
  }
  for (int view = 0; view < views; ++view) {
    const tavro::StandardEncode m = tavro::matcherRecord(d.record, view);
    if (!m.ok()) continue;
    checkEncoded(m.bytes, tavro::Edition::iso2005);
    const ExactBytes given(m.bytes);
    tavro::MinutiaSet set;
    TAVRO_FUZZ_CHECK(tavro::isAccepted(tavro::readTemplate(given.span(), set)));
  }
  return 0;
}
