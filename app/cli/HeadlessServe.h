// Serving without a window (--headless): the settings file's choices, HTTPS when asked, the
// addresses to open (and the certificate's fingerprint, a QR code), every history line on
// standard output, and a clean stop on SIGINT or SIGTERM.
// Runs on the main thread, which alone starts and stops the server.
#pragma once

#include "AppTexts.h"

#include <optional>
#include <string>
#include <vector>

struct THeadlessOptions {
  std::string SettingsFile;         // empty: Tarvelo.ini in AppFolder()
  std::optional<std::string> Root;  // instead of the stored root folder, for this run
  int Port = DefaultPort;
  /// HTTPS even when the settings file does not ask for it.
  bool Https = false;
  /// A pair for this run, never stored; HTTPS with it. Both or neither.
  std::optional<std::string> TlsCert;
  std::optional<std::string> TlsKey;
  /// The first address as a QR code after the address list.
  bool Qr = false;
  /// Listen on this one address (IPv4 or IPv6, no brackets) instead of on all of them.
  std::optional<std::string> Bind;
  /// Instead of the settings file's choices, for this run.
  std::optional<bool> ListDirectories;
  std::optional<bool> RestrictUsers;
  /// Uploads on for this run; otherwise the stored choice.
  bool AllowUploads = false;
  /// Hidden files served for this run; otherwise the stored choice.
  bool ServeHidden = false;
  /// Host names answered for this run besides the stored ones.
  std::vector<std::string> AllowedHosts;
  /// Writing on for this run; otherwise the stored choice.
  bool AllowWrites = false;
  /// Anyone reads and the rest needs a user, for this run (false: --open); else stored.
  std::optional<bool> OpenRead;
  /// Not announced on the local network for this run (--no-announce).
  bool NoAnnounce = false;
};

/// Whether the terminal's locale (LC_ALL, else LC_CTYPE, else LANG) speaks UTF-8.
bool LocaleIsUtf8();

/// Serves until a stop signal; the exit status.
int ServeHeadless(const THeadlessOptions& Options);
