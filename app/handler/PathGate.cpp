#include "PathGate.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <vector>

namespace {

bool Hidden(std::string_view Part) { return !Part.empty() && Part.front() == '.'; }

/// The parts of a document between its "/", empty ones left out.
std::vector<std::string_view> Parts(std::string_view Document) {
  std::vector<std::string_view> Out;
  for (size_t From = 0; From <= Document.size();) {
    size_t Slash = Document.find('/', From);
    if (Slash == std::string_view::npos) Slash = Document.size();
    if (Slash > From) Out.push_back(Document.substr(From, Slash - From));
    From = Slash + 1;
  }
  return Out;
}

std::string Joined(std::string_view Root, const std::vector<std::string_view>& Parts, bool Folder) {
  std::string Out(Root == "/" ? "" : Root);
  for (std::string_view P : Parts) {
    Out += '/';
    Out += P;
  }
  if (Out.empty() || Folder) Out += '/';
  return Out;
}

std::string BelowOf(const std::vector<std::string_view>& Parts) {
  std::string Out;
  for (std::string_view P : Parts) {
    Out += '/';
    Out += P;
  }
  return Out.empty() ? "/" : Out;
}

/// The code point of the UTF-8 sequence at `At` and its length; 0 length when the bytes are
/// no well-formed sequence.
std::pair<char32_t, size_t> CodePoint(std::string_view Text, size_t At) {
  const auto B = static_cast<unsigned char>(Text[At]);
  size_t Length = B < 0x80 ? 1 : (B >> 5) == 6 ? 2 : (B >> 4) == 14 ? 3 : (B >> 3) == 30 ? 4 : 0;
  if (Length == 0 || At + Length > Text.size()) return {0, 0};
  char32_t C = Length == 1 ? B : B & (0x7f >> Length);
  for (size_t I = 1; I < Length; ++I) {
    const auto Next = static_cast<unsigned char>(Text[At + I]);
    if ((Next & 0xc0) != 0x80) return {0, 0};
    C = (C << 6) | (Next & 0x3f);
  }
  return {C, Length};
}

bool BidiControl(char32_t C) {
  return (C >= 0x202a && C <= 0x202e) || (C >= 0x2066 && C <= 0x2069) || C == 0x200e || C == 0x200f || C == 0x061c;
}

using TRealPath = std::unique_ptr<char, decltype(&std::free)>;
TRealPath RealPath(const std::string& Path) { return {::realpath(Path.c_str(), nullptr), &std::free}; }

TGatedPath Refused(TPathRefusal Why) {
  TGatedPath G;
  G.Refusal = Why;
  return G;
}

TGatedPath GateRead(std::string_view Root, std::string_view Document, bool ServeHidden) {
  std::vector<std::string_view> Kept;
  for (std::string_view P : Parts(Document)) {
    if (P == ".") continue;
    if (P == "..") {
      // On the text alone, so a link can never lead ".." out of the root; a root of "/" has
      // nothing above it.
      if (Kept.empty() && Root != "/") return Refused(TPathRefusal::Missing);
      if (!Kept.empty()) Kept.pop_back();
      continue;
    }
    Kept.push_back(P);
  }
  if (!ServeHidden)
    for (size_t I = 0; I < Kept.size(); ++I)
      if (Hidden(Kept[I]) && !(I == 0 && Kept[I] == ".well-known")) return Refused(TPathRefusal::Missing);
  const bool Folder = Document.ends_with('/') || Document.ends_with("/.") || Document.ends_with("/..");
  TGatedPath G;
  G.Refusal = TPathRefusal::None;
  G.Path = Joined(Root, Kept, Folder);
  G.Below = BelowOf(Kept);
  return G;
}

TGatedPath GateWrite(std::string_view Root, std::string_view Document, TPathUse Use) {
  std::vector<std::string_view> Kept = Parts(Document);
  // Dot parts are never resolved for a write: "." and ".." are refused as names, and no
  // write lands at or below a hidden part (a home folder's .ssh, .config, .git).
  if (std::any_of(Kept.begin(), Kept.end(), Hidden)) return Refused(TPathRefusal::BadName);
  const bool Folder = Document.ends_with('/');
  if (Kept.empty() || (Folder && Use == TPathUse::WriteFile)) return Refused(TPathRefusal::BadName);
  if (!UploadNameAllowed(Kept.back())) return Refused(TPathRefusal::BadName);

  TGatedPath G;
  G.Name = std::string(Kept.back());
  G.Path = Joined(Root, Kept, false);
  G.Below = BelowOf(Kept);
  Kept.pop_back();
  TRealPath RealRoot = RealPath(std::string(Root));
  TRealPath RealFolder = RealPath(Joined(Root, Kept, false));
  if (!RealRoot || !RealFolder || !PathWithin(RealRoot.get(), RealFolder.get())) return Refused(TPathRefusal::Missing);
  // A link of the owner's may lead into a hidden folder of the root: the folder written to is
  // judged by its real parts too.
  std::string_view RealBelow(RealFolder.get());
  RealBelow.remove_prefix(std::string_view(RealRoot.get()) == "/" ? 0 : std::strlen(RealRoot.get()));
  for (std::string_view P : Parts(RealBelow))
    if (Hidden(P)) return Refused(TPathRefusal::BadName);
  G.Folder.Fd = ::open(RealFolder.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (G.Folder.Fd < 0) return Refused(TPathRefusal::Missing);
  G.RealFolder = RealFolder.get();
  G.Refusal = TPathRefusal::None;
  return G;
}

} // namespace

TGatedPath GatePath(std::string_view Root, std::string_view Document, TPathUse Use, bool ServeHidden) {
  if (Root.empty() || Document.find('\0') != std::string_view::npos)
    return Refused(Use == TPathUse::Read || Root.empty() ? TPathRefusal::Missing : TPathRefusal::BadName);
  return Use == TPathUse::Read ? GateRead(Root, Document, ServeHidden) : GateWrite(Root, Document, Use);
}

bool UploadNameAllowed(std::string_view Name) {
  if (Name.empty() || Name.size() > NAME_MAX || Name.front() == '.' || Name.find("..") != std::string_view::npos)
    return false;
  for (size_t At = 0; At < Name.size();) {
    const auto B = static_cast<unsigned char>(Name[At]);
    if (B < 0x20 || B == 0x7f || B == '/') return false;
    auto [C, Length] = CodePoint(Name, At);
    if (Length == 0) {
      ++At;   // not UTF-8: a name as any other (the .zip stores such names apart)
      continue;
    }
    if (BidiControl(C)) return false;
    At += Length;
  }
  return true;
}

bool EntryShown(std::string_view Name, bool ServeHidden) {
  if (Name == "." || Name == ".." || Name.empty()) return false;
  return ServeHidden || Name.front() != '.';
}

bool IsFinderSideFile(std::string_view Name) { return Name.starts_with("._") || Name == ".DS_Store"; }
