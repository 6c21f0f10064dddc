/*
 * Takes a request target apart by string searches and undoes percent escapes on demand. The
 * constructor peels scheme, user info, host and port off an absolute target, splits what is left
 * into folder, name and parameters, and moves the fragment out last. The parts keep their escapes,
 * so decoding belongs after the split, part by part.
 */
#include "IdURI.h"

#include "IdGlobal.h"

#include <algorithm>

TIdURI::TIdURI(std::string_view AURI) {
  std::string Text(AURI);
  std::replace(Text.begin(), Text.end(), '\\', '/');

  std::string Path;
  bool Absolute = false;
  size_t Scheme = Text.find("://");
  if (Scheme != std::string::npos) {
    Absolute = true;
    ProtocolPart = Text.substr(0, Scheme);
    std::string Rest = Text.substr(Scheme + 3);
    size_t Slash = Rest.find('/');
    std::string Authority = Rest.substr(0, Slash);
    if (Slash != std::string::npos) Path = Rest.substr(Slash + 1);

    size_t At = Authority.rfind('@');
    if (At != std::string::npos) {
      std::string UserInfo = Authority.substr(0, At);
      Authority.erase(0, At + 1);
      size_t Colon = UserInfo.find(':');
      UserNamePart = UserInfo.substr(0, Colon);
      if (Colon != std::string::npos) PasswordPart = UserInfo.substr(Colon + 1);
    }
    size_t PortColon;
    // Brackets are looked at first because an IPv6 address has colons of its own: "[::1]:80" gives
    // host "::1" and port "80".
    if (!Authority.empty() && Authority[0] == '[') {
      size_t Close = Authority.find(']');
      IsIPv6 = true;
      HostPart = Authority.substr(1, Close == std::string::npos ? std::string::npos : Close - 1);
      PortColon = Close == std::string::npos ? std::string::npos : Authority.find(':', Close);
    } else {
      PortColon = Authority.find(':');
      HostPart = Authority.substr(0, PortColon);
    }
    if (PortColon != std::string::npos) PortPart = Authority.substr(PortColon + 1);
  } else {
    Path = std::move(Text);
  }

  size_t A = Path.find('?');
  if (A == std::string::npos) A = Path.find('=');
  // Only a slash before the parameters ends the path: "/a?b=/c" gives "/", "a" and "?b=/c". With A
  // at 0 nothing precedes them, and A - 1 would wrap round and search everything.
  size_t B = A == std::string::npos ? Path.rfind('/') : (A == 0 ? std::string::npos : Path.rfind('/', A - 1));
  size_t NameStart = B == std::string::npos ? 0 : B + 1;
  PathPart = Path.substr(0, NameStart);
  if (Absolute) PathPart = "/" + PathPart;
  if (A == std::string::npos) {
    NamePart = Path.substr(NameStart);
  } else {
    NamePart = Path.substr(NameStart, A - NameStart);
    ParamPart = Path.substr(A);
  }

  bool CutParams = true;
  if (Absolute) {
    size_t Hash = NamePart.find('#');
    if (Hash != std::string::npos) {
      FragmentPart = NamePart.substr(Hash + 1);
      NamePart.erase(Hash);
      CutParams = FragmentPart.empty();
    }
  }
  if (CutParams) {
    size_t Hash = ParamPart.find('#');
    if (Hash != std::string::npos) {
      FragmentPart = ParamPart.substr(Hash + 1);
      ParamPart.erase(Hash);
    }
  }
}

std::string TIdURI::PercentDecode(std::string_view AText) {
  std::string Result;
  Result.reserve(AText.size());
  size_t I = 0;
  while (I < AText.size()) {
    char C = AText[I++];
    if (C != '%') {
      Result += C;
      continue;
    }
    // "%41" gives 4 * 16 + 1 = 65, an "A"; "%4 " gives byte 4, since one trailing blank is
    // dropped; "%zz" adds nothing.
    std::string_view Hex = AText.substr(I, 2);
    I += Hex.size();
    if (!Hex.empty() && Hex.back() == ' ') Hex.remove_suffix(1);
    int Code = Hex.empty() ? -1 : 0;
    for (char H : Hex) {
      int V = HexDigitValue(H);
      if (V < 0) {
        Code = -1;
        break;
      }
      Code = Code * 16 + V;
    }
    if (Code >= 0) Result += char(Code);
  }
  return Result;
}
