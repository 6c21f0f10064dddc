// What the user chooses for serving, as one value: the front ends fill it from the settings
// file (and the command line's options for one run) and the session serves by it.
#pragma once

#include <string>
#include <vector>

/// A certificate file and its key file; both empty for none.
struct TTlsPair {
  std::string CertFile;
  std::string KeyFile;
  bool Empty() const { return CertFile.empty() && KeyFile.empty(); }
};

struct TServerSettings {
  std::string RootFolder;
  bool ListDirectories = false;
  bool RestrictUsers = false;
  /// With RestrictUsers off: anyone reads, the rest needs a user of the table.
  bool OpenRead = false;
  /// Requests append to the history only while it is on.
  bool History = true;
  bool Https = false;
  /// The stored certificate and key, absolute; empty for the one made for this machine.
  TTlsPair ChosenPair;
  /// Clients may send files into the shared folder (PUT).
  bool AllowUploads = false;
  /// Paths with a part that begins with a dot are served (never written).
  bool ServeHidden = false;
  /// Clients may change the share (the file-manager methods that write).
  bool AllowWrites = false;
  /// Host names answered besides the machine's own (--allow-host).
  std::vector<std::string> AllowedHosts;
  /// Made known on the local network while serving (through the system's Avahi daemon).
  bool Announce = true;
};

/// One stored field of TServerSettings, for writing that field alone: each is written at its
/// own moment (the history switch only when the window closes).
enum class TSetting { RootFolder, ListDirectories, RestrictUsers, History, Https, AllowUploads, ServeHidden,
                      AllowWrites, OpenRead, Announce };
