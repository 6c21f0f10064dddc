// The tarvelo command line end to end: help, refused arguments, a wrong root folder, a busy
// port, and the user table's add and delete, with the password from a pipe and from a terminal.
#include "E2ESupport.h"

#include <optional>
#include <regex>
#include <termios.h>

using namespace e2e;

namespace {

const std::string RootFolderWrong = "La ruta donde se encuentran los archivos HTML, No es correcta.\n";

class TarveloCommandLine : public ::testing::Test {
protected:
  std::string Settings() const { return Config.Str() + "/Tarvelo.ini"; }
  std::string SettingsContent() const { return ReadFile(Settings()); }
  testsupport::TempDir Config;
};

TEST_F(TarveloCommandLine, HelpDescribesEveryOption) {
  for (const char* Flag : {"--help", "-h"}) {
    SCOPED_TRACE(Flag);
    TRunResult R = RunTarvelo({Flag});
    ASSERT_TRUE(R.Exited(0)) << R.Describe();
    for (const char* Option : {"--headless", "--root", "--port", "--add-user", "--del-user", "--settings", "--help",
                               "SIGTERM", "Tarvelo.ini", "--https", "--tls-cert", "--tls-key", "--qr", "tarvelo-cert.pem",
                               "SHA-256"})
      EXPECT_NE(R.Out.find(Option), std::string::npos) << Option;
  }
}

TEST_F(TarveloCommandLine, RefusedArgumentsExitWithStatus2) {
  struct Case {
    std::vector<std::string> Args;
    const char* Message;
  };
  const Case Cases[] = {
    {{"--bogus"}, "Opcion desconocida: --bogus"},
    {{"--headless", "-x"}, "Opcion desconocida: -x"},
    {{"--headless", "extra"}, "Argumento inesperado: extra"},
    {{"--headless", "--port", "0"}, "Puerto no valido: 0"},
    {{"--headless", "--port", "65536"}, "Puerto no valido: 65536"},
    {{"--headless", "--port", "80a"}, "Puerto no valido: 80a"},
    {{"--headless", "--port", "-1"}, "Puerto no valido: -1"},
    {{"--headless", "--port="}, "Puerto no valido: "},
    {{"--headless", "--port"}, "Falta el valor de --port"},
    {{"--headless=yes"}, "--headless no lleva valor"},
    {{"--add-user", "a", "--del-user", "b"}, "Use solo una de --headless, --add-user y --del-user"},
    {{"--headless", "--add-user", "a"}, "Use solo una de --headless, --add-user y --del-user"},
    {{"--root", "/tmp"}, "Falta --headless, --add-user o --del-user"},
    {{"--add-user", "a", "--port", "8080"}, "--port solo vale con --headless"},
    {{"--del-user", "a", "--root", "/tmp"}, "--root solo vale con --headless"},
    {{"--headless", "--settings", ""}, "Falta el valor de --settings"},
  };
  for (const Case& C : Cases) {
    std::string Shown;
    for (const auto& A : C.Args) Shown += A + " ";
    SCOPED_TRACE(Shown);
    TRunResult R = RunTarvelo(C.Args);
    EXPECT_TRUE(R.Exited(2)) << R.Describe();
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find("tarvelo --help"), std::string::npos) << R.Err;
    EXPECT_TRUE(R.Out.empty()) << R.Out;
  }
}

TEST_F(TarveloCommandLine, WrongRootFolderIsRefusedWithTheWindowsText) {
  testsupport::TempDir Some;
  Some.Write("file.txt", "x");
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::string Stored;  // rootpath in the settings file
  };
  const Case Cases[] = {
    {"missing folder", {"--root", Some.Str() + "/none"}, ""},
    {"a file", {"--root", Some.Str() + "/file.txt"}, ""},
    {"empty", {"--root", ""}, ""},
    {"stored folder missing", {}, Some.Str() + "/gone"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    if (!C.Stored.empty()) WriteFile(Settings(), SettingsText({{"rootpath", C.Stored}}));
    std::vector<std::string> Args{"--headless", "--settings", Settings(), "--port", std::to_string(FreePort())};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    TRunResult R = RunTarvelo(Args);
    EXPECT_TRUE(R.Exited(1)) << R.Describe();
    EXPECT_EQ(R.Err, RootFolderWrong);
  }
}

TEST_F(TarveloCommandLine, BusyPortIsRefusedWithTheWindowsText) {
  testsupport::TempDir Root;
  for (int Family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(Family == AF_INET ? "IPv4 taken" : "IPv6 taken");
    int Holder = ::socket(Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(Holder, 0);
    sockaddr_storage A{};
    socklen_t Len;
    if (Family == AF_INET) {
      auto* V4 = reinterpret_cast<sockaddr_in*>(&A);
      V4->sin_family = AF_INET;
      Len = sizeof *V4;
    } else {
      int On = 1;
      ::setsockopt(Holder, IPPROTO_IPV6, IPV6_V6ONLY, &On, sizeof On);
      auto* V6 = reinterpret_cast<sockaddr_in6*>(&A);
      V6->sin6_family = AF_INET6;
      V6->sin6_addr = in6addr_any;
      Len = sizeof *V6;
    }
    ASSERT_EQ(::bind(Holder, reinterpret_cast<sockaddr*>(&A), Len), 0);
    ASSERT_EQ(::listen(Holder, 1), 0);
    ASSERT_EQ(::getsockname(Holder, reinterpret_cast<sockaddr*>(&A), &Len), 0);
    int Port = ntohs(Family == AF_INET ? reinterpret_cast<sockaddr_in*>(&A)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&A)->sin6_port);
    TRunResult R = RunTarvelo({"--headless", "--settings", Settings(), "--root", Root.Str(), "--port", std::to_string(Port)});
    ::close(Holder);
    EXPECT_TRUE(R.Exited(1)) << R.Describe();
    // The window's text, its line break shown as one on a terminal.
    EXPECT_EQ(R.Err.rfind("ERROR: Ocurrio algun error, pueda ser que el puerto que \n"
                          "usted esta usando este siendo ocupado.\n", 0), 0u) << R.Err;
    EXPECT_EQ(R.Err.find('\r'), std::string::npos);
  }
}

TEST_F(TarveloCommandLine, AddAndDeleteUsersWithTheWindowsRules) {
  auto Add = [&](const std::string& Name, const std::string& Input) {
    return RunTarvelo({"--add-user", Name, "--settings", Settings()}, Input);
  };
  auto Del = [&](const std::string& Name) { return RunTarvelo({"--del-user", Name, "--settings", Settings()}); };

  TRunResult R = Add("Ana", "secreto\n");
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  EXPECT_EQ(R.Out, "Usuario agregado: ana\n");
  R = Add("bob", "sin fin de linea");  // 16 characters, no line end
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  std::string Content = SettingsContent();
  EXPECT_NE(Content.find("nrousers=2\r\n"), std::string::npos) << Content;
  EXPECT_NE(Content.find("user1=ana\r\n"), std::string::npos) << Content;
  EXPECT_NE(Content.find("user2=bob\r\n"), std::string::npos) << Content;
  EXPECT_TRUE(std::regex_search(Content, std::regex("pass1=\\$argon2id\\$[^\r]+\r\n"))) << Content;
  EXPECT_EQ(Content.find("secreto"), std::string::npos) << "a clear password was stored";

  struct Refusal {
    std::string Name, Input, Message;
  };
  const Refusal Refusals[] = {
    {"ANA", "otra\n", "Usuario ingresado ya existe.\n"},
    {"  Bob ", "otra\n", "Usuario ingresado ya existe.\n"},
    {"carla", "", "El nombre de usuario y la contrasena no pueden estar vacios.\n"},
    {"carla", "   \n", "El nombre de usuario y la contrasena no pueden estar vacios.\n"},
    {" ", "clave\n", "El nombre de usuario y la contrasena no pueden estar vacios.\n"},
    // The window's boxes take 16 characters at most.
    {"abcdefghijklmnopq", "clave\n", "El nombre de usuario admite hasta 16 caracteres.\n"},
    {"carla", "0123456789abcdefg\n", "La contraseña admite hasta 16 caracteres.\n"},
    // Basic credentials end the name at the first ':'.
    {"ana:b", "clave\n", "El nombre de usuario no puede contener «:» (el navegador no podría enviarlo).\n"},
  };
  for (const Refusal& F : Refusals) {
    SCOPED_TRACE("add '" + F.Name + "'");
    R = Add(F.Name, F.Input);
    EXPECT_TRUE(R.Exited(1)) << R.Describe();
    EXPECT_EQ(R.Err, F.Message);
    EXPECT_EQ(SettingsContent(), Content);
  }

  R = Del("nadie");
  EXPECT_TRUE(R.Exited(1)) << R.Describe();
  EXPECT_EQ(R.Err, "Usuario no existe: nadie\n");
  EXPECT_EQ(SettingsContent(), Content);

  R = Del("ANA");
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  EXPECT_EQ(R.Out, "Usuario eliminado: ana\n");
  Content = SettingsContent();
  EXPECT_NE(Content.find("nrousers=1\r\n"), std::string::npos) << Content;
  EXPECT_NE(Content.find("user1=bob\r\n"), std::string::npos) << Content;
  EXPECT_TRUE(Del("ana").Exited(1));
}

TEST_F(TarveloCommandLine, AddingAUserToADamagedTableNeverOpensRestrictedAccess) {
  // nrousers counts one entry more than the file holds (the table ends at the missing pair);
  // the headless server restricts access.
  THeadless S;
  S.Root.Write("a.txt", "secreto");
  S.WriteSettings({{"usarusers", "1"}, {"nrousers", "2"}, {"user1", "ana"}, {"pass1", "Clave"}});
  TRunResult R = RunTarvelo({"--add-user", "bob", "--settings", S.Settings()}, "pb\n");
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  const std::string Saved = ReadFile(S.Settings());
  EXPECT_NE(Saved.find("nrousers=2\r\n"), std::string::npos) << Saved;
  EXPECT_NE(Saved.find("user2=bob\r\n"), std::string::npos) << Saved;
  EXPECT_TRUE(std::regex_search(Saved, std::regex("pass2=\\$argon2id\\$[^\r]+\r\n"))) << Saved;
  EXPECT_EQ(Saved.find("user3"), std::string::npos) << Saved;
  ASSERT_TRUE(S.Start());
  auto StatusOf = [&](const std::string& Headers) {
    std::string Answer = testsupport::RawRequest(S.Port, "GET /a.txt HTTP/1.0\r\n" + Headers + "\r\n");
    return Answer.substr(0, Answer.find("\r\n"));
  };
  EXPECT_EQ(StatusOf(""), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(StatusOf("Authorization: Basic Og==\r\n"), "HTTP/1.1 401 Unauthorized");  // ":"
  EXPECT_EQ(StatusOf("Authorization: Basic Ym9iOnBi\r\n"), "HTTP/1.1 200 OK");        // "bob:pb"
  EXPECT_EQ(S.Stop(), 0);
}

TEST_F(TarveloCommandLine, RefusedSettingsWriteIsReported) {
  // A folder that is a file: refused even for root.
  Config.Write("plain", "x");
  const std::string Unwritable = Config.Str() + "/plain/Tarvelo.ini";
  TRunResult R = RunTarvelo({"--add-user", "ana", "--settings", Unwritable}, "secreto\n");
  EXPECT_TRUE(R.Exited(1)) << R.Describe();
  EXPECT_EQ(R.Err, "Unable to write to " + Unwritable + ".\n");
}

/// A pseudo-terminal: the child's standard input is its terminal side.
class TTerminal {
public:
  TTerminal() {
    Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Master < 0 || ::grantpt(Master) != 0 || ::unlockpt(Master) != 0) return;
    Slave = ::open(::ptsname(Master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::fcntl(Master, F_SETFL, ::fcntl(Master, F_GETFL) | O_NONBLOCK);
  }
  ~TTerminal() {
    if (Slave >= 0) ::close(Slave);
    if (Master >= 0) ::close(Master);
  }
  bool Ok() const { return Master >= 0 && Slave >= 0; }
  void Type(const std::string& Text) { ASSERT_EQ(::write(Master, Text.data(), Text.size()), ssize_t(Text.size())); }
  /// What the terminal showed so far (its echo).
  std::string Shown() {
    char Buffer[4096];
    for (;;) {
      ssize_t N = ::read(Master, Buffer, sizeof Buffer);
      if (N <= 0) break;
      Screen.append(Buffer, size_t(N));
    }
    return Screen;
  }
  bool Echoes() {
    termios T{};
    ::tcgetattr(Slave, &T);
    return (T.c_lflag & ECHO) != 0;
  }
  int Master = -1, Slave = -1;
  std::string Screen;
};

TEST_F(TarveloCommandLine, PasswordFromATerminalIsTypedTwiceWithoutEcho) {
  struct Case {
    const char* Second;
    int Exit;
    const char* Message;
  };
  const Case Cases[] = {{"clave-uno", 0, nullptr}, {"clave-dos", 1, "Las contrasenas no coinciden.\n"}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Second);
    std::filesystem::remove(Settings());
    TTerminal Term;
    ASSERT_TRUE(Term.Ok());
    ASSERT_TRUE(Term.Echoes());
    TChild Child;
    TSpawnOptions Options;
    Options.StdinFd = Term.Slave;
    ASSERT_TRUE(Child.Start({TarveloExe(), "--add-user", "Eva", "--settings", Settings()}, Options));
    ASSERT_TRUE(Child.WaitForErr("Contrasena: ")) << Child.Err();
    Term.Type("clave-uno\n");
    ASSERT_TRUE(Child.WaitForErr("Repita la contrasena: ")) << Child.Err();
    Term.Type(std::string(C.Second) + "\n");
    ASSERT_TRUE(Child.Wait());
    EXPECT_TRUE(WIFEXITED(Child.WaitStatus()) && WEXITSTATUS(Child.WaitStatus()) == C.Exit) << Child.Err();
    EXPECT_EQ(Term.Shown().find("clave"), std::string::npos) << "echoed: " << Term.Shown();
    EXPECT_TRUE(Term.Echoes()) << "the echo was not switched back on";
    if (C.Message) {
      EXPECT_NE(Child.Err().find(C.Message), std::string::npos) << Child.Err();
      EXPECT_EQ(ReadFile(Settings()).find("user1="), std::string::npos);
    } else {
      EXPECT_EQ(Child.Out(), "Usuario agregado: eva\n");
      EXPECT_NE(ReadFile(Settings()).find("user1=eva\r\n"), std::string::npos);
    }
  }
}

} // namespace

namespace {

/// The lines of `Text` between the loopback address and the stop hint: the QR code.
std::string QrLinesOf(const std::string& Text) {
  const size_t Loopback = Text.find("  http://127.0.0.1:");
  const size_t From = Text.find('\n', Loopback);
  const size_t To = Text.find("Ctrl+C detiene el servidor.");
  if (Loopback == std::string::npos || To == std::string::npos || From >= To) return {};
  return Text.substr(From + 1, To - From - 1);
}

/// The locale variables for one child and back as they were.
class TLocale {
public:
  explicit TLocale(const char* Locale) {
    for (int I = 0; I < 3; ++I)
      if (const char* V = std::getenv(Names[I])) Saved[I] = V;
    ::setenv("LC_ALL", Locale, 1);
  }
  ~TLocale() {
    for (int I = 0; I < 3; ++I) Saved[I] ? ::setenv(Names[I], Saved[I]->c_str(), 1) : ::unsetenv(Names[I]);
  }

private:
  static constexpr const char* Names[3] = {"LC_ALL", "LC_CTYPE", "LANG"};
  std::optional<std::string> Saved[3];
};

} // namespace

// The code is the first address's, drawn as the reference encoder draws it: "##" pairs
// without UTF-8, half blocks with it (the encoder's own half-block text ends with a full line
// of quiet zone where ours ends with the half line the module count asks for).
TEST(HeadlessQrCode, ShowsTheFirstAddressAsTheReferenceEncoderDrawsIt) {
  struct Case {
    const char* Locale;
    const char* Type;
    bool LastLineDiffers;
  };
  for (const Case& C : {Case{"C", "ASCII", false}, Case{"C.UTF-8", "UTF8", true}}) {
    SCOPED_TRACE(C.Locale);
    THeadless S;
    S.Root.Write("a.txt", "x");
    {
      TLocale Locale(C.Locale);
      ASSERT_TRUE(S.Start({"--qr"})) << S.Proc().Err();
    }
    ASSERT_TRUE(S.Proc().WaitForOut("Ctrl+C detiene el servidor.\n"));
    const std::string Out = S.Proc().Out();
    const size_t First = Out.find("\n  ") + 3;
    const std::string Url = Out.substr(First, Out.find('\n', First) - First);
    EXPECT_TRUE(Url.starts_with("http://")) << Out;
    TRunResult Reference = e2e::Run({"qrencode", "-l", "M", "-t", C.Type, "-m", "4", Url});
    ASSERT_TRUE(Reference.Exited(0)) << Reference.Describe();
    std::string Shown = QrLinesOf(Out);
    std::string Expected = Reference.Out;
    if (C.LastLineDiffers) {
      Shown.erase(Shown.rfind('\n', Shown.size() - 2) + 1);
      Expected.erase(Expected.rfind('\n', Expected.size() - 2) + 1);
    }
    EXPECT_FALSE(Shown.empty()) << Out;
    EXPECT_EQ(Shown, Expected) << Out;
    int Status = S.Stop();
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << S.Proc().Err();
  }
}
