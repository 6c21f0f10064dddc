#include "AppFolder.h"

#include "IdGlobal.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

std::string AppFolder() {
  static const std::string Folder = [] {
    std::string Exe = ExecutableFolder();
    if (::access(Exe.c_str(), W_OK) == 0) return Exe;
    const char* Xdg = std::getenv("XDG_CONFIG_HOME");
    const char* Home = std::getenv("HOME");
    std::string Base = Xdg && *Xdg ? Xdg : std::string(Home ? Home : "/tmp") + "/.config";
    std::string Dir = Base + "/tarvelo/";
    std::error_code Ec;
    std::filesystem::create_directories(Dir, Ec);
    return Dir;
  }();
  return Folder;
}
