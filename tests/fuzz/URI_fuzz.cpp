// Request targets of any bytes through TIdURI and PercentDecode, as request parsing uses them.
#include "FuzzCheck.h"
#include "IdURI.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);

  const std::string Decoded = TIdURI::PercentDecode(Text);
  FUZZ_CHECK(Decoded.size() <= Text.size());
  if (Text.find('%') == std::string_view::npos) FUZZ_CHECK(Decoded == Text);

  const TIdURI URI(Text);
  const std::string Document =
      TIdURI::PercentDecode(URI.PathPart) + TIdURI::PercentDecode(URI.NamePart) + URI.ParamPart;
  FUZZ_CHECK(Document.size() <= Text.size() + 1);   // +1: the "/" an absolute target's path gets

  // "\" counts as "/", also in "://".
  std::string Slashed(Text);
  std::replace(Slashed.begin(), Slashed.end(), '\\', '/');
  if (Slashed.find("://") == std::string::npos) {
    // A relative target is cut into consecutive pieces: path, name, parameters, then
    // nothing or "#" and the fragment.
    const std::string Joined = URI.PathPart + URI.NamePart + URI.ParamPart;
    FUZZ_CHECK(Slashed.compare(0, Joined.size(), Joined) == 0);
    const std::string Rest = Slashed.substr(std::min(Joined.size(), Slashed.size()));
    FUZZ_CHECK(Rest.empty() || Rest == "#" + URI.FragmentPart);
    FUZZ_CHECK(URI.NamePart.find('/') == std::string::npos);
    FUZZ_CHECK(URI.PathPart.empty() || URI.PathPart.back() == '/');
  }
  return 0;
}
