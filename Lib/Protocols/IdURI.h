// Splits a request target into its parts and undoes percent escapes.
// A TIdURI belongs to the one call that creates it; PercentDecode is a pure function.
#pragma once

#include <string>
#include <string_view>

class TIdURI {
public:
  TIdURI() = default;
  /// Splits at once; "\" counts as "/". Never fails.
  explicit TIdURI(std::string_view AURI);

  std::string PathPart;   // up to and including the last "/" before the parameters
  std::string NamePart;   // after PathPart, up to the parameters
  std::string ParamPart;  // from the first "?" (else the first "=") to the end, no fragment
  std::string HostPart;   // host of an absolute target
  // Further parts of an absolute target; nothing reads them yet.
  std::string ProtocolPart;
  std::string UserNamePart;
  std::string PasswordPart;
  std::string PortPart;
  std::string FragmentPart;
  bool IsIPv6 = false;

  /// "%XX" becomes the byte XX; a malformed escape is dropped with what it consumed; "+" stays.
  static std::string PercentDecode(std::string_view AText);
};
