// A header block of any bytes through the header list (splitting, unfolding, lookup) and the
// request record's header parsing; then every header written back with folding must unfold
// to the same words.
#include "FuzzCheck.h"
#include "IdCustomHTTPServer.h"
#include "IdGlobal.h"
#include "IdHTTPHeaderInfo.h"
#include "IdHeaderList.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {
// The text without blanks and control bytes, which folding and unfolding may move or drop.
std::string Words(std::string_view S) {
  std::string Out;
  for (char C : S)
    if (uint8_t(C) > ' ') Out += C;
  return Out;
}

bool IsToken(std::string_view Name) {
  return !Name.empty() && std::all_of(Name.begin(), Name.end(), [](char C) {
    return uint8_t(C) > ' ' && C != ':' && C != ',' && C != '"' && uint8_t(C) != 127;
  });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  TIdHeaderList List;
  List.SetText(Text);
  for (int I = 0; I < List.Count(); ++I) {
    const std::string& Line = List.Items()[size_t(I)];
    FUZZ_CHECK(Line.find_first_of("\r\n") == std::string::npos);
    const std::string Name = List.NameAt(I);
    const std::string Value = List.ValueAt(I);
    FUZZ_CHECK(Value.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(Value == Trim(Value));
    if (Line.find(':') != std::string::npos) {
      const int First = List.IndexOfHeader(Name);
      FUZZ_CHECK(First >= 0 && First <= I);
    }
  }

  // The request record reads its fields from the same lines.
  TIdHTTPRequestInfo Request;
  for (const auto& Line : List.Items()) Request.RawHeaders.Add(Line);
  Request.ParseRawHeaders();
  try {
    TIdCustomHTTPServer::DecodeAuthorization(Request);
  } catch (const EIdHTTPUnsupportedAuthorisationScheme&) {
  } catch (const ERangeError&) {
  }
  std::vector<std::string> Cookies;
  Request.RawHeaders.CollectValues("Cookie", &Cookies);

  // Written back one by one with folding: each reads back with the same words.
  TIdHeaderList Written;
  for (const auto& Line : List.Items()) Written.Add(Line);
  for (int I = 0; I < List.Count() && I < 64; ++I) {
    const std::string Name = List.NameAt(I);
    const std::string Value = List.ValueAt(I);
    if (!IsToken(Name) || Value.empty()) continue;
    Written.SetHeaderValue(Name, Value);
    const int At = Written.IndexOfHeader(Name);
    FUZZ_CHECK(At >= 0);
    FUZZ_CHECK(Words(Written.ValueAt(At)) == Words(Value));
    for (const auto& Piece : Written.FoldLine(Name + ": " + Value))
      FUZZ_CHECK(Piece.find_first_of("\r\n") == std::string::npos);
  }
  return 0;
}
