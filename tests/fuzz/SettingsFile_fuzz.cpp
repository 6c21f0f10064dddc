// A settings file of any bytes through the settings file reader, reading what the program
// reads; then one key is written and must read back while every other key stays as it was.
#include "FuzzCheck.h"
#include "SettingsFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {
constexpr const char* Section = "httpservercfg";
constexpr const char* Keys[] = {"rootpath", "listardir", "usarusers", "historial", "nrousers",
                                "user1",    "pass1",     "user2",     "pass2"};

std::string FilePath() {
  // Memory-backed when the system has it: every write renames a new file over the old.
  const char* Dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  return std::string(Dir) + "/tarvelo-settings-fuzz-" + std::to_string(::getpid()) + ".ini";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const std::string Path = FilePath();
  {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Data), std::streamsize(Size));
  }
  TSettingsFile Settings(Path);
  std::string Before[std::size(Keys)];
  for (size_t K = 0; K < std::size(Keys); ++K) {
    Before[K] = Settings.ReadString(Section, Keys[K], "\x01missing");
    FUZZ_CHECK(Before[K].size() <= 2047);
    int Number = 0;   // ReadInteger and ReadBool are these rules over ReadString
    (void)TSettingsFile::TryParseInteger(Before[K], Number);
  }
  int Value = 0;
  (void)TSettingsFile::TryParseInteger(std::string_view(reinterpret_cast<const char*>(Data), Size), Value);

  try {
    Settings.WriteString(Section, "rootpath", "/srv/fuzz www");
  } catch (const ESettingsWriteError&) {
    std::abort();   // the folder is ours: a refused write here is a fault
  }
  FUZZ_CHECK(Settings.ReadString(Section, "rootpath", "") == "/srv/fuzz www");
  for (size_t K = 1; K < std::size(Keys); ++K)
    FUZZ_CHECK(Settings.ReadString(Section, Keys[K], "\x01missing") == Before[K]);
  ::unlink(Path.c_str());
  return 0;
}
