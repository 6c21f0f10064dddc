// Host values of any bytes through the Host gate: a name read from a value reads back as
// itself, the gate answers a value as it answers its name, and the refusal page never
// carries the value's markup.
#include "FuzzCheck.h"
#include "HostCheck.h"
#include "IdHTTPHeaderInfo.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  static const THostCheck Check({"mimaquina", "mimaquina.local", "*.casa.example"});
  static const std::vector<std::string> Allowed{"fotos.lan"};

  const std::optional<std::string> Name = HostNameOf(Text);
  if (Name) {
    FUZZ_CHECK(Name->size() <= Text.size());
    FUZZ_CHECK(HostNameOf(*Name) == Name);
    for (char C : *Name) FUZZ_CHECK(!(C >= 'A' && C <= 'Z'));
    FUZZ_CHECK(Check.Answers(Text, Allowed) == Check.Answers(*Name, Allowed));
  } else {
    FUZZ_CHECK(!Check.Answers(Text, Allowed));
  }
  if (const auto Allowable = AllowedHostName(Text)) FUZZ_CHECK(Allowable == Name && !Allowable->empty());
  for (const std::string& Listed : SplitHostNames(Text)) FUZZ_CHECK(AllowedHostName(Listed) == Listed);

  TIdHTTPRequestInfo Request;
  Request.Host = std::string(Text);
  TIdHTTPResponseInfo Response(nullptr);
  if (!AdmitHost(Check, Allowed, Request, Response)) {
    FUZZ_CHECK(Response.ResponseNo == 421);
    const size_t Given = Response.ContentText.find("<b>");
    const size_t End = Response.ContentText.find("</b>", Given);
    FUZZ_CHECK(Given != std::string::npos && End != std::string::npos);
    const std::string Shown = Response.ContentText.substr(Given + 3, End - Given - 3);
    FUZZ_CHECK(Shown.find_first_of("<>\"'") == std::string::npos);
  }
  return 0;
}
