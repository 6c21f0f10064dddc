// Serving without a window (--headless): the settings file's choices, the addresses to
// open, every history line on standard output, and a clean stop on SIGINT or SIGTERM.
// Runs on the main thread, which alone starts and stops the server.
#pragma once

#include <optional>
#include <string>

struct THeadlessOptions {
  std::string SettingsFile;         // empty: Tarvelo.ini in AppFolder()
  std::optional<std::string> Root;  // instead of the stored root folder, for this run
  int Port = 80;
};

/// Serves until a stop signal; the exit status.
int ServeHeadless(const THeadlessOptions& Options);
