#include "AppFolder.h"

#include "IdGlobal.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace {

// Root may write to /usr/bin, but settings and a "www" folder never belong there.
bool IsSystemFolder(const std::string& AFolder) {
  for (const char* Prefix : {"/usr/", "/bin/", "/sbin/", "/opt/", "/snap/"})
    if (AFolder.rfind(Prefix, 0) == 0) return true;
  return false;
}

std::string HomeFolder() {
  if (const char* Home = std::getenv("HOME"); Home && *Home) return Home;
  // A shared folder such as /tmp would let another user plant the settings file.
  if (const passwd* Entry = ::getpwuid(::getuid()); Entry && Entry->pw_dir) return Entry->pw_dir;
  return "/";
}

} // namespace

std::string ChooseAppFolder(const std::string& AExeFolder) {
  std::string Exe = AExeFolder;
  if (Exe.empty() || Exe.back() != '/') Exe += '/';
  if (!IsSystemFolder(Exe) && ::access(Exe.c_str(), W_OK) == 0) return Exe;
  const char* Xdg = std::getenv("XDG_CONFIG_HOME");
  std::string Base = Xdg && *Xdg ? std::string(Xdg) : HomeFolder() + "/.config";
  std::string Dir = Base + "/tarvelo/";
  std::error_code Ec;
  std::filesystem::create_directories(Dir, Ec);
  return Dir;
}

std::string AppFolder() {
  static const std::string Folder = ChooseAppFolder(ExecutableFolder());
  return Folder;
}

std::string DataFolder() {
  static const std::string Folder = [] {
    const char* Xdg = std::getenv("XDG_DATA_HOME");
    // The base directory rule of XDG: a relative value is ignored.
    const std::string Base = Xdg && *Xdg == '/' ? std::string(Xdg) : HomeFolder() + "/.local/share";
    return Base + "/tarvelo/";
  }();
  return Folder;
}

std::string CacheFolder() {
  static const std::string Folder = [] {
    const char* Xdg = std::getenv("XDG_CACHE_HOME");
    const std::string Base = Xdg && *Xdg == '/' ? std::string(Xdg) : HomeFolder() + "/.cache";
    return Base + "/tarvelo/";
  }();
  return Folder;
}
