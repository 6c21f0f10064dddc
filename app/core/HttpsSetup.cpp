#include "HttpsSetup.h"

#include "SettingsKeys.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <set>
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
  if (std::any_of(APath.begin(), APath.end(), [](char C) { return static_cast<unsigned char>(C) < 32 || C == 127; }))
    return false;
  if (APath.back() == ' ') return false;
  const char Last = APath.back();
  return !((Last == '"' || Last == '\'') && APath.front() == Last);
}

/// A host name as a certificate takes it: letters, digits, '-' and '.', not all digits.
bool UsableHostName(const std::string& AName) {
  if (AName.empty() || AName.size() > 253 || AName.front() == '.' || AName.front() == '-' || AName.back() == '.')
    return false;
  if (AName.find("..") != std::string::npos) return false;
  bool Letter = false;
  for (char C : AName) {
    const bool Alpha = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C == '-';
    if (!Alpha && !(C >= '0' && C <= '9') && C != '.') return false;
    Letter = Letter || Alpha;
  }
  return Letter;
}

/// The kernel's temporary (privacy) IPv6 addresses, as 16 bytes each.
std::set<std::string> TemporaryIPv6() {
  constexpr unsigned TemporaryFlag = 0x01;   // IFA_F_TEMPORARY
  std::set<std::string> Out;
  std::ifstream In("/proc/net/if_inet6");
  std::string Hex, Index, Prefix, Scope, Flags, Name;
  while (In >> Hex >> Index >> Prefix >> Scope >> Flags >> Name) {
    if (Hex.size() != 32 || !(std::strtoul(Flags.c_str(), nullptr, 16) & TemporaryFlag)) continue;
    std::string Bytes;
    for (size_t I = 0; I < 32; I += 2)
      Bytes += static_cast<char>(std::strtoul(Hex.substr(I, 2).c_str(), nullptr, 16));
    Out.insert(Bytes);
  }
  return Out;
}

void AddOnce(std::vector<std::string>& ANames, std::string AName) {
  if (std::find(ANames.begin(), ANames.end(), AName) == ANames.end()) ANames.push_back(std::move(AName));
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
  std::vector<std::string> Names;
  char Host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(Host, sizeof Host - 1) == 0 && UsableHostName(Host)) Names.push_back(Host);
  AddOnce(Names, "localhost");

  ifaddrs* List = nullptr;
  if (::getifaddrs(&List) == 0) {
    const std::set<std::string> Temporary = TemporaryIPv6();
    std::vector<std::string> V6;
    for (ifaddrs* I = List; I; I = I->ifa_next) {
      if (!I->ifa_addr || !(I->ifa_flags & IFF_UP) || (I->ifa_flags & IFF_LOOPBACK)) continue;
      char Text[INET6_ADDRSTRLEN] = {};
      if (I->ifa_addr->sa_family == AF_INET) {
        const auto* A = reinterpret_cast<const sockaddr_in*>(I->ifa_addr);
        if (::inet_ntop(AF_INET, &A->sin_addr, Text, sizeof Text)) AddOnce(Names, Text);
      } else if (I->ifa_addr->sa_family == AF_INET6) {
        const auto* A = reinterpret_cast<const sockaddr_in6*>(I->ifa_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&A->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&A->sin6_addr)) continue;
        if (Temporary.count(std::string(reinterpret_cast<const char*>(&A->sin6_addr), 16))) continue;
        if (::inet_ntop(AF_INET6, &A->sin6_addr, Text, sizeof Text)) V6.push_back(Text);
      }
    }
    ::freeifaddrs(List);
    for (std::string& A : V6) AddOnce(Names, std::move(A));
  }
  AddOnce(Names, "127.0.0.1");
  AddOnce(Names, "::1");
  return Names;
}

THttpsSetup::THttpsSetup(TSettingsFile& ASettings) : Settings(ASettings) {}

THttpsDiagnosis THttpsSetup::Diagnose(const TTlsPair& APair) {
  using P = THttpsProblem;
  if (APair.CertFile.empty() || APair.KeyFile.empty()) return {P::NoCertificate, {}, {}};
  for (const std::string* File : {&APair.CertFile, &APair.KeyFile}) {
    struct stat St {};
    if (::stat(File->c_str(), &St) != 0)
      return {errno == ENOENT || errno == ENOTDIR ? P::NoCertificate : P::Unreadable, *File, {}};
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
    if (E.Message == Format(RSTlsNoCertificate.Text().c_str(), APair.CertFile.c_str()))
      return {P::NoCertificate, APair.CertFile, {}};
    if (E.Message == Format(RSTlsNoKey.Text().c_str(), APair.KeyFile.c_str()))
      return {P::NoCertificate, APair.KeyFile, {}};
    return {P::Unreadable, E.Message.find(APair.KeyFile) != std::string::npos ? APair.KeyFile : APair.CertFile, {}};
  }
}

std::string THttpsSetup::Folder() const { return fs::path(Settings.FileName()).parent_path().string(); }

bool THttpsSetup::Https() const { return Settings.ReadBool(keys::OwnSection, keys::Https, keys::HttpsDefault); }

void THttpsSetup::SetHttps(bool Value) { Settings.WriteBool(keys::OwnSection, keys::Https, Value); }

TTlsPair THttpsSetup::ChosenPair() const {
  TTlsPair Pair{Settings.ReadString(keys::OwnSection, keys::TlsCert, ""),
                Settings.ReadString(keys::OwnSection, keys::TlsKey, "")};
  // A hand-edited relative path means the settings folder, not wherever the program started.
  for (std::string* P : {&Pair.CertFile, &Pair.KeyFile})
    if (!P->empty() && P->front() != '/') *P = (fs::path(Folder()) / *P).lexically_normal().string();
  return Pair;
}

TTlsCertificate THttpsSetup::ChoosePair(const std::string& ACertFile, const std::string& AKeyFile) {
  TTlsCertificate Certificate = [&] {
    try {
      TTlsCertificate Loaded = TTlsCertificate::Load(ACertFile, AKeyFile);
      TTlsContext Usable(Loaded);   // a key the library refuses to serve with is refused here too
      return Loaded;
    } catch (const ETlsCertificateError& E) {
      THttpsDiagnosis Why = Diagnose({ACertFile, AKeyFile});
      if (Why.Problem == THttpsProblem::None) Why = {THttpsProblem::Unreadable, AKeyFile, {}};
      throw EHttpsChoiceRefused(E.Message, std::move(Why));
    }
  }();
  TTlsPair Pair;
  for (auto [From, To] : {std::pair{&ACertFile, &Pair.CertFile}, std::pair{&AKeyFile, &Pair.KeyFile}}) {
    std::error_code Ec;
    fs::path Full = fs::absolute(*From, Ec);
    *To = Ec ? *From : Full.lexically_normal().string();
    if (!Storable(*To))
      throw EHttpsChoiceRefused(Format(RSHttpsPathNotStorable.Text().c_str(), To->c_str()),
                                {THttpsProblem::NotStorable, *To, {}});
  }

  const std::string OldCert = Settings.ReadString(keys::OwnSection, keys::TlsCert, "");
  Settings.WriteString(keys::OwnSection, keys::TlsCert, Pair.CertFile);
  try {
    Settings.WriteString(keys::OwnSection, keys::TlsKey, Pair.KeyFile);
  } catch (...) {
    // Never leave a new certificate stored beside the old key.
    try {
      Settings.WriteString(keys::OwnSection, keys::TlsCert, OldCert);
    } catch (...) {
    }
    throw;
  }
  return Certificate;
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
  const TTlsPair Pair = AOneRun.Empty() ? ChosenPair() : AOneRun;
  if (Pair.Empty()) return MadeCertificate();
  if (Pair.CertFile.empty() || Pair.KeyFile.empty())
    return Failure(RSHttpsHalfPair.Text(), {THttpsProblem::NoCertificate, {}, {}});
  try {
    const TTlsCertificate Loaded = TTlsCertificate::Load(Pair.CertFile, Pair.KeyFile);
    // Every browser would refuse it; better said here than in each browser's own words.
    if (Loaded.NotAfter() <= TTlsCertificate::TClock::now())
      return Failure(Format(RSHttpsExpired.Text().c_str(), Pair.CertFile.c_str(), DayText(Loaded.NotAfter()).c_str()),
                     {THttpsProblem::Expired, Pair.CertFile, Loaded.NotAfter()});
    return Ready(Loaded, Pair, false);
  } catch (const Exception& E) {
    THttpsDiagnosis Why = Diagnose(Pair);
    if (Why.Problem == THttpsProblem::None) Why = {THttpsProblem::Unreadable, Pair.KeyFile, {}};
    return Failure(E.Message, std::move(Why));
  }
}

THttpsCertificate THttpsSetup::MadeCertificate() const {
  const TTlsPair Files = MadePair();
  const std::vector<std::string> Names = NamesSource();
  const auto Now = TTlsCertificate::TClock::now();
  try {
    try {
      TTlsCertificate Stored = TTlsCertificate::Load(Files.CertFile, Files.KeyFile);
      const bool Current = Stored.Covers(Names) && Stored.NotBefore() <= Now &&
                           Stored.NotAfter() - Now > std::chrono::hours(24 * RenewDays);
      if (Current) {
        // Someone widened the key's mode since it was made: it is ours to keep private.
        struct stat St {};
        if (::stat(Files.KeyFile.c_str(), &St) == 0 && (St.st_mode & 077)) ::chmod(Files.KeyFile.c_str(), 0600);
        return Ready(Stored, Files, true);
      }
    } catch (const ETlsCertificateError&) {
      // Missing, damaged or mismatched: ours to make again.
    }
    return Ready(TTlsCertificate::MakeSelfSigned(Files.CertFile, Files.KeyFile, Names, MadeLifetimeDays), Files, true);
  } catch (const Exception& E) {
    return Failure(E.Message, {THttpsProblem::NotMade, Files.CertFile, {}});
  }
}
