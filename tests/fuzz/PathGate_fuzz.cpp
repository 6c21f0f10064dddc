// Any document through the path gate, for a read (hidden files served or not) and for both
// kinds of write, against a real root holding an ordinary folder, a hidden one and a link out
// of it. Whatever the bytes, what the gate lets through lies below the root, holds no "." or
// ".." or empty part and no NUL; no dot part unless hidden files are served and it is a read
// (the first part ".well-known" excepted); a write's folder is open, within the real root, and
// its name is one an upload may take.
#include "FuzzCheck.h"
#include "PathGate.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

/// A root made once per process: sub/deep, .oculta, and "fuera", a link to the root's parent.
const std::string& Root() {
  static const std::string Made = [] {
    const char* Tmp = std::getenv("TMPDIR");
    const char* Dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : Tmp ? Tmp : "/tmp";
    fs::path R = fs::path(Dir) / ("tarvelo-gate-fuzz-" + std::to_string(::getpid()));
    std::error_code Ec;
    fs::create_directories(R / "raiz/sub/deep", Ec);
    fs::create_directories(R / "raiz/.oculta", Ec);
    fs::create_directory_symlink(R, R / "raiz/fuera", Ec);
    return fs::canonical(R / "raiz").string();
  }();
  return Made;
}

std::vector<std::string_view> PartsBelow(std::string_view Root, std::string_view Path) {
  std::vector<std::string_view> Parts;
  Path.remove_prefix(Root == "/" ? 0 : Root.size());
  for (size_t From = 0; From < Path.size();) {
    FUZZ_CHECK(Path[From] == '/');
    size_t Next = Path.find('/', From + 1);
    if (Next == std::string_view::npos) Next = Path.size();
    Parts.push_back(Path.substr(From + 1, Next - From - 1));
    From = Next;
  }
  // A trailing "/" names a folder; it leaves one empty last part.
  if (!Parts.empty() && Parts.back().empty()) Parts.pop_back();
  return Parts;
}

void CheckPassed(const std::string& R, const TGatedPath& G, TPathUse Use, bool ServeHidden) {
  FUZZ_CHECK(G.Path.find('\0') == std::string::npos);
  FUZZ_CHECK(G.Path == R || G.Path.starts_with(R + "/"));
  const std::vector<std::string_view> Parts = PartsBelow(R, G.Path);
  for (size_t I = 0; I < Parts.size(); ++I) {
    FUZZ_CHECK(!Parts[I].empty() && Parts[I] != "." && Parts[I] != "..");
    if (Parts[I].front() == '.')
      FUZZ_CHECK(Use == TPathUse::Read && (ServeHidden || (I == 0 && Parts[I] == ".well-known")));
  }
  FUZZ_CHECK(G.Below.front() == '/');
  FUZZ_CHECK(G.Below == "/" || !G.Below.ends_with('/'));
  if (Use == TPathUse::Read) return;
  FUZZ_CHECK(UploadNameAllowed(G.Name));
  FUZZ_CHECK(!Parts.empty() && Parts.back() == G.Name);
  FUZZ_CHECK(G.Folder.Fd >= 0);
  FUZZ_CHECK(G.RealFolder == R || G.RealFolder.starts_with(R + "/"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string& R = Root();
  const std::string Document(reinterpret_cast<const char*>(Data), Size);
  for (TPathUse Use : {TPathUse::Read, TPathUse::WriteFile, TPathUse::WriteEntry})
    for (bool ServeHidden : {false, true}) {
      const TGatedPath G = GatePath(R, Document, Use, ServeHidden);
      if (G) CheckPassed(R, G, Use, ServeHidden);
      else
        FUZZ_CHECK(G.Refusal == TPathRefusal::Missing || (Use != TPathUse::Read && G.Refusal == TPathRefusal::BadName));
    }
  // Hidden files served only widen what a read lets through, never a write.
  if (GatePath(R, Document, TPathUse::Read, false)) FUZZ_CHECK(GatePath(R, Document, TPathUse::Read, true));
  return 0;
}
