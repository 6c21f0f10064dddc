// Where the settings file and the default "www" folder live: the executable's folder, or the
// per-user configuration folder for an installed binary (a system folder, or one that cannot
// be written). And where the program keeps what it stores for the share but outside it: the
// per-user data folder.
#pragma once

#include <string>

/// The folder with a trailing '/'. Computed once; any thread.
std::string AppFolder();

/// The rule behind AppFolder, for tests: AExeFolder with a trailing '/', or the per-user folder
/// ($XDG_CONFIG_HOME/tarvelo/, else HOME's .config/tarvelo/) when AExeFolder is a system folder
/// or not writable.
std::string ChooseAppFolder(const std::string& AExeFolder);

/// The per-user data folder with a trailing '/': $XDG_DATA_HOME/tarvelo/, else HOME's
/// .local/share/tarvelo/. Computed once (not created); any thread.
std::string DataFolder();

/// The per-user cache folder with a trailing '/': $XDG_CACHE_HOME/tarvelo/, else HOME's
/// .cache/tarvelo/. Computed once (not created); any thread.
std::string CacheFolder();
