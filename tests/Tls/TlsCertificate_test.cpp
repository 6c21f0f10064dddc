// Certificates: the made one carries the names asked for, lasts about a year, keeps its key
// to its owner and is written so that a failure leaves the earlier pair as it was; a chosen
// pair is read or refused with a message the user understands.
#include "TlsCertificate.h"
#include "TlsContext.h"

#include "TestSupport.h"
#include "TlsTestSupport.h"

#include <filesystem>
#include <fstream>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <regex>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;
using tlstest::MakePair;
using tlstest::RunCommand;
using testsupport::ReadFile;

namespace {

void WriteFile(const std::string& APath, const std::string& AContent) {
  std::ofstream(APath, std::ios::binary | std::ios::trunc) << AContent;
}

int ModeOf(const std::string& APath) {
  struct stat St {};
  return ::stat(APath.c_str(), &St) == 0 ? int(St.st_mode & 07777) : -1;
}

/// The message Load throws for the pair, or "" when it loads.
std::string LoadError(const std::string& ACert, const std::string& AKey) {
  try {
    (void)TTlsCertificate::Load(ACert, AKey);
    return "";
  } catch (const ETlsCertificateError& E) {
    return E.Message;
  }
}

std::string MakeError(const std::string& ACert, const std::string& AKey, const std::vector<std::string>& ANames) {
  try {
    (void)TTlsCertificate::MakeSelfSigned(ACert, AKey, ANames);
    return "";
  } catch (const ETlsCertificateError& E) {
    return E.Message;
  }
}

/// The key of AKeyFile written again, encrypted with a phrase (PKCS#8 or the older form).
void WriteEncryptedKey(const std::string& AKeyFile, const std::string& AInto, bool ATraditional) {
  std::unique_ptr<BIO, decltype(&BIO_free)> In(BIO_new_file(AKeyFile.c_str(), "r"), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> Key(PEM_read_bio_PrivateKey(In.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  ASSERT_TRUE(Key);
  std::unique_ptr<BIO, decltype(&BIO_free)> Out(BIO_new_file(AInto.c_str(), "w"), BIO_free);
  static unsigned char Phrase[] = "frase secreta";
  const int Written = ATraditional ? PEM_write_bio_PrivateKey_traditional(Out.get(), Key.get(), EVP_aes_128_cbc(),
                                                                          Phrase, int(sizeof Phrase - 1), nullptr, nullptr)
                                   : PEM_write_bio_PrivateKey(Out.get(), Key.get(), EVP_aes_256_cbc(), Phrase,
                                                              int(sizeof Phrase - 1), nullptr, nullptr);
  ASSERT_EQ(Written, 1);
}

std::vector<std::string> TemporaryLeftovers(const TempDir& ADir) {
  std::vector<std::string> Out;
  for (const auto& E : std::filesystem::directory_iterator(ADir.Path()))
    if (E.path().filename().string().find(".tmp-") != std::string::npos) Out.push_back(E.path().string());
  return Out;
}

} // namespace

// ---------------------------------------------------------------------------
// The made certificate

TEST(MadeCertificate, CarriesEveryNameAndAddressGiven) {
  TempDir D;
  auto P = MakePair(D, "red", {"mi-equipo", "localhost", "127.0.0.1", "192.168.1.20", "[fe80::1%eth0]", "::1", "LOCALHOST"});
  EXPECT_THAT(P.Made.DnsNames(), ElementsAre("mi-equipo", "localhost")) << "a name given twice is kept once";
  EXPECT_THAT(P.Made.IPAddresses(), ElementsAre("127.0.0.1", "192.168.1.20", "fe80::1", "::1"));

  // What the files hold, as an independent reader sees them.
  auto Text = RunCommand("openssl x509 -noout -text -in " + P.CertFile);
  ASSERT_EQ(Text.Status, 0) << Text.Output;
  EXPECT_THAT(Text.Output, HasSubstr("DNS:mi-equipo, DNS:localhost, IP Address:127.0.0.1, IP Address:192.168.1.20, "
                                     "IP Address:FE80:0:0:0:0:0:0:1, IP Address:0:0:0:0:0:0:0:1"));
  EXPECT_THAT(Text.Output, HasSubstr("ecdsa-with-SHA256"));
  EXPECT_THAT(Text.Output, HasSubstr("NIST CURVE: P-256"));
  EXPECT_THAT(Text.Output, HasSubstr("CA:FALSE"));
  EXPECT_THAT(Text.Output, HasSubstr("TLS Web Server Authentication"));
  EXPECT_THAT(Text.Output, HasSubstr("Subject: O = Tarvelo, CN = mi-equipo"));

  // Read back from the files, it is the same certificate.
  auto Loaded = TTlsCertificate::Load(P.CertFile, P.KeyFile);
  EXPECT_EQ(Loaded.Fingerprint(), P.Made.Fingerprint());
  EXPECT_EQ(Loaded.DnsNames(), P.Made.DnsNames());
  EXPECT_EQ(Loaded.IPAddresses(), P.Made.IPAddresses());
}

TEST(MadeCertificate, LastsAboutOneYearFromNow) {
  TempDir D;
  auto P = MakePair(D);
  const auto Now = std::chrono::system_clock::now();
  EXPECT_LE(P.Made.NotBefore(), Now);
  EXPECT_GE(P.Made.NotBefore(), Now - 2h) << "valid from about now, not from long ago";
  EXPECT_GE(P.Made.NotAfter(), Now + 24h * 364);
  EXPECT_LE(P.Made.NotAfter(), Now + 24h * 366);
  auto Dates = RunCommand("openssl x509 -noout -checkend 31449600 -in " + P.CertFile);   // 364 days
  EXPECT_EQ(Dates.Status, 0) << Dates.Output;
  Dates = RunCommand("openssl x509 -noout -checkend 31708800 -in " + P.CertFile);   // 367 days
  EXPECT_NE(Dates.Status, 0) << Dates.Output;
}

TEST(MadeCertificate, KeyIsReadableByItsOwnerOnlyEvenOverAnOpenFile) {
  TempDir D;
  const std::string Key = D.Str() + "/server.key";
  WriteFile(Key, "una clave anterior");
  ASSERT_EQ(::chmod(Key.c_str(), 0644), 0);
  auto P = MakePair(D);
  EXPECT_EQ(ModeOf(P.KeyFile), 0600);
  EXPECT_EQ(ModeOf(P.CertFile), 0644);
  EXPECT_THAT(ReadFile(P.KeyFile), HasSubstr("-----BEGIN PRIVATE KEY-----"));
  EXPECT_THAT(ReadFile(P.KeyFile), testing::Not(HasSubstr("ENCRYPTED")));
}

TEST(MadeCertificate, FingerprintAndKeyHashAreThoseOpensslComputes) {
  TempDir D;
  auto P = MakePair(D);
  const std::string Print = P.Made.Fingerprint();
  EXPECT_TRUE(std::regex_match(Print, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << Print;
  auto Theirs = RunCommand("openssl x509 -noout -fingerprint -sha256 -in " + P.CertFile);
  ASSERT_EQ(Theirs.Status, 0) << Theirs.Output;
  EXPECT_EQ(Theirs.Output, "sha256 Fingerprint=" + Print + "\n");

  auto Hash = RunCommand("openssl x509 -in " + P.CertFile +
                         " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64");
  ASSERT_EQ(Hash.Status, 0) << Hash.Output;
  EXPECT_EQ(Hash.Output, P.Made.PublicKeyHash() + "\n");
}

TEST(MadeCertificate, EachOneIsNewAndReplacesTheEarlierPair) {
  TempDir D;
  auto First = MakePair(D);
  auto Second = MakePair(D);
  EXPECT_NE(First.Made.Fingerprint(), Second.Made.Fingerprint());
  EXPECT_NE(First.Made.PublicKeyHash(), Second.Made.PublicKeyHash()) << "a fresh key each time";
  EXPECT_EQ(TTlsCertificate::Load(Second.CertFile, Second.KeyFile).Fingerprint(), Second.Made.Fingerprint());
  EXPECT_THAT(TemporaryLeftovers(D), testing::IsEmpty());
}

TEST(MadeCertificate, CoversNamesInAnyWrittenForm) {
  TempDir D;
  auto P = MakePair(D, "c", {"equipo.local", "localhost", "127.0.0.1", "192.168.1.20", "::1", "fe80::1"});
  struct TCase {
    std::vector<std::string> Names;
    bool Covered;
  };
  const TCase Cases[] = {
      {{"localhost"}, true},
      {{"EQUIPO.local"}, true},
      {{"127.0.0.1", "192.168.1.20"}, true},
      {{"0:0:0:0:0:0:0:1"}, true},
      {{"[::1]"}, true},
      {{"FE80::1%wlan0"}, true},
      {{}, true},
      {{"192.168.1.21"}, false},
      {{"localhost", "10.0.0.1"}, false},
      {{"equipo"}, false},
      {{"::2"}, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::PrintToString(C.Names));
    EXPECT_EQ(P.Made.Covers(C.Names), C.Covered);
  }
}

TEST(MadeCertificate, BadNamesAreRefusedAndNothingIsWritten) {
  TempDir D;
  const std::string Cert = D.Str() + "/c.crt", Key = D.Str() + "/c.key";
  const std::pair<std::vector<std::string>, std::string> Cases[] = {
      {{"localhost", "a b"}, "El nombre \"a b\" no sirve para un certificado."},
      {{"x,IP:10.0.0.1"}, "El nombre \"x,IP:10.0.0.1\" no sirve para un certificado."},
      {{"linea\nnueva"}, "El nombre \"linea\nnueva\" no sirve para un certificado."},
      {{""}, "El nombre \"\" no sirve para un certificado."},
      {{"-guion"}, "El nombre \"-guion\" no sirve para un certificado."},
      {{"a..b"}, "El nombre \"a..b\" no sirve para un certificado."},
      {{"300.1.1.1"}, "El nombre \"300.1.1.1\" no sirve para un certificado."},
      {{std::string(254, 'a')}, "El nombre \"" + std::string(254, 'a') + "\" no sirve para un certificado."},
      {{}, "Un certificado necesita al menos un nombre o una dirección."},
  };
  for (const auto& [Names, Message] : Cases) {
    SCOPED_TRACE(testing::PrintToString(Names));
    EXPECT_EQ(MakeError(Cert, Key, Names), Message);
    EXPECT_FALSE(std::filesystem::exists(Cert));
    EXPECT_FALSE(std::filesystem::exists(Key));
  }
  EXPECT_THAT(TemporaryLeftovers(D), testing::IsEmpty());
}

TEST(MadeCertificate, AFailedWriteLeavesTheEarlierPairIntact) {
  TempDir D;
  auto Old = MakePair(D);
  const std::string OldKey = ReadFile(Old.KeyFile), OldCert = ReadFile(Old.CertFile);
  // The certificate cannot be written (its folder does not exist); the key could.
  const std::string Nowhere = D.Str() + "/falta/server.crt";
  EXPECT_EQ(MakeError(Nowhere, Old.KeyFile, {"localhost"}),
            "No se puede escribir el archivo " + Nowhere + ": la carpeta no existe.");
  EXPECT_EQ(ReadFile(Old.KeyFile), OldKey);
  EXPECT_EQ(ReadFile(Old.CertFile), OldCert);
  EXPECT_EQ(TTlsCertificate::Load(Old.CertFile, Old.KeyFile).Fingerprint(), Old.Made.Fingerprint());
  EXPECT_THAT(TemporaryLeftovers(D), testing::IsEmpty());
  // The same with the key as the one that cannot be written.
  const std::string NoKey = D.Str() + "/falta/server.key";
  EXPECT_EQ(MakeError(Old.CertFile, NoKey, {"localhost"}),
            "No se puede escribir el archivo " + NoKey + ": la carpeta no existe.");
  EXPECT_EQ(ReadFile(Old.CertFile), OldCert);
  EXPECT_THAT(TemporaryLeftovers(D), testing::IsEmpty());
}

TEST(CertificateNames, TheContextKnowsTheDnsNamesAndTheCommonName) {
  TempDir D;
  // The made one: its common name is its first name, taken once.
  auto Made = MakePair(D, "made", {"mi-equipo", "127.0.0.1", "nas.casa.example"});
  EXPECT_EQ(Made.Made.CommonName(), "mi-equipo");
  EXPECT_THAT(TTlsContext(Made.Made).HostNames(), ElementsAre("mi-equipo", "nas.casa.example"));

  // One made by another tool, whose common name is none of its alternative names.
  const std::string Cert = D.Str() + "/other.crt", Key = D.Str() + "/other.key";
  auto Made2 = RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -days 2 -subj "
                          "/CN=Servidor.Example -addext subjectAltName=DNS:fotos.example,DNS:*.lan.example,IP:10.0.0.1 "
                          "-keyout " + Key + " -out " + Cert);
  ASSERT_EQ(Made2.Status, 0) << Made2.Output;
  auto Other = TTlsCertificate::Load(Cert, Key);
  EXPECT_EQ(Other.CommonName(), "Servidor.Example");
  EXPECT_THAT(TTlsContext(Other).HostNames(), ElementsAre("fotos.example", "*.lan.example", "Servidor.Example"));

  // Without a common name: the alternative names alone.
  auto Made3 = RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -days 2 -subj "
                          "/O=Nadie -addext subjectAltName=DNS:solo.example -keyout " + Key + " -out " + Cert);
  ASSERT_EQ(Made3.Status, 0) << Made3.Output;
  auto Bare = TTlsCertificate::Load(Cert, Key);
  EXPECT_EQ(Bare.CommonName(), "");
  EXPECT_THAT(TTlsContext(Bare).HostNames(), ElementsAre("solo.example"));
}

// ---------------------------------------------------------------------------
// A chosen pair

class ChosenPair : public ::testing::Test {
protected:
  std::string In(const std::string& AName) const { return D.Str() + "/" + AName; }

  TempDir D;
  const tlstest::TPair A = MakePair(D, "a");
  const tlstest::TPair B = MakePair(D, "b");
};

TEST_F(ChosenPair, GoodPairsLoad) {
  // Certificate and key in one file, in either order.
  WriteFile(In("both.pem"), ReadFile(A.KeyFile) + ReadFile(A.CertFile));
  auto Both = TTlsCertificate::Load(In("both.pem"), In("both.pem"));
  EXPECT_EQ(Both.Fingerprint(), A.Made.Fingerprint());
  // A certificate followed by its chain: the first is the server's.
  WriteFile(In("chain.pem"), ReadFile(A.CertFile) + ReadFile(B.CertFile));
  auto Chained = TTlsCertificate::Load(In("chain.pem"), A.KeyFile);
  EXPECT_EQ(Chained.Fingerprint(), A.Made.Fingerprint());
  ASSERT_EQ(Chained.Chain().size(), 1u);
  // An RSA pair made by another tool.
  auto Rsa = RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=rsa -days 30 -keyout " + In("rsa.key") +
                        " -out " + In("rsa.crt"));
  ASSERT_EQ(Rsa.Status, 0) << Rsa.Output;
  auto RsaPair = TTlsCertificate::Load(In("rsa.crt"), In("rsa.key"));
  EXPECT_NO_THROW(TTlsContext{RsaPair});
}

TEST_F(ChosenPair, BadFilesAreRefusedWithAClearMessage) {
  WriteFile(In("hola.txt"), "hola\n");
  WriteFile(In("empty.pem"), "");
  WriteFile(In("big.pem"), std::string(2 * 1024 * 1024, 'x'));
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> Out(BIO_new_file(In("a.der").c_str(), "w"), BIO_free);
    ASSERT_EQ(i2d_X509_bio(Out.get(), A.Made.Certificate()), 1);
  }
  WriteEncryptedKey(A.KeyFile, In("pkcs8.key"), false);
  WriteEncryptedKey(A.KeyFile, In("old.key"), true);
  ASSERT_THAT(ReadFile(In("old.key")), HasSubstr("Proc-Type: 4,ENCRYPTED"));

  struct TCase {
    std::string Cert, Key, Message;
  };
  const TCase Cases[] = {
      {In("nada.crt"), A.KeyFile, "No existe el archivo " + In("nada.crt") + "."},
      {A.CertFile, In("nada.key"), "No existe el archivo " + In("nada.key") + "."},
      {In("hola.txt/x"), A.KeyFile, "No existe el archivo " + In("hola.txt/x") + "."},
      {D.Str(), A.KeyFile, "No se puede leer el archivo " + D.Str() + ": es una carpeta."},
      {In("hola.txt"), A.KeyFile, "El archivo " + In("hola.txt") + " no contiene un certificado PEM."},
      {In("empty.pem"), A.KeyFile, "El archivo " + In("empty.pem") + " no contiene un certificado PEM."},
      {In("a.der"), A.KeyFile, "El archivo " + In("a.der") + " no contiene un certificado PEM."},
      {A.KeyFile, A.KeyFile, "El archivo " + A.KeyFile + " no contiene un certificado PEM."},
      {In("big.pem"), A.KeyFile,
       "El archivo " + In("big.pem") + " es demasiado grande para ser un certificado o una clave."},
      {A.CertFile, A.CertFile, "El archivo " + A.CertFile + " no contiene una clave privada PEM."},
      {A.CertFile, In("hola.txt"), "El archivo " + In("hola.txt") + " no contiene una clave privada PEM."},
      {A.CertFile, In("pkcs8.key"),
       "La clave privada de " + In("pkcs8.key") + " está cifrada con una frase; hace falta la clave sin cifrar."},
      {A.CertFile, In("old.key"),
       "La clave privada de " + In("old.key") + " está cifrada con una frase; hace falta la clave sin cifrar."},
      {A.CertFile, B.KeyFile, "El certificado y la clave no forman un par."},
      {B.CertFile, A.KeyFile, "El certificado y la clave no forman un par."},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Cert + " + " + C.Key);
    EXPECT_EQ(LoadError(C.Cert, C.Key), C.Message);
  }
  EXPECT_EQ(LoadError(A.CertFile, A.KeyFile), "") << "the good pair still loads";
}

TEST_F(ChosenPair, AKeyTooWeakForTlsIsRefusedWhenTheServerIsPrepared) {
  auto Weak = RunCommand("openssl req -x509 -newkey rsa:512 -nodes -subj /CN=weak -days 30 -keyout " + In("weak.key") +
                         " -out " + In("weak.crt"));
  ASSERT_EQ(Weak.Status, 0) << Weak.Output;
  auto Pair = TTlsCertificate::Load(In("weak.crt"), In("weak.key"));
  try {
    TTlsContext Context(Pair);
    FAIL() << "a 512-bit key was accepted";
  } catch (const ETlsCertificateError& E) {
    EXPECT_EQ(E.Message, "El certificado no sirve para TLS: ee key too small.");
  }
}
