// Any text as an If header. Whatever the bytes, a header that is read keeps within the caps,
// holds no empty list or value, never mixes tagged and untagged lists, and reads back as the
// same lists once written; one that is refused is refused without a crash.
#include "FuzzCheck.h"
#include "IfHeader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Header(reinterpret_cast<const char*>(Data), Size);
  const std::optional<std::vector<TIfList>> Lists = ParseIfHeader(Header);
  if (!Lists) return 0;
  FUZZ_CHECK(Lists->size() <= MaxIfLists);
  size_t Conditions = 0;
  for (const TIfList& L : *Lists) {
    FUZZ_CHECK(!L.Conditions.empty());
    FUZZ_CHECK(L.Resource.empty() == Lists->front().Resource.empty());
    for (const TIfCondition& C : L.Conditions) {
      FUZZ_CHECK(!C.Value.empty());
      FUZZ_CHECK(Header.find(C.Value) != std::string_view::npos);
      if (C.IsEntityTag) FUZZ_CHECK(C.Value.back() == '"');
    }
    Conditions += L.Conditions.size();
  }
  FUZZ_CHECK(Conditions <= MaxIfConditions);
  FUZZ_CHECK(ParseIfHeader(WriteIfHeader(*Lists)) == Lists);
  return 0;
}
