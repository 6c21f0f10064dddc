// Every key of the settings file with its default, spelled here and nowhere else: the
// window, the command line and the user table read and write through these names.
#pragma once

namespace settingskeys {

/// The settings file beside the program and its one section.
inline constexpr const char* FileName = "Tarvelo.ini";
inline constexpr const char* Section = "httpservercfg";

/// The root folder; missing, it is AppFolder() followed by DefaultRootName.
inline constexpr const char* RootPath = "rootpath";
inline constexpr const char* DefaultRootName = "www";
inline constexpr const char* ListDirectories = "listardir";
inline constexpr bool ListDirectoriesDefault = false;
inline constexpr const char* RestrictUsers = "usarusers";
inline constexpr bool RestrictUsersDefault = false;
inline constexpr const char* History = "historial";
inline constexpr bool HistoryDefault = true;

/// The user table: a count, then userN and passN for N from 1.
inline constexpr const char* UserCount = "nrousers";
inline constexpr const char* UserPrefix = "user";
inline constexpr const char* PasswordPrefix = "pass";

/// Our own section, so the one above stays exactly as it always was; a file without it
/// reads as HTTPS off and no chosen certificate.
inline constexpr const char* OwnSection = "tarvelo";
inline constexpr const char* Https = "https";
inline constexpr bool HttpsDefault = false;
/// The chosen certificate and key files; empty for the one made for this machine.
inline constexpr const char* TlsCert = "tlscert";
inline constexpr const char* TlsKey = "tlskey";
/// Whether clients may send files into the shared folder (PUT); off unless chosen.
inline constexpr const char* Uploads = "subirarchivos";
inline constexpr bool UploadsDefault = false;
/// Host names answered besides this machine's and its certificate's, separated by commas.
inline constexpr const char* AllowedHosts = "hostspermitidos";
/// Whether paths with a part that begins with a dot are served (never written); off unless chosen.
inline constexpr const char* ServeHidden = "archivosocultos";
inline constexpr bool ServeHiddenDefault = false;
/// Whether clients may change the share: replace, delete, move, lock; off unless chosen.
inline constexpr const char* Writes = "modificararchivos";
inline constexpr bool WritesDefault = false;
/// With usarusers off: anyone reads, the rest needs a user of the table and its rights.
inline constexpr const char* OpenRead = "abiertoparaleer";
inline constexpr bool OpenReadDefault = false;

/// Each user's rules per folder, one key per user (its name, percent-encoded where needed),
/// apart from the table of the first section so that section keeps exactly its keys.
inline constexpr const char* RightsSection = "tarvelo-permisos";

/// The share links: the ids in the order made, separated by commas, and one record per id
/// under LinkPrefix followed by it (ShareLinks.cpp reads and writes them).
inline constexpr const char* Links = "enlaces";
inline constexpr const char* LinkPrefix = "enlace.";

/// Whether the share is announced on the local network while serving; on unless turned off.
inline constexpr const char* Announce = "anunciar";
inline constexpr bool AnnounceDefault = true;

} // namespace settingskeys
