// The program's HTTPS settings and the certificate a start with HTTPS serves with: a pair the
// user chose (stored), a pair given to the command line for one run, or one made here for the
// names of this machine and kept beside the settings file. Owned by the window or by one
// command of the command line; used on that one thread only.
#pragma once

#include "ServerSettings.h"
#include "SettingsFile.h"
#include "TlsCertificate.h"
#include "TlsContext.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline const TResourceString RSHttpsPathNotStorable{"RSHttpsPathNotStorable",
    "La ruta \"%s\" no se puede guardar en la configuración; cambie el nombre del archivo o de su carpeta."};
inline const TResourceString RSHttpsHalfPair{"RSHttpsHalfPair",
    "La configuración nombra solo uno de los dos archivos del certificado; elija de nuevo el certificado y la clave."};
inline const TResourceString RSHttpsExpired{"RSHttpsExpired", "El certificado %s venció el %s."};

/// What keeps a certificate from serving, for each front end to say in its own words.
enum class THttpsProblem {
  None,
  /// A file missing or holding no certificate or no key, only one file of the pair named, or
  /// (File empty) nothing to serve with.
  NoCertificate,
  /// A file that cannot be read: no permission, a folder, far too large, a key locked with a
  /// phrase.
  Unreadable,
  /// The key belongs to another certificate.
  NotAPair,
  /// Past its end (Until).
  Expired,
  /// The certificate made for this machine could not be made or written in File's folder.
  NotMade,
  /// A path the settings file cannot give back as it is.
  NotStorable,
};

struct THttpsDiagnosis {
  THttpsProblem Problem = THttpsProblem::None;
  /// The file concerned; empty when it is the pair as a whole.
  std::string File;
  /// Expired: the certificate's end.
  TTlsCertificate::TClock::time_point Until{};
};

/// What a start with HTTPS serves with. A failure has no context and says why in Error; the
/// server must not start then.
struct THttpsCertificate {
  std::shared_ptr<TTlsContext> Context;
  /// SHA-256 of the certificate, "AB:01:...", for the user to compare in the browser.
  std::string Fingerprint;
  /// The certificate's names: DNS names, then IP addresses.
  std::vector<std::string> Names;
  /// The files it was read from.
  TTlsPair Files;
  /// Made here for this machine (new or reused), not chosen by the user.
  bool Made = false;
  /// A failure's message, for a line of text; Why says the same as a cause.
  std::string Error;
  THttpsDiagnosis Why;

  explicit operator bool() const { return Context != nullptr; }
};

/// The names a certificate made now must cover: the host name (when it is a usable DNS name)
/// and HOST.local, "localhost", the address of every up interface, then 127.0.0.1 and ::1. IPv6 link-local
/// and temporary (privacy) addresses are left out: a browser cannot open the first, and the
/// second change every day, which would make a new certificate every day.
std::vector<std::string> MachineNames();

/// How choosing a pair ended: the pair loaded and its fingerprint, or why it was refused
/// (Error for a line of text, Why as a cause).
struct THttpsChosen {
  std::optional<TTlsCertificate> Certificate;   // empty when refused
  std::string Fingerprint;
  std::string Error;
  THttpsDiagnosis Why;
  explicit operator bool() const { return Why.Problem == THttpsProblem::None; }
};

class THttpsSetup {
public:
  /// Files of the certificate made here, in the settings file's folder.
  static constexpr const char* MadeCertName = "tarvelo-cert.pem";
  static constexpr const char* MadeKeyName = "tarvelo-key.pem";
  static constexpr int MadeLifetimeDays = 365;
  /// A made certificate with less time than this left is made again.
  static constexpr int RenewDays = 30;

  /// `ASettings` is borrowed and outlives this.
  explicit THttpsSetup(TSettingsFile& ASettings);

  /// The names a made certificate must cover; MachineNames unless a test puts others.
  std::function<std::vector<std::string>()> NamesSource = MachineNames;

  /// The stored pair, as absolute paths (a relative one is taken from the settings folder).
  TTlsPair ChosenPair() const;
  /// Stores the pair only when it loads and can serve TLS, and returns it loaded; a refusal
  /// (missing or unreadable file, no certificate or key, encrypted key, mismatched pair, a
  /// path the settings file cannot hold) is the result's Why. Throws ESettingsWriteError only.
  /// Either way a pair not taken leaves the stored values as they were.
  THttpsChosen ChoosePair(const std::string& ACertFile, const std::string& AKeyFile);
  /// Back to the certificate made here.
  void ClearPair();

  /// Why a pair cannot serve (None when it can): the same reading as ChoosePair and Prepare,
  /// told as a cause and the file concerned rather than as a message.
  static THttpsDiagnosis Diagnose(const TTlsPair& APair);

  /// The made certificate's files.
  TTlsPair MadePair() const;

  /// The certificate for a start: `AOneRun` when given (never stored), else the chosen pair,
  /// else the made one, made again when missing, unreadable, not covering NamesSource(), or
  /// within RenewDays of its end. A chosen pair that fails, or is past its end, is a failure,
  /// never replaced by the made one: the user asked for that certificate.
  THttpsCertificate Prepare(const TTlsPair& AOneRun = {}) const;

private:
  std::string Folder() const;
  THttpsCertificate MadeCertificate() const;

  TSettingsFile& Settings;
};
