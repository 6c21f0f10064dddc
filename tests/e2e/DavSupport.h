// Helpers for the file-manager clients end to end: the headless server with writing on,
// access open or restricted to one user added with --add-user, and trees of files made,
// listed and compared byte for byte. Loopback only.
#pragma once

#include "E2ESupport.h"

#include <algorithm>
#include <random>

namespace dav {

using namespace e2e;
namespace fs = std::filesystem;

enum class TAccess { Open, Restricted };

inline const char* AccessName(TAccess A) { return A == TAccess::Open ? "Open" : "Restricted"; }
inline void PrintTo(TAccess A, std::ostream* Out) { *Out << AccessName(A); }

inline const std::string User = "ana";
inline const std::string Password = "clave-Larga-9";

/// Starts `S` with writing on and listings on; with `Restricted`, only `User` gets in. The
/// reason of a failed start, or empty.
inline std::string StartWritable(THeadless& S, TAccess Access) {
  S.WriteSettings({{"listardir", "1"}, {"historial", "0"}, {"usarusers", Access == TAccess::Restricted ? "1" : "0"}});
  if (Access == TAccess::Restricted) {
    TRunResult Added = RunTarvelo({"--settings", S.Settings(), "--add-user", User}, Password + "\n");
    if (!Added.Exited(0)) return "--add-user: " + Added.Describe();
  }
  if (!S.Start({"--write"})) return "start: " + S.Proc().Err();
  return {};
}

/// Bytes that differ from file to file and from place to place, so a shifted or swapped
/// piece shows.
inline std::string Bytes(size_t Size, unsigned Seed) {
  std::mt19937 Gen(Seed);
  std::string S(Size, '\0');
  for (auto& C : S) C = char(Gen() & 0xFF);
  return S;
}

/// A tree with accents, ñ, spaces, nesting, an empty file, an empty folder and a file
/// larger than a few network buffers.
inline void MakeTree(const fs::path& Top) {
  const std::pair<const char*, size_t> Files[] = {
    {"léame.txt", 300},
    {"dos palabras.bin", 70000},
    {"vacío", 0},
    {"Año nuevo/canción ñandú.dat", 1 << 20},
    {"Año nuevo/más hondo/último nivel/nota final.txt", 4097},
    {"Año nuevo/más hondo/a b c.csv", 12},
  };
  unsigned Seed = 1;
  for (const auto& [Name, Size] : Files) WriteFile(Top / Name, Bytes(Size, Seed++));
  fs::create_directories(Top / "carpeta vacía");
}

/// Every entry below `Top`, relative, sorted: folders end with a slash, files carry their
/// bytes' size and a digest of them.
inline std::vector<std::string> Listing(const fs::path& Top) {
  std::vector<std::string> Out;
  std::error_code Ec;
  if (!fs::is_directory(Top, Ec)) return {"(no such folder: " + Top.string() + ")"};
  for (auto It = fs::recursive_directory_iterator(Top, Ec); !Ec && It != fs::recursive_directory_iterator(); It.increment(Ec)) {
    const std::string Rel = fs::relative(It->path(), Top).string();
    if (It->is_directory()) {
      Out.push_back(Rel + "/");
      continue;
    }
    const std::string Data = ReadFile(It->path());
    uint64_t H = 1469598103934665603ull;  // FNV-1a: enough to tell files apart here
    for (unsigned char C : Data) H = (H ^ C) * 1099511628211ull;
    Out.push_back(Rel + " " + std::to_string(Data.size()) + " " + std::to_string(H));
  }
  std::sort(Out.begin(), Out.end());
  return Out;
}

/// Whether two byte strings are the same; when not, their sizes and the first offset where
/// they differ (never the bytes, which may be megabytes).
inline ::testing::AssertionResult SameBytes(const std::string& Got, const std::string& Want) {
  if (Got == Want) return ::testing::AssertionSuccess();
  size_t At = 0;
  while (At < Got.size() && At < Want.size() && Got[At] == Want[At]) ++At;
  return ::testing::AssertionFailure() << Got.size() << " bytes where " << Want.size() << " were wanted, first difference at "
                                       << At;
}

/// Runs a client with extra environment entries ("NAME=value").
inline TRunResult RunWithEnv(const std::vector<std::string>& Env, const std::vector<std::string>& Argv,
                             const std::string& Input = {}, std::chrono::milliseconds Limit = std::chrono::seconds(120)) {
  std::vector<std::string> All{"env"};
  All.insert(All.end(), Env.begin(), Env.end());
  All.insert(All.end(), Argv.begin(), Argv.end());
  return Run(All, Input, Limit);
}

} // namespace dav
