/*
 * Finds the certificate and key that HTTPS serves with, and stores or clears the user's choice of
 * them. Prepare uses a one-run pair if given, otherwise the stored one, and turns to
 * MadeCertificate only when that is empty too. Certificate errors are caught and returned as a
 * message with a cause; for pairs the user named, Diagnose reads the files again to find that
 * cause. ChoosePair loads a pair and tries it in a TLS context before it writes to the settings.
 */
#include "HttpsSetup.h"

#include "ServerAddresses.h"
#include "SettingsKeys.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace keys = settingskeys;
namespace fs = std::filesystem;

namespace {

// What the settings file gives back unchanged: longer values are cut on reading, blanks at
// either end are trimmed, a pair of quotes around the value is taken off.
constexpr size_t MaxStoredPath = 2047;

bool Storable(const std::string& APath) {
  if (APath.empty() || APath.size() > MaxStoredPath) return false;
  // The cast keeps bytes of 0x80 and above, as in accented UTF-8 names, from counting as negative
  // and so as controls.
  if (std::any_of(APath.begin(), APath.end(), [](char C) { return static_cast<unsigned char>(C) < 32 || C == 127; }))
    return false;
  if (APath.back() == ' ') return false;
  const char Last = APath.back();
  return !((Last == '"' || Last == '\'') && APath.front() == Last);
}

/// The pair loaded and made ready to serve; throws ETlsCertificateError.
THttpsCertificate Ready(const TTlsCertificate& ACertificate, const TTlsPair& AFiles, bool AMade) {
  THttpsCertificate Result;
  Result.Context = std::make_shared<TTlsContext>(ACertificate);
  Result.Fingerprint = ACertificate.Fingerprint();
  Result.Names = ACertificate.DnsNames();
  for (std::string& A : ACertificate.IPAddresses()) Result.Names.push_back(std::move(A));
  Result.Files = AFiles;
  Result.Made = AMade;
  return Result;
}

// Context stays null, and that is what makes the result test as false.
THttpsCertificate Failure(std::string AMessage, THttpsDiagnosis AWhy) {
  THttpsCertificate Result;
  Result.Error = std::move(AMessage);
  Result.Why = std::move(AWhy);
  return Result;
}

/// A day as the command line prints it, in UTC: "2025-12-15".
std::string DayText(TTlsCertificate::TClock::time_point ATime) {
  const std::time_t T = TTlsCertificate::TClock::to_time_t(ATime);
  std::tm Parts {};
  ::gmtime_r(&T, &Parts);
  char Text[32] = {};
  std::strftime(Text, sizeof Text, "%Y-%m-%d", &Parts);
  return Text;
}

} // namespace

std::vector<std::string> MachineNames() {
  char Host[HOST_NAME_MAX + 1] = {};
  // After a failure the buffer's content is not defined, so it is emptied and the names are built
  // without a host name.
  if (::gethostname(Host, sizeof Host - 1) != 0) Host[0] = '\0';
  return CertificateNames(InterfaceAddresses(), Host);
}

THttpsSetup::THttpsSetup(TSettingsFile& ASettings) : Settings(ASettings) {}

THttpsDiagnosis THttpsSetup::Diagnose(const TTlsPair& APair) {
  using P = THttpsProblem;
  if (APair.CertFile.empty() || APair.KeyFile.empty()) return {P::NoCertificate, {}, {}};
  for (const std::string* File : {&APair.CertFile, &APair.KeyFile}) {
    // stat() comes first to tell a file that is not there (ENOENT, or ENOTDIR when part of the
    // path is no folder) from one that is there but cannot be reached, such as EACCES.
    struct stat St {};
    if (::stat(File->c_str(), &St) != 0)
      return {errno == ENOENT || errno == ENOTDIR ? P::NoCertificate : P::Unreadable, *File, {}};
    // Opening tests the read permission. A folder would open read-only without complaint, so it is
    // sorted out beforehand, and O_NONBLOCK keeps a named pipe without a writer from blocking the
    // call.
    const int Fd = S_ISDIR(St.st_mode) ? -1 : ::open(File->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (Fd < 0) return {P::Unreadable, *File, {}};
    ::close(Fd);
  }
  try {
    const TTlsCertificate Loaded = TTlsCertificate::Load(APair.CertFile, APair.KeyFile);
    if (Loaded.NotAfter() <= TTlsCertificate::TClock::now()) return {P::Expired, APair.CertFile, Loaded.NotAfter()};
    return {};
  } catch (const ETlsCertificateError& E) {
    // The files exist and open: what is left is their content.
    if (E.Message == RSTlsPairMismatch.Text()) return {P::NotAPair, {}, {}};
    // The cause is recognised by comparing the whole message with the same resource text and path,
    // so these tests depend on how the loader words its errors. A message that matches none of
    // them ends as Unreadable below.
    if (E.Message == FormatText(RSTlsNoCertificate, APair.CertFile.c_str()))
      return {P::NoCertificate, APair.CertFile, {}};
    if (E.Message == FormatText(RSTlsNoKey, APair.KeyFile.c_str()))
      return {P::NoCertificate, APair.KeyFile, {}};
    // The key file is blamed when the message names its path, otherwise the certificate file.
    return {P::Unreadable, E.Message.find(APair.KeyFile) != std::string::npos ? APair.KeyFile : APair.CertFile, {}};
  }
}

std::string THttpsSetup::Folder() const { return fs::path(Settings.FileName()).parent_path().string(); }

TTlsPair THttpsSetup::ChosenPair() const {
  TTlsPair Pair{Settings.ReadString(keys::OwnSection, keys::TlsCert, ""),
                Settings.ReadString(keys::OwnSection, keys::TlsKey, "")};
  // A hand-edited relative path means the settings folder, not wherever the program started.
  for (std::string* P : {&Pair.CertFile, &Pair.KeyFile})
    if (!P->empty() && P->front() != '/') *P = (fs::path(Folder()) / *P).lexically_normal().string();
  return Pair;
}

THttpsChosen THttpsSetup::ChoosePair(const std::string& ACertFile, const std::string& AKeyFile) {
  THttpsChosen Chosen;
  try {
    Chosen.Certificate = TTlsCertificate::Load(ACertFile, AKeyFile);
    TTlsContext Usable(*Chosen.Certificate);   // a key the library refuses to serve with is refused here too
  } catch (const ETlsCertificateError& E) {
    // Load may have succeeded and only the context failed, so the loaded certificate is dropped: a
    // refusal carries none.
    Chosen.Certificate.reset();
    Chosen.Error = E.Message;
    Chosen.Why = Diagnose({ACertFile, AKeyFile});
    // Diagnose loads the pair but builds no context, so it can answer None for a key that only the
    // context refused. None would make this result test as a success, hence the substitute cause.
    if (Chosen.Why.Problem == THttpsProblem::None) Chosen.Why = {THttpsProblem::Unreadable, AKeyFile, {}};
    return Chosen;
  }
  // Paths are made absolute against the current folder before storing, because ChosenPair would
  // later read a relative one against the settings folder and could reach another file.
  TTlsPair Pair;
  for (auto [From, To] : {std::pair{&ACertFile, &Pair.CertFile}, std::pair{&AKeyFile, &Pair.KeyFile}}) {
    std::error_code Ec;
    fs::path Full = fs::absolute(*From, Ec);
    *To = Ec ? *From : Full.lexically_normal().string();
    if (!Storable(*To)) {
      // A fresh result is returned so that the certificate already loaded into Chosen does not go
      // out with the refusal.
      THttpsChosen Refused;
      Refused.Error = FormatText(RSHttpsPathNotStorable, To->c_str());
      Refused.Why = {THttpsProblem::NotStorable, *To, {}};
      return Refused;
    }
  }

  // The stored text is read directly, not through ChosenPair, so that putting it back restores a
  // relative path as it was written.
  const std::string OldCert = Settings.ReadString(keys::OwnSection, keys::TlsCert, "");
  Settings.WriteString(keys::OwnSection, keys::TlsCert, Pair.CertFile);
  try {
    Settings.WriteString(keys::OwnSection, keys::TlsKey, Pair.KeyFile);
  } catch (...) {
    // Never leave a new certificate stored beside the old key.
    try {
      // A failure here is swallowed so that the caller gets the first exception, the one from
      // writing the key.
      Settings.WriteString(keys::OwnSection, keys::TlsCert, OldCert);
    } catch (...) {
    }
    throw;
  }
  Chosen.Fingerprint = Chosen.Certificate->Fingerprint();
  return Chosen;
}

void THttpsSetup::ClearPair() {
  Settings.WriteString(keys::OwnSection, keys::TlsKey, "");
  Settings.WriteString(keys::OwnSection, keys::TlsCert, "");
}

TTlsPair THttpsSetup::MadePair() const {
  const fs::path Dir(Folder());
  return {(Dir / MadeCertName).string(), (Dir / MadeKeyName).string()};
}

THttpsCertificate THttpsSetup::Prepare(const TTlsPair& AOneRun) const {
  // A pair comes whole from one source: a file given for one run is never completed with a stored
  // one.
  const TTlsPair Pair = AOneRun.Empty() ? ChosenPair() : AOneRun;
  if (Pair.Empty()) return MadeCertificate();
  if (Pair.CertFile.empty() || Pair.KeyFile.empty())
    return Failure(RSHttpsHalfPair.Text(), {THttpsProblem::NoCertificate, {}, {}});
  try {
    const TTlsCertificate Loaded = TTlsCertificate::Load(Pair.CertFile, Pair.KeyFile);
    // Every browser would refuse it; better said here than in each browser's own words.
    if (Loaded.NotAfter() <= TTlsCertificate::TClock::now())
      return Failure(FormatText(RSHttpsExpired, Pair.CertFile.c_str(), DayText(Loaded.NotAfter()).c_str()),
                     {THttpsProblem::Expired, Pair.CertFile, Loaded.NotAfter()});
    return Ready(Loaded, Pair, false);
  } catch (const Exception& E) {
    THttpsDiagnosis Why = Diagnose(Pair);
    // As in ChoosePair, Diagnose can find nothing wrong when only building the context in Ready
    // failed; a failure must still name a cause.
    if (Why.Problem == THttpsProblem::None) Why = {THttpsProblem::Unreadable, Pair.KeyFile, {}};
    return Failure(E.Message, std::move(Why));
  }
}

THttpsCertificate THttpsSetup::MadeCertificate() const {
  const TTlsPair Files = MadePair();
  const std::vector<std::string> Names = NamesSource();
  const auto Now = TTlsCertificate::TClock::now();
  try {
    // The inner try treats a stored pair that does not load as a reason to make a new one; the
    // outer one turns a failure to make it into a returned result.
    try {
      TTlsCertificate Stored = TTlsCertificate::Load(Files.CertFile, Files.KeyFile);
      // With 31 days left the pair is kept; at exactly 30 it is made again, since the time left
      // must exceed RenewDays. A name or address the machine has gained since also forces a new
      // one, and so does a start date still ahead, as after the clock was set back.
      const bool Current = Stored.Covers(Names) && Stored.NotBefore() <= Now &&
                           Stored.NotAfter() - Now > std::chrono::hours(24 * RenewDays);
      if (Current) {
        // Someone widened the key's mode since it was made: it is ours to keep private.
        struct stat St {};
        // 077 covers the permission bits of group and others: a mode of 0640 leaves 040 and is set
        // to 0600, while 0600 leaves 0 and is not touched.
        if (::stat(Files.KeyFile.c_str(), &St) == 0 && (St.st_mode & 077)) ::chmod(Files.KeyFile.c_str(), 0600);
        return Ready(Stored, Files, true);
      }
    } catch (const ETlsCertificateError&) {
      // Missing, damaged or mismatched: ours to make again.
    }
    TTlsCertificate Made = TTlsCertificate::MakeSelfSigned(Files.CertFile, Files.KeyFile, Names, MadeLifetimeDays);
    // Reached only after a new pair was made, so neither reuse nor a failed attempt raises the
    // count.
    ProgramFilesReplaced.fetch_add(1, std::memory_order_release);
    return Ready(Made, Files, true);
  } catch (const Exception& E) {
    return Failure(E.Message, {THttpsProblem::NotMade, Files.CertFile, {}});
  }
}
