// Any Destination header and Host header through ParseDestination. Whatever the bytes, an
// accepted destination is a path beginning with "/", holding no NUL, never longer than the
// header, and the authority asked about holds no "/" or "@".
#include "DavDestination.h"
#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Input(reinterpret_cast<const char*>(Data), Size);
  // The first line is the Host header, the rest the Destination.
  const size_t Break = Input.find('\n');
  const std::string_view Host = Break == std::string_view::npos ? std::string_view() : Input.substr(0, Break);
  const std::string_view Value = Break == std::string_view::npos ? Input : Input.substr(Break + 1);
  const TDavDestination D = ParseDestination(Value, Host, [](std::string_view Authority) {
    FUZZ_CHECK(Authority.find('/') == std::string_view::npos);
    FUZZ_CHECK(Authority.find('@') == std::string_view::npos);
    return Authority.size() % 3 != 0;
  });
  FUZZ_CHECK(D.Refusal == 0 || D.Refusal == 400 || D.Refusal == 502);
  if (D.Refusal == 0) {
    FUZZ_CHECK(!D.Document.empty() && D.Document.front() == '/');
    FUZZ_CHECK(D.Document.find('\0') == std::string::npos);
    FUZZ_CHECK(D.Document.size() <= Value.size() || D.Document == "/");
  } else {
    FUZZ_CHECK(D.Document.empty());
  }
  return 0;
}
