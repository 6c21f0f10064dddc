// The HTTPS settings in our own section of the settings file, the refusal of pairs that
// cannot serve, and the certificate made for this machine: its names, lifetime, key mode,
// and when it is reused or made again.
#include "HttpsSetup.h"
#include "ServerAddresses.h"
#include "ProgramSettings.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::ReadFile;
using testsupport::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A duration and not a plain number, so that 364 * Day compares directly with the difference of
// two certificate times.
constexpr auto Day = 24h;

bool Contains(const std::vector<std::string>& AList, const std::string& AItem) {
  return std::find(AList.begin(), AList.end(), AItem) != AList.end();
}

unsigned FileMode(const fs::path& APath) {
  // Starts as zeros, so a failed stat records a failure and then yields mode 0 and not leftover
  // memory.
  struct stat St {};
  EXPECT_EQ(::stat(APath.c_str(), &St), 0) << APath;
  // Drops the file type and keeps the permission bits together with setuid, setgid and sticky, so
  // comparing with 0600 is exact.
  return St.st_mode & 07777;
}

/// A settings folder with two unrelated certificate pairs and some bad files beside it.
class HttpsSetupTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The folder must exist before the certificate files are written into it. No settings file is
    // made here: tests that need particular contents write their own.
    fs::create_directories(Dir.Path() / "certs");
    TTlsCertificate::MakeSelfSigned(Path("certs/a.pem"), Path("certs/a.key"), {"localhost", "127.0.0.1"});
    // The names differ from those of the first pair, so a test can tell from "otro.example" which
    // certificate was really used.
    TTlsCertificate::MakeSelfSigned(Path("certs/b.pem"), Path("certs/b.key"), {"otro.example", "::1"});
  }

  std::string Path(const std::string& ARelative) const { return (Dir.Path() / ARelative).string(); }
  std::string SettingsBytes() const { return ReadFile(Settings.FileName()); }

  /// AKey's private key again, encrypted with a phrase.
  std::string EncryptedCopy(const std::string& AKey, const std::string& ATo) const {
    FILE* In = std::fopen(AKey.c_str(), "r");
    // The keys copied here are stored without a phrase, so no callback is needed to read them.
    EVP_PKEY* Key = In ? PEM_read_PrivateKey(In, nullptr, nullptr, nullptr) : nullptr;
    if (In) std::fclose(In);
    FILE* Out = std::fopen(ATo.c_str(), "w");
    // With no callback, OpenSSL takes the last argument of PEM_write_PrivateKey as the phrase,
    // ending at its zero byte. That parameter is a pointer to non-const data, hence an array and
    // not a string literal.
    static char Phrase[] = "frase secreta";
    const bool Ok = Key && Out &&
                    PEM_write_PrivateKey(Out, Key, EVP_aes_256_cbc(), nullptr, 0, nullptr, Phrase) == 1;
    // Closing the file flushes it, so the encrypted key is complete on disk before the caller
    // hands its path to the code under test.
    if (Out) std::fclose(Out);
    EVP_PKEY_free(Key);
    EXPECT_TRUE(Ok);
    return ATo;
  }

  TempDir Dir;
  // The order of these members matters: Settings takes its path from Dir, and Setup is built from
  // Settings. Members are constructed in the order of declaration.
  TSettingsFile Settings{(Dir.Path() / "Tarvelo.ini").string()};
  THttpsSetup Setup{Settings};
};

} // namespace

TEST_F(HttpsSetupTest, AnOldFileReadsAsHttpsOffAndKeepsItsSectionByteForByte) {
  // A file with only the other section, using Windows line ends. The whole text is compared later,
  // so both the order of its keys and the line ends have to survive.
  const std::string Old = "[httpservercfg]\r\nrootpath=/srv/web\r\nlistardir=1\r\nnrousers=1\r\nuser1=ana\r\n";
  Dir.Write("Tarvelo.ini", Old);
  TProgramSettings Program(Dir.Str() + "/");
  EXPECT_FALSE(Program.Load().Https);
  EXPECT_TRUE(Setup.ChosenPair().Empty());

  TServerSettings On;
  On.Https = true;
  // The second argument names the one setting to write. On holds default values for all the
  // others, and they must not replace the root folder or the listing choice that the file already
  // has.
  Program.Save(On, TSetting::Https);
  ASSERT_TRUE(Setup.ChoosePair(Path("certs/a.pem"), Path("certs/a.key")));
  // The new section goes after the old text, with the same line ends, and holds the https key
  // first and then the two paths.
  EXPECT_EQ(SettingsBytes(), Old + "[tarvelo]\r\nhttps=1\r\ntlscert=" + Path("certs/a.pem") + "\r\ntlskey=" +
                                 Path("certs/a.key") + "\r\n");

  // Another reader of the same file sees both sections as written.
  TSettingsFile Again(Settings.FileName());
  // A separate reader built on the same path shows that the pair is in the file itself and not
  // merely remembered by the object that stored it.
  THttpsSetup Reread(Again);
  EXPECT_EQ(Reread.ChosenPair().CertFile, Path("certs/a.pem"));
  EXPECT_EQ(Reread.ChosenPair().KeyFile, Path("certs/a.key"));
  const TServerSettings Read = TProgramSettings(Dir.Str() + "/").Load();
  EXPECT_TRUE(Read.Https);
  EXPECT_EQ(Read.ChosenPair.CertFile, Path("certs/a.pem"));
  EXPECT_EQ(Read.RootFolder, "/srv/web");
  EXPECT_TRUE(Read.ListDirectories);

  Program.Save(TServerSettings{}, TSetting::Https);
  Setup.ClearPair();
  EXPECT_FALSE(Program.Load().Https);
  // Reread was created while the pair was still stored, so it must notice a change made to the
  // file through another object.
  EXPECT_TRUE(Reread.ChosenPair().Empty());
  // Only the old part is compared after clearing; what remains of the added section is left open.
  EXPECT_EQ(SettingsBytes().substr(0, Old.size()), Old);
}

TEST_F(HttpsSetupTest, ChoosingStoresAbsolutePathsAndReturnsThePair) {
  const fs::path Before = fs::current_path();
  // Relative names depend on the working folder, which belongs to the whole process. It is changed
  // for the one call and put back before the ASSERT, which could otherwise leave the test with the
  // wrong folder for those that follow.
  fs::current_path(Dir.Path() / "certs");
  THttpsChosen Chosen = Setup.ChoosePair("a.pem", "./a.key");
  fs::current_path(Before);
  ASSERT_TRUE(Chosen) << Chosen.Error;
  const std::string Expected = TTlsCertificate::Load(Path("certs/a.pem"), Path("certs/a.key")).Fingerprint();
  EXPECT_EQ(Chosen.Fingerprint, Expected);
  ASSERT_TRUE(Chosen.Certificate);
  EXPECT_EQ(Chosen.Certificate->Fingerprint(), Expected);
  // The stored path is absolute and has no "./" step, so it still leads to the file when the
  // program is started from another folder.
  EXPECT_EQ(Setup.ChosenPair().CertFile, Path("certs/a.pem"));
  EXPECT_EQ(Setup.ChosenPair().KeyFile, Path("certs/a.key"));
}

TEST_F(HttpsSetupTest, ARefusedPairLeavesTheStoredOneUntouched) {
  ASSERT_TRUE(Setup.ChoosePair(Path("certs/a.pem"), Path("certs/a.key")));
  // Snapshot of the accepted state, compared byte for byte after each refusal below.
  const std::string Stored = SettingsBytes();
  Dir.Write("certs/notes.txt", "not a certificate\n");
  const std::string Encrypted = EncryptedCopy(Path("certs/b.key"), Path("certs/b-encrypted.key"));
  // A file name the settings file could not hold as one line: stored, it would add keys.
  const std::string Injected = Path("certs/a\ntlskey=b.key");
  fs::copy_file(Path("certs/a.pem"), Injected);

  struct Row {
    const char* Why;
    std::string Cert, Key, Message;
  };
  // The texts are fragments to be found inside the message, not whole messages. Each row breaks
  // one thing and keeps the other file usable where it can, so that the message has to name the
  // right cause. The last row's certificate has valid contents and fails only for its name.
  const Row Rows[] = {
      {"key of another certificate", Path("certs/a.pem"), Path("certs/b.key"), "no forman un par"},
      {"missing certificate", Path("certs/none.pem"), Path("certs/a.key"), "No existe el archivo " + Path("certs/none.pem")},
      {"missing key", Path("certs/a.pem"), Path("certs/none.key"), "No existe el archivo " + Path("certs/none.key")},
      {"a folder", Path("certs"), Path("certs/a.key"), "es una carpeta"},
      {"text, not a certificate", Path("certs/notes.txt"), Path("certs/a.key"), "no contiene un certificado PEM"},
      {"a key given as the certificate", Path("certs/a.key"), Path("certs/a.key"), "no contiene un certificado PEM"},
      {"a certificate given as the key", Path("certs/b.pem"), Path("certs/b.pem"), "no contiene una clave privada"},
      {"encrypted key", Path("certs/b.pem"), Encrypted, "está cifrada"},
      {"unstorable file name", Injected, Path("certs/a.key"), "no se puede guardar"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Why);
    THttpsChosen Got = Setup.ChoosePair(R.Cert, R.Key);
    EXPECT_FALSE(Got) << "accepted";
    EXPECT_TRUE(Got.Fingerprint.empty());
    EXPECT_FALSE(Got.Certificate);
    EXPECT_NE(Got.Error.find(R.Message), std::string::npos) << Got.Error;
    // Checking the whole file, and not only the certificate path, also catches a pair of which
    // just one half was written.
    EXPECT_EQ(SettingsBytes(), Stored);
    EXPECT_EQ(Setup.ChosenPair().CertFile, Path("certs/a.pem"));
  }
}

TEST_F(HttpsSetupTest, TheMadeCertificateCoversThisMachineForAYear) {
  // No pair has been chosen, so Prepare makes one and places it beside the settings file.
  THttpsCertificate Made = Setup.Prepare();
  ASSERT_TRUE(Made) << Made.Error;
  EXPECT_TRUE(Made.Made);
  EXPECT_EQ(Made.Files.CertFile, Path("tarvelo-cert.pem"));
  EXPECT_EQ(Made.Files.KeyFile, Path("tarvelo-key.pem"));
  // The private key may be read and written by its owner alone.
  EXPECT_EQ(FileMode(Made.Files.KeyFile), 0600u);

  const TTlsCertificate OnDisk = TTlsCertificate::Load(Made.Files.CertFile, Made.Files.KeyFile);
  // The files are loaded again from disk, so the reported fingerprint, the context that will serve
  // and the stored pair are all shown to be the same certificate.
  EXPECT_EQ(Made.Fingerprint, OnDisk.Fingerprint());
  EXPECT_EQ(Made.Context->Certificate().Fingerprint(), Made.Fingerprint);
  // This is 95 characters: 32 groups of two with 31 separators between them.
  EXPECT_EQ(Made.Fingerprint.size(), 32u * 3 - 1);

  char Host[256] = {};
  // One byte less than the buffer is offered, because gethostname need not end a shortened name
  // with a zero; the last byte stays zero from the initialisation.
  ASSERT_EQ(::gethostname(Host, sizeof Host - 1), 0);
  std::vector<std::string> Wanted = {"localhost", "127.0.0.1", "::1", Host};
  // Every IPv4 address of an up interface, read here on our own.
  ifaddrs* List = nullptr;
  ASSERT_EQ(::getifaddrs(&List), 0);
  // An interface without an address has a null ifa_addr, so that is tested before the family is
  // read.
  for (ifaddrs* I = List; I; I = I->ifa_next)
    if (I->ifa_addr && I->ifa_addr->sa_family == AF_INET && (I->ifa_flags & IFF_UP)) {
      char Text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(I->ifa_addr)->sin_addr, Text, sizeof Text);
      Wanted.push_back(Text);
    }
  ::freeifaddrs(List);
  for (const std::string& Name : Wanted) {
    EXPECT_TRUE(Contains(Made.Names, Name)) << Name;
    EXPECT_TRUE(OnDisk.Covers({Name})) << Name;
  }
  EXPECT_TRUE(OnDisk.Covers(MachineNames()));
  // A certificate keeps DNS names and IP addresses in separate lists; together they must be as
  // many as the names reported.
  EXPECT_EQ(Made.Names.size(), OnDisk.DnsNames().size() + OnDisk.IPAddresses().size());

  const auto Now = TTlsCertificate::TClock::now();
  // The day of slack on each side absorbs the time between making and checking and any rounding of
  // the end date.
  EXPECT_GT(OnDisk.NotAfter() - Now, 364 * Day);
  EXPECT_LT(OnDisk.NotAfter() - Now, 366 * Day);
  EXPECT_LE(OnDisk.NotBefore(), Now);
}

TEST_F(HttpsSetupTest, TheMadeCertificateIsReusedWhileItStillFits) {
  THttpsCertificate First = Setup.Prepare();
  ASSERT_TRUE(First) << First.Error;
  // The bytes are read before the second call, since that call could rewrite the same files.
  const std::string CertBytes = ReadFile(First.Files.CertFile), KeyBytes = ReadFile(First.Files.KeyFile);
  THttpsCertificate Second = Setup.Prepare();
  ASSERT_TRUE(Second) << Second.Error;
  EXPECT_EQ(Second.Fingerprint, First.Fingerprint);
  EXPECT_EQ(ReadFile(First.Files.CertFile), CertBytes);
  EXPECT_EQ(ReadFile(First.Files.KeyFile), KeyBytes);

  // A key made readable by others is closed again, without a new certificate.
  ASSERT_EQ(::chmod(First.Files.KeyFile.c_str(), 0644), 0);
  THttpsCertificate Third = Setup.Prepare();
  EXPECT_EQ(Third.Fingerprint, First.Fingerprint);
  // Mode 0644 must be back at 0600 although the certificate was reused, so the mode has to be
  // repaired on the path that makes nothing new.
  EXPECT_EQ(FileMode(First.Files.KeyFile), 0600u);
}

TEST_F(HttpsSetupTest, ANewAddressMakesItAgainAGoneOneDoesNot) {
  std::vector<std::string> Names = {"localhost", "127.0.0.1", "::1"};
  // The lambda holds a reference to Names, so each later change of the vector is what the next
  // Prepare sees. It also makes the test independent of the real addresses of the machine.
  Setup.NamesSource = [&] { return Names; };
  const std::string First = Setup.Prepare().Fingerprint;
  ASSERT_FALSE(First.empty());

  Names.push_back("192.0.2.7");
  THttpsCertificate Widened = Setup.Prepare();
  ASSERT_TRUE(Widened) << Widened.Error;
  EXPECT_NE(Widened.Fingerprint, First);
  EXPECT_TRUE(Contains(Widened.Names, "192.0.2.7"));
  EXPECT_TRUE(TTlsCertificate::Load(Widened.Files.CertFile, Widened.Files.KeyFile).Covers(Names));

  Names = {"localhost", "127.0.0.1"};   // an interface went down: what is made still covers the rest
  // The certificate may cover more than is needed. Asking for an exact match would give users a
  // new fingerprint to accept whenever an interface goes down.
  EXPECT_EQ(Setup.Prepare().Fingerprint, Widened.Fingerprint);
}

TEST_F(HttpsSetupTest, ACertificateNearItsEndIsMadeAgain) {
  // Only the paths are needed here; the test itself puts certificates of a chosen age in that
  // place.
  const TTlsPair Files = Setup.MadePair();
  struct Row {
    int DaysLeft;
    bool Remade;
  };
  // Rows 29 and 40 put the limit for renewal somewhere between those two numbers of days, without
  // fixing it to the day.
  for (const Row R : {Row{3, true}, Row{29, true}, Row{40, false}}) {
    SCOPED_TRACE(R.DaysLeft);
    // Using the machine's own names leaves the remaining lifetime as the only reason to make it
    // again.
    const std::string Old =
        TTlsCertificate::MakeSelfSigned(Files.CertFile, Files.KeyFile, MachineNames(), R.DaysLeft).Fingerprint();
    THttpsCertificate Now = Setup.Prepare();
    ASSERT_TRUE(Now) << Now.Error;
    EXPECT_EQ(Now.Fingerprint != Old, R.Remade);
    const auto Left = TTlsCertificate::Load(Files.CertFile, Files.KeyFile).NotAfter() - TTlsCertificate::TClock::now();
    // A remade certificate must have more than 364 days left. A kept one has slightly less than
    // its original lifetime, so for 40 days the test asks for more than 39.
    EXPECT_GT(Left, (R.Remade ? 364 : R.DaysLeft - 1) * Day);
  }
}

TEST_F(HttpsSetupTest, DamagedMadeFilesAreMadeAgain) {
  const TTlsPair Files = Setup.MadePair();
  struct Row {
    const char* Why;
    std::function<void()> Damage;
  };
  // The order matters: the first row runs with no files at all, and each later one damages the
  // good pair that the Prepare of the row before has left.
  const Row Rows[] = {
      {"no files", [] {}},
      {"text in the certificate", [&] { Dir.Write("tarvelo-cert.pem", "roto\n"); }},
      {"key of another pair", [&] { fs::copy_file(Path("certs/b.key"), Files.KeyFile, fs::copy_options::overwrite_existing); }},
      {"key gone", [&] { fs::remove(Files.KeyFile); }},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Why);
    R.Damage();
    THttpsCertificate Made = Setup.Prepare();
    ASSERT_TRUE(Made) << Made.Error;
    EXPECT_EQ(TTlsCertificate::Load(Files.CertFile, Files.KeyFile).Fingerprint(), Made.Fingerprint);
    // The row with another pair's key overwrites the file with a copy, so the mode has to be right
    // after replacing an existing file as well as after creating one.
    EXPECT_EQ(FileMode(Files.KeyFile), 0600u);
  }
}

TEST_F(HttpsSetupTest, AChosenPairThatNoLongerLoadsFailsTheStart) {
  ASSERT_TRUE(Setup.ChoosePair(Path("certs/a.pem"), Path("certs/a.key")));
  THttpsCertificate Chosen = Setup.Prepare();
  ASSERT_TRUE(Chosen) << Chosen.Error;
  // Made tells the caller whether the certificate was produced by the program or, as here, chosen
  // by the user.
  EXPECT_FALSE(Chosen.Made);
  EXPECT_EQ(Chosen.Fingerprint, TTlsCertificate::Load(Path("certs/a.pem"), Path("certs/a.key")).Fingerprint());
  EXPECT_EQ(Chosen.Files.CertFile, Path("certs/a.pem"));

  fs::remove(Path("certs/a.pem"));
  // The pair worked a moment ago, yet the files are read anew at each start: an earlier success
  // gives nothing to fall back on.
  THttpsCertificate Gone = Setup.Prepare();
  EXPECT_FALSE(Gone);
  EXPECT_EQ(Gone.Context, nullptr);
  EXPECT_EQ(Gone.Error, "No existe el archivo " + Path("certs/a.pem") + ".");
  // The user asked for that pair: no certificate is made in its place.
  EXPECT_FALSE(fs::exists(Setup.MadePair().CertFile));
}

TEST_F(HttpsSetupTest, APairForOneRunIsUsedButNeverStored) {
  ASSERT_TRUE(Setup.ChoosePair(Path("certs/a.pem"), Path("certs/a.key")));
  const std::string Stored = SettingsBytes();

  // A pair passed as an argument takes precedence over the stored one, for this call only.
  THttpsCertificate OneRun = Setup.Prepare({Path("certs/b.pem"), Path("certs/b.key")});
  ASSERT_TRUE(OneRun) << OneRun.Error;
  EXPECT_EQ(OneRun.Fingerprint, TTlsCertificate::Load(Path("certs/b.pem"), Path("certs/b.key")).Fingerprint());
  // The names are those of the given certificate, not those of this machine.
  EXPECT_TRUE(Contains(OneRun.Names, "otro.example"));
  EXPECT_EQ(SettingsBytes(), Stored);

  THttpsCertificate Wrong = Setup.Prepare({Path("certs/a.pem"), Path("certs/b.key")});
  EXPECT_FALSE(Wrong);
  // The stored pair would work, but a bad pair for one run is an error and does not fall back to
  // it.
  EXPECT_EQ(Wrong.Error, "El certificado y la clave no forman un par.");
  const std::string Encrypted = EncryptedCopy(Path("certs/b.key"), Path("certs/b-encrypted.key"));
  THttpsCertificate Locked = Setup.Prepare({Path("certs/b.pem"), Encrypted});
  EXPECT_FALSE(Locked);
  EXPECT_NE(Locked.Error.find("está cifrada"), std::string::npos) << Locked.Error;
  EXPECT_EQ(SettingsBytes(), Stored);
}

TEST_F(HttpsSetupTest, HandEditedPathsAreReadFromTheSettingsFolder) {
  Dir.Write("Tarvelo.ini", "[tarvelo]\r\nhttps=1\r\ntlscert=certs/a.pem\r\ntlskey=certs/a.key\r\n");
  // Relative paths in the file are resolved against the folder of the settings file, not against
  // the working folder of the process.
  EXPECT_EQ(Setup.ChosenPair().CertFile, Path("certs/a.pem"));
  EXPECT_TRUE(Setup.Prepare());

  Dir.Write("Tarvelo.ini", "[tarvelo]\r\nhttps=1\r\ntlscert=certs/a.pem\r\n");
  // One path without the other is an error. Treating it as "nothing chosen" would quietly serve a
  // made certificate instead of the one the user meant.
  THttpsCertificate Half = Setup.Prepare();
  EXPECT_FALSE(Half);
  EXPECT_EQ(Half.Error, RSHttpsHalfPair.Text());
}

TEST(HttpsSetup, AFolderThatCannotHoldTheMadePairFailsWithItsReason) {
  TempDir Dir;
  // The folder "gone" is never created. The made pair goes beside the settings file, so writing it
  // must fail.
  TSettingsFile Settings((Dir.Path() / "gone" / "Tarvelo.ini").string());
  THttpsSetup Setup(Settings);
  THttpsCertificate Made = Setup.Prepare();
  EXPECT_FALSE(Made);
  EXPECT_NE(Made.Error.find("No se puede escribir el archivo " + (Dir.Path() / "gone").string()), std::string::npos)
      << Made.Error;
  EXPECT_NE(Made.Error.find("la carpeta no existe"), std::string::npos) << Made.Error;
}

TEST(HttpsSetup, MachineNamesStartWithTheHostAndEndWithLoopback) {
  const std::vector<std::string> Names = MachineNames();
  // An ASSERT, because front() and the index size() - 2 below need these elements to exist.
  ASSERT_GE(Names.size(), 3u);
  char Host[256] = {};
  ASSERT_EQ(::gethostname(Host, sizeof Host - 1), 0);
  EXPECT_EQ(Names.front(), Host);
  EXPECT_EQ(Names[Names.size() - 2], "127.0.0.1");
  EXPECT_EQ(Names.back(), "::1");
  EXPECT_TRUE(Contains(Names, "localhost"));
  // The system's own list through the same filter: every address shown is named.
  for (const std::string& A : AddressesToShow(InterfaceAddresses(), true)) EXPECT_TRUE(Contains(Names, A)) << A;
}

// One row per kind of address an interface can have: whether it is shown, and whether a made
// certificate names it. A URL shown that the certificate does not cover would be refused by
// every browser.
TEST(MachineAddresses, EachKindIsShownAndNamedAsItShouldBe) {
  struct TRow {
    const char* Kind;
    TInterfaceAddress Address;
    bool Shown;
  };
  // After the text, the flags stand for IPv6, loopback, link-local and temporary, in that order,
  // as the rows show. The last row repeats the first address, to check that it appears only once
  // in the lists.
  const TRow Rows[] = {
    {"IPv4", {"192.168.1.5", false, false, false, false}, true},
    {"second IPv4", {"10.0.0.7", false, false, false, false}, true},
    {"global IPv6", {"2001:db8::5", true, false, false, false}, true},
    {"link-local IPv6", {"fe80::1", true, false, true, false}, false},
    {"temporary IPv6", {"2001:db8::a1b2", true, false, false, true}, false},
    {"IPv4 loopback", {"127.0.0.1", false, true, false, false}, false},
    {"IPv6 loopback", {"::1", true, true, false, false}, false},
    {"duplicate IPv4", {"192.168.1.5", false, false, false, false}, true},
  };
  std::vector<TInterfaceAddress> List;
  for (const TRow& R : Rows) List.push_back(R.Address);
  const std::vector<std::string> Shown = AddressesToShow(List, true);
  const std::vector<std::string> Named = CertificateNames(List, "equipo.local");

  EXPECT_EQ(Shown, (std::vector<std::string>{"192.168.1.5", "10.0.0.7", "2001:db8::5"}));  // IPv4 first, each once
  // With false as second argument the IPv6 addresses are left out and the IPv4 order is unchanged.
  EXPECT_EQ(AddressesToShow(List, false), (std::vector<std::string>{"192.168.1.5", "10.0.0.7"}));
  // Loopback addresses are not shown, yet the certificate names them: they always close the list,
  // so the machine can also open its own page. The host name and localhost come first.
  EXPECT_EQ(Named, (std::vector<std::string>{"equipo.local", "localhost", "192.168.1.5", "10.0.0.7", "2001:db8::5",
                                             "127.0.0.1", "::1"}));
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Kind);
    EXPECT_EQ(Contains(Shown, R.Address.Text), R.Shown);
  }

  // Every URL shown is covered by a certificate made for these names.
  TempDir Dir;
  const auto Made = TTlsCertificate::MakeSelfSigned((Dir.Path() / "c.pem").string(), (Dir.Path() / "c.key").string(),
                                                    Named, 30);
  // The addresses come from the lambda, so the URLs are built from the same list as the
  // certificate and not from the real interfaces.
  const std::vector<std::string> Urls = NetworkAddressUrls(8080, true, [&] { return List; });
  ASSERT_EQ(Urls.size(), Shown.size());
  // An IPv6 address needs brackets in a URL, or its colons could not be told from the one before
  // the port.
  EXPECT_EQ(Urls[2], "http://[2001:db8::5]:8080/");
  for (const std::string& A : Shown) EXPECT_TRUE(Made.Covers({A})) << A;
  EXPECT_TRUE(Made.Covers({"127.0.0.1"}));
  EXPECT_FALSE(Made.Covers({"2001:db8::a1b2"}));  // the check itself can fail
}

TEST(MachineAddresses, TheNameTheLocalNetworkKnowsFollowsTheHostName) {
  const std::vector<std::string> Tail{"localhost", "127.0.0.1", "::1"};
  auto With = [&](std::vector<std::string> Head) {
    Head.insert(Head.end(), Tail.begin(), Tail.end());
    return Head;
  };
  // The local name is the first label of the host name with ".local" added: "mesa.oficina.example"
  // gives "mesa.local". A host that already has that form is not listed twice.
  EXPECT_EQ(CertificateNames({}, "mesa"), With({"mesa", "mesa.local"}));
  EXPECT_EQ(CertificateNames({}, "mesa.oficina.example"), With({"mesa.oficina.example", "mesa.local"}));
  EXPECT_EQ(CertificateNames({}, "mesa.local"), With({"mesa.local"}));
}

TEST(MachineAddresses, AHostNameACertificateCannotCarryIsLeftOut) {
  // The cases are a leading hyphen, a final dot, an empty label, digits only and an underscore.
  // Such a name is dropped together with its ".local" form, and the certificate is still made for
  // the remaining names.
  for (const char* Host : {"", "-equipo", "equipo.", "a..b", "1234", "equipo_1"})
    EXPECT_EQ(CertificateNames({}, Host), (std::vector<std::string>{"localhost", "127.0.0.1", "::1"})) << Host;
}

TEST_F(HttpsSetupTest, ARefusedStartSaysItsCauseAndTheFileConcerned) {
  ASSERT_TRUE(Setup.ChoosePair(Path("certs/a.pem"), Path("certs/a.key")));
  // A negative lifetime gives a certificate that ended three days ago; its files are otherwise a
  // proper pair, so only the date can be the cause.
  const auto Expired = TTlsCertificate::MakeSelfSigned(Path("certs/old.pem"), Path("certs/old.key"), {"localhost"}, -3);
  // A folder exists but cannot be read as a file, which is why its row expects Unreadable and not
  // NoCertificate.
  fs::create_directory(Path("certs/folder.key"));
  Dir.Write("certs/notes.txt", "not a certificate\n");
  struct Row {
    const char* Why;
    TTlsPair Pair;
    THttpsProblem Problem;
    std::string File;
  };
  // File stays empty when no single file is at fault, as with two files that do not match or with
  // only one of them named.
  const Row Rows[] = {
      {"usable", {Path("certs/a.pem"), Path("certs/a.key")}, THttpsProblem::None, ""},
      {"key missing", {Path("certs/a.pem"), Path("certs/none.key")}, THttpsProblem::NoCertificate, Path("certs/none.key")},
      {"one file named", {Path("certs/a.pem"), ""}, THttpsProblem::NoCertificate, ""},
      {"text for a certificate", {Path("certs/notes.txt"), Path("certs/a.key")}, THttpsProblem::NoCertificate,
       Path("certs/notes.txt")},
      {"a folder for a key", {Path("certs/a.pem"), Path("certs/folder.key")}, THttpsProblem::Unreadable,
       Path("certs/folder.key")},
      {"not a pair", {Path("certs/a.pem"), Path("certs/b.key")}, THttpsProblem::NotAPair, ""},
      {"expired", {Path("certs/old.pem"), Path("certs/old.key")}, THttpsProblem::Expired, Path("certs/old.pem")},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Why);
    // Diagnose gets the pair directly and needs no Setup object. The start below must reach the
    // same cause and the same file, so that the two cannot tell the user different things.
    const THttpsDiagnosis Told = THttpsSetup::Diagnose(R.Pair);
    EXPECT_EQ(Told.Problem, R.Problem);
    EXPECT_EQ(Told.File, R.File);
    // A start with the pair fails for the same cause, and says it once in a line too.
    const THttpsCertificate Started = Setup.Prepare(R.Pair);
    EXPECT_EQ(bool(Started), R.Problem == THttpsProblem::None) << Started.Error;
    EXPECT_EQ(Started.Why.Problem, R.Problem);
    EXPECT_EQ(Started.Why.File, R.File);
    EXPECT_EQ(Started.Error.empty(), R.Problem == THttpsProblem::None) << Started.Error;
  }
  const THttpsCertificate Old = Setup.Prepare({Path("certs/old.pem"), Path("certs/old.key")});
  // The end date travels with the cause, and it must be the very date in the certificate.
  EXPECT_TRUE(Old.Why.Until == Expired.NotAfter());
  EXPECT_NE(Old.Error.find("venció el 20"), std::string::npos) << Old.Error;
}

TEST_F(HttpsSetupTest, ARefusedChoiceSaysItsCause) {
  THttpsChosen Mismatched = Setup.ChoosePair(Path("certs/a.pem"), Path("certs/b.key"));
  EXPECT_FALSE(Mismatched);
  EXPECT_EQ(Mismatched.Why.Problem, THttpsProblem::NotAPair);
  // Builds a path that is too long to store but can still be created: each round adds a name of
  // 200 characters, below the usual limit of 255 for one name, and the loop stops just past 2100,
  // below the 4096 that Linux allows for a path. The key there is valid, so its long name is the
  // only reason to refuse it.
  fs::path Deep = Dir.Path();
  while (Deep.string().size() < 2100) Deep /= std::string(200, 'd');
  fs::create_directories(Deep);
  fs::copy_file(Path("certs/a.key"), Deep / "a.key");
  THttpsChosen TooLong = Setup.ChoosePair(Path("certs/a.pem"), (Deep / "a.key").string());
  EXPECT_FALSE(TooLong);
  EXPECT_EQ(TooLong.Why.Problem, THttpsProblem::NotStorable);
  EXPECT_EQ(TooLong.Why.File, (Deep / "a.key").string());
  EXPECT_NE(TooLong.Error.find(TooLong.Why.File), std::string::npos) << TooLong.Error;
  // Nothing had been chosen before, so both refusals must leave the settings without a pair.
  EXPECT_TRUE(Setup.ChosenPair().Empty());
}

TEST(FileManagerUrl, IsTheSameAddressUnderTheFileManagersScheme) {
  // Only the scheme changes: http becomes dav and https becomes davs, while host, brackets, port
  // and path stay as they are. The "httpx" row shows that the scheme is compared as a whole and
  // not by its first letters, and an unknown scheme is returned unchanged.
  const std::pair<std::string, std::string> Cases[] = {
      {"http://192.168.1.20:8080/", "dav://192.168.1.20:8080/"},
      {"https://[fd00::5]:8443/", "davs://[fd00::5]:8443/"},
      {"http://127.0.0.1:80/", "dav://127.0.0.1:80/"},
      {"ftp://x/", "ftp://x/"},
      {"httpx://x/", "httpx://x/"},
  };
  for (const auto& [Web, Dav] : Cases) EXPECT_EQ(FileManagerUrl(Web), Dav) << Web;
}
