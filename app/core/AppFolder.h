// Where the settings file and the default "www" folder live: the executable's folder,
// or the per-user configuration folder when that one cannot be written (an installed binary).
#pragma once

#include <string>

/// The folder with a trailing '/'. Computed once; any thread.
std::string AppFolder();
