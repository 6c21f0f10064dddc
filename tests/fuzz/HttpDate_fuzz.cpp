// Date header values of any bytes through the HTTP date reader; a date read and written
// again must read back the same.
#include "FuzzCheck.h"
#include "IdGlobalProtocols.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  const TDateTime GMT = HttpDateToGMT(Text);
  FUZZ_CHECK(std::isfinite(GMT));
  (void)HttpDateToLocal(Text);
  if (GMT == 0) return 0;

  // Years 1 to 9999 (days -693593 to 2958465), a time of day and a zone offset of at most
  // 99 hours 99 minutes on either side.
  FUZZ_CHECK(GMT > -693593.0 - 5 && GMT < 2958466.0 + 5);
  const std::string Written = HttpDateText(GMT);
  FUZZ_CHECK(Written.size() >= 29 && Written.compare(Written.size() - 4, 4, " GMT") == 0);
  // Four-digit years below 100 read as two-digit years; the server never writes those.
  const int Year = std::stoi(Written.substr(12, Written.size() - 25));
  if (Year >= 100 && Year <= 9999) {
    const TDateTime Again = HttpDateToGMT(Written);
    FUZZ_CHECK(std::fabs(Again - GMT) < 1e-6);
  }
  return 0;
}
