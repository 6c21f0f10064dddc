// The tarvelo command line end to end: help and version, refused arguments, no display, the
// start lines and the choices of one run, a wrong root folder, a busy or privileged port, the
// manual pages against the help, and the user table's add and delete, with the password from
// a pipe and from a terminal.
#include "E2ESupport.h"

#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <termios.h>

using namespace e2e;

namespace {

/// Environment variables for the children started while it lives, then back as they were.
class TEnvironment {
public:
  // A null value unsets the variable, an empty one sets it to nothing. List a name once: restoring
  // runs front to back, so the first entry for a name must be the one that holds its old value.
  TEnvironment(std::initializer_list<std::pair<const char*, const char*>> Values) {
    for (auto [Name, Value] : Values) {
      const char* Old = std::getenv(Name);
      // The old text is copied before the change, because setenv() may overwrite what getenv()
      // pointed to. nullopt keeps "was not set" apart from "was empty".
      Saved.emplace_back(Name, Old ? std::optional<std::string>(Old) : std::nullopt);
      Value ? ::setenv(Name, Value, 1) : ::unsetenv(Name);
    }
  }
  // Two of these in one scope undo each other correctly, as C++ destroys locals in reverse order.
  ~TEnvironment() {
    for (const auto& [Name, Old] : Saved) Old ? ::setenv(Name.c_str(), Old->c_str(), 1) : ::unsetenv(Name.c_str());
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> Saved;
};

/// The lines of a text.
std::vector<std::string> LinesOf(const std::string& Text) {
  // A line end at the close of the text adds no empty line, and a last line without one still
  // counts: "a\nb\n" and "a\nb" both give two lines.
  std::vector<std::string> Lines;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
  return Lines;
}

class TarveloCommandLine : public ::testing::Test {
protected:
  // Nothing is there until a test or the program writes it. Each test has its own fixture and so
  // its own folder, which keeps one test's users and root out of the next.
  std::string Settings() const { return Config.Str() + "/Tarvelo.ini"; }
  std::string SettingsContent() const { return ReadFile(Settings()); }
  testsupport::TempDir Config;
};

TEST_F(TarveloCommandLine, HelpDescribesEveryOption) {
  for (const char* Flag : {"--help", "-h"}) {
    SCOPED_TRACE(Flag);
    TRunResult R = RunTarvelo({Flag});
    ASSERT_TRUE(R.Exited(0)) << R.Describe();
    // Looked for anywhere in the text. Whether the option column is complete is compared with the
    // manual pages in ListTheOptionsOfTheHelp.
    for (const char* Option : {"--headless [CARPETA]", "--root", "-p, --port", "-b, --bind", "-l, --list", "--no-list",
                               "--restricted", "--open", "--upload", "--hidden", "--add-user", "--del-user", "--settings",
                               "-h, --help", "-V, --version", "SIGTERM", "Tarvelo.ini", "--https", "--tls-cert",
                               "--tls-key", "--qr", "tarvelo-cert.pem", "SHA-256", "tarvelo --headless ~/compartir"})
      EXPECT_NE(R.Out.find(Option), std::string::npos) << Option;
    // Help that was asked for goes to standard output with status 0; the usage after a refused
    // argument goes to the error output with status 2.
    EXPECT_TRUE(R.Err.empty()) << R.Err;
  }
}

TEST_F(TarveloCommandLine, VersionIsTheBuildsOwn) {
  // Without a display too: nothing of the window is needed.
  TEnvironment NoDisplay{{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}};
  for (const char* Flag : {"-V", "--version"}) {
    SCOPED_TRACE(Flag);
    TRunResult R = RunTarvelo({Flag});
    ASSERT_TRUE(R.Exited(0)) << R.Describe();
    // Compared whole, so a warning or an extra line on standard output fails here as well.
    EXPECT_EQ(R.Out, std::string("tarvelo ") + TARVELO_VERSION + "\n");
  }
}

TEST_F(TarveloCommandLine, RefusedArgumentsExitWithStatus2AndTheUsage) {
  struct Case {
    std::vector<std::string> Args;
    // The start of the error output; the usage follows it on the next line.
    const char* Message;
  };
  // The cases also fix which error is told. "--port=" has an empty value and is refused as a port,
  // while "--port" at the end has no value at all. "-1" is read as the port's value, not as an
  // option. 65536 is one more than a port can be. In "-l -p 8080" the first option given is the
  // one named.
  const Case Cases[] = {
    {{"--bogus"}, "Opción desconocida: --bogus"},
    {{"-x"}, "Opción desconocida: -x"},
    {{"--headless", "-x"}, "Opción desconocida: -x"},
    {{"--headless", "uno", "dos"}, "Argumento inesperado: dos"},
    {{"--headless", "uno", "--root", "dos"}, "La carpeta se da una sola vez: --root y uno"},
    {{"--headless", "--port", "0"}, "Puerto no válido: 0"},
    {{"--headless", "-p", "65536"}, "Puerto no válido: 65536"},
    {{"--headless", "--port", "80a"}, "Puerto no válido: 80a"},
    {{"--headless", "--port", "-1"}, "Puerto no válido: -1"},
    {{"--headless", "--port="}, "Puerto no válido: "},
    {{"--headless", "--port"}, "Falta el valor de --port"},
    {{"--headless", "-b", "localhost"}, "Dirección no válida: localhost"},
    {{"--headless", "-l", "--no-list"}, "Use solo una de -l y --no-list"},
    {{"--headless", "--restricted", "--open"}, "Use solo una de --restricted y --open"},
    {{"--headless=yes"}, "--headless no lleva valor"},
    {{"--add-user", "a", "--del-user", "b"}, "Use solo una de --headless, --add-user y --del-user"},
    {{"--headless", "--add-user", "a"}, "Use solo una de --headless, --add-user y --del-user"},
    // Serving options without --headless: never the window, with or without a display.
    {{"--root", "/tmp"}, "--root solo vale con --headless"},
    {{"-p", "8080"}, "-p solo vale con --headless"},
    {{"-l", "-p", "8080"}, "-l solo vale con --headless"},
    {{"/tmp"}, "Falta --headless, --add-user o --del-user"},
    {{"--add-user", "a", "--port", "8080"}, "--port solo vale con --headless"},
    {{"--del-user", "a", "--root", "/tmp"}, "--root solo vale con --headless"},
    {{"--headless", "--settings", ""}, "Falta el valor de --settings"},
  };
  for (const Case& C : Cases) {
    std::string Shown;
    for (const auto& A : C.Args) Shown += A + " ";
    SCOPED_TRACE(Shown);
    TRunResult R = RunTarvelo(C.Args);
    // Status 2 stands for a command line that cannot be used; a run that was understood and then
    // failed ends with 1, as the wrong root and the busy port do.
    EXPECT_TRUE(R.Exited(2)) << R.Describe();
    EXPECT_TRUE(R.Err.starts_with(C.Message)) << R.Err;
    EXPECT_NE(R.Err.find("\nUso: tarvelo [--headless [CARPETA]"), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find("tarvelo --help"), std::string::npos) << R.Err;
    // Nothing may reach standard output, where a script would take it for the answer.
    EXPECT_TRUE(R.Out.empty()) << R.Out;
  }
}

TEST_F(TarveloCommandLine, WithoutADisplayTheWindowIsRefusedBeforeTheToolkit) {
  const std::string Message = "No hay pantalla para la ventana (DISPLAY y WAYLAND_DISPLAY están vacías).\n"
                              "Para servir una carpeta sin ventana: tarvelo --headless CARPETA\n";
  // One variable unset and one empty: both must count as no display. QT_QPA_PLATFORM is cleared
  // because it can make Qt run without a display, which would hide the case.
  TEnvironment NoDisplay{{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", nullptr}};
  // The typed empty vector gives the list its element type. -reverse and -style are Qt's own
  // options: unlike -x they are not refused as unknown, and end at the same message as no
  // arguments.
  for (const std::vector<std::string>& Args : {std::vector<std::string>{}, {"-reverse"}, {"-style", "fusion"}}) {
    SCOPED_TRACE(Args.empty() ? "(none)" : Args.front());
    TRunResult R = RunTarvelo(Args);
    EXPECT_TRUE(R.Exited(2)) << R.Describe();
    EXPECT_EQ(R.Err, Message);
  }
  // The command line itself needs no display.
  TRunResult R = RunTarvelo({"--headless", "--settings", Settings(), "--root", Config.Str() + "/none"});
  // NoDisplay is still in force here. Status 1 and the message about the root show that the run
  // got past the display check.
  EXPECT_TRUE(R.Exited(1)) << R.Describe();
  EXPECT_TRUE(R.Err.starts_with("No existe la carpeta raíz: ")) << R.Err;
}

// From a checkout ./run.sh starts the program and names itself in TARVELO_COMMAND: the hints
// show the command that works there, with the run's settings file when one was given.
TEST_F(TarveloCommandLine, HintsNameTheCommandThatStartedTheProgram) {
  // The blank makes the hint quote the path; pasted without quotes it would fall into two
  // arguments.
  const std::string Spaced = Config.Str() + "/mi config.ini";
  struct Case {
    const char* Name;
    const char* Command;  // TARVELO_COMMAND; null: unset
    std::vector<std::string> Args;
    int Status;
    std::string Hint;     // a whole line of the error output
  };
  // The status follows the kind of failure: 2 for the command line or the display, 1 for the root.
  // A TARVELO_COMMAND with a control character is dropped whole, not cut at the line break, and
  // the hint falls back to "tarvelo". With the default settings file the hint has no --settings.
  const Case Cases[] = {
    {"no display, checkout", "./run.sh", {}, 2, "Para servir una carpeta sin ventana: ./run.sh --headless CARPETA"},
    {"no display, installed", nullptr, {}, 2, "Para servir una carpeta sin ventana: tarvelo --headless CARPETA"},
    {"refused option, checkout", "./run.sh", {"-p", "8080"}, 2, "Más información: ./run.sh --help"},
    {"checkout elsewhere, quoted", "/home/ana/mis fuentes/run.sh", {"--bogus"}, 2,
     "Más información: '/home/ana/mis fuentes/run.sh' --help"},
    {"a control character is not taken", "./run.sh\nFalso", {"--bogus"}, 2, "Más información: tarvelo --help"},
    {"missing root, default settings", "./run.sh", {"--headless", "--root", Config.Str() + "/none"}, 1,
     "Para servir una carpeta: ./run.sh --headless CARPETA"},
    {"missing root, own settings", "./run.sh", {"--headless", "--settings", Spaced, "--root", Config.Str() + "/none"},
     1, "Para servir una carpeta: ./run.sh --settings '" + Spaced + "' --headless CARPETA"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // A null Command unsets TARVELO_COMMAND, so a value inherited from whoever started the tests
    // cannot reach the "installed" case.
    TEnvironment Env{{"TARVELO_COMMAND", C.Command}, {"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr},
                     {"QT_QPA_PLATFORM", nullptr}};
    // The default settings file is the config folder's: point it at ours.
    TEnvironment Home{{"XDG_CONFIG_HOME", Config.Str().c_str()}};
    TRunResult R = RunTarvelo(C.Args);
    EXPECT_TRUE(R.Exited(C.Status)) << R.Describe();
    const std::vector<std::string> Lines = LinesOf(R.Err);
    // A whole line has to match. A search in the text would also accept a hint with something
    // added before or after it.
    EXPECT_NE(std::find(Lines.begin(), Lines.end(), C.Hint), Lines.end()) << R.Err;
  }
}

TEST_F(TarveloCommandLine, ARefusedRootWithALineBreakCannotForgeAnErrorLine) {
  const std::string Forged = "Tarvelo v1.2 sirviendo todo en el puerto 80";
  // The folder's name goes on after a line break with text that looks like a start line of the
  // server.
  TRunResult R = RunTarvelo({"--headless", "--settings", Settings(), "--root", Config.Str() + "/no\n" + Forged});
  EXPECT_TRUE(R.Exited(1)) << R.Describe();
  EXPECT_TRUE(R.Err.starts_with("No existe la carpeta raíz: " + Config.Str() + "/no%0A" + Forged + "\n")) << R.Err;
  // The text itself may appear, as part of the path, but not at the beginning of a line, where it
  // would pass for the program's own words.
  EXPECT_EQ(R.Err.find("\n" + Forged), std::string::npos) << R.Err;
}

TEST_F(TarveloCommandLine, WrongRootFolderNamesThePathAndHowToServeOne) {
  testsupport::TempDir Some;
  Some.Write("file.txt", "x");
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::string Stored;  // rootpath in the settings file
    std::string Err;
  };
  // The hint keeps the run's own settings file: serving as it says uses the same choices.
  const std::string ServeHint = "Para servir una carpeta: tarvelo --settings " + Settings() + " --headless CARPETA\n";
  // The order matters, since the settings file stays from one case to the next. The one case that
  // stores a root comes last, so the cases before it run without a stored folder.
  const Case Cases[] = {
    {"missing folder", {"--root", Some.Str() + "/none"}, "", "No existe la carpeta raíz: " + Some.Str() + "/none\n" + ServeHint},
    {"missing, positional", {Some.Str() + "/ñandú"}, "", "No existe la carpeta raíz: " + Some.Str() + "/ñandú\n" + ServeHint},
    {"a file", {"--root", Some.Str() + "/file.txt"}, "",
     "La carpeta raíz no es una carpeta: " + Some.Str() + "/file.txt\n" + ServeHint},
    {"empty", {"--root", ""}, "", "No se indicó la carpeta raíz.\n" + ServeHint},
    {"stored folder missing", {}, Some.Str() + "/gone",
     "No existe la carpeta raíz: " + Some.Str() + "/gone\n(Es la guardada en " + Settings() + ".)\n" + ServeHint},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Written here by the last case alone. The HTTPS run after the loop still finds this stored
    // root, and the folder on its command line must win over it.
    if (!C.Stored.empty()) WriteFile(Settings(), SettingsText({{"rootpath", C.Stored}}));
    // A port that was free a moment ago leaves the root as the one thing wrong with the run.
    std::vector<std::string> Args{"--headless", "--settings", Settings(), "--port", std::to_string(FreePort())};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    TRunResult R = RunTarvelo(Args);
    EXPECT_TRUE(R.Exited(1)) << R.Describe();
    // The whole error output. When the root came from the settings file, a line between the
    // message and the hint names that file, because the user did not type the path.
    EXPECT_EQ(R.Err, C.Err);
    EXPECT_TRUE(R.Out.empty()) << R.Out;
  }
  // With HTTPS the root is still told first, and no certificate is made for it.
  TRunResult R = RunTarvelo({"--headless", "--https", "--settings", Settings(), "--port", std::to_string(FreePort()),
                             Some.Str() + "/none"});
  EXPECT_TRUE(R.Exited(1)) << R.Describe();
  EXPECT_EQ(R.Err, "No existe la carpeta raíz: " + Some.Str() + "/none\n" + ServeHint);
  // The search is in the settings file's own folder; a run that cannot serve must leave no key or
  // certificate there.
  const std::filesystem::path Folder = std::filesystem::path(Settings()).parent_path();
  EXPECT_FALSE(std::filesystem::exists(Folder / "tarvelo-cert.pem"));
  EXPECT_FALSE(std::filesystem::exists(Folder / "tarvelo-key.pem"));
}

TEST_F(TarveloCommandLine, BusyPortIsNamedWithItsCause) {
  testsupport::TempDir Root;
  // The server listens on both families, so a port that is taken in just one of them has to be
  // refused as well.
  for (int Family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(Family == AF_INET ? "IPv4 taken" : "IPv6 taken");
    int Holder = ::socket(Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(Holder, 0);
    // Zeroed storage means port 0 and, for IPv4, the address 0.0.0.0. The kernel then picks a free
    // port on all interfaces, and getsockname() below tells which one.
    sockaddr_storage A{};
    socklen_t Len;
    if (Family == AF_INET) {
      auto* V4 = reinterpret_cast<sockaddr_in*>(&A);
      V4->sin_family = AF_INET;
      Len = sizeof *V4;
    } else {
      // Without this an IPv6 socket on the wildcard address would by default take the IPv4 port
      // too, and the case would no longer show IPv6 alone.
      int On = 1;
      ::setsockopt(Holder, IPPROTO_IPV6, IPV6_V6ONLY, &On, sizeof On);
      auto* V6 = reinterpret_cast<sockaddr_in6*>(&A);
      V6->sin6_family = AF_INET6;
      V6->sin6_addr = in6addr_any;
      Len = sizeof *V6;
    }
    ASSERT_EQ(::bind(Holder, reinterpret_cast<sockaddr*>(&A), Len), 0);
    ASSERT_EQ(::listen(Holder, 1), 0);
    // Len goes in as the room in A and comes back as the length written. The port is read from the
    // structure of the family in use.
    ASSERT_EQ(::getsockname(Holder, reinterpret_cast<sockaddr*>(&A), &Len), 0);
    int Port = ntohs(Family == AF_INET ? reinterpret_cast<sockaddr_in*>(&A)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&A)->sin6_port);
    // The holder is closed after the run and not before, or the port would be free when the server
    // tries it.
    TRunResult R = RunTarvelo({"--headless", "--settings", Settings(), Root.Str(), "-p", std::to_string(Port)});
    ::close(Holder);
    EXPECT_TRUE(R.Exited(1)) << R.Describe();
    EXPECT_EQ(R.Err, "No se puede escuchar en el puerto " + std::to_string(Port) +
                         ": otro programa ya lo usa. Elija otro con -p PUERTO.\n");
  }
}

TEST_F(TarveloCommandLine, ABindAddressOfAnotherMachineIsNamed) {
  // A documentation address: no interface has it, and binding sends nothing.
  testsupport::TempDir Root;
  // A free port, so that the address is what the bind fails on.
  const std::string Port = std::to_string(FreePort());
  TRunResult R = RunTarvelo({"--headless", Root.Str(), "--settings", Settings(), "-p", Port, "-b", "192.0.2.1"});
  EXPECT_TRUE(R.Exited(1)) << R.Describe();
  // With -b the message names the address next to the port; without it, as in the busy port test,
  // the port stands alone.
  EXPECT_EQ(R.Err, "No se puede escuchar en 192.0.2.1, puerto " + Port + ": esa dirección no es de este equipo.\n");
}

TEST_F(TarveloCommandLine, APrivilegedPortWithoutTheRightNamesTheCapability) {
  // An ordinary user: root may bind any port. Only where the system keeps ports below 1024
  // for privileged programs.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
  // Compared with its line end, as the kernel writes it. Any other limit would let port 1 be bound
  // or change the message.
  if (ReadFile("/proc/sys/net/ipv4/ip_unprivileged_port_start") != "1024\n") GTEST_SKIP() << "low ports are open here";
  const std::string Exe = TarveloExe();
  // setpriv drops user, group and extra groups before it starts the program, and with them root's
  // right to low ports. The root is "/" because an ordinary user can read it, which need not hold
  // for a test's own folder.
  TRunResult R = e2e::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Exe, "--headless", "/",
                           "-p", "1", "--settings", "/nonexistent/Tarvelo.ini"});
  // 126 and 127 are the usual statuses for a command that cannot be run or found, for example a
  // build folder under a home that others may not enter. That says nothing about ports, so the
  // test is skipped.
  if (R.Exited(126) || R.Exited(127)) GTEST_SKIP() << "an ordinary user cannot run " << Exe << ": " << R.Err;
  EXPECT_TRUE(R.Exited(1)) << R.Describe();
  // The path in the advice is the program's real one, with links resolved: capabilities belong to
  // the file, not to a link that leads to it.
  EXPECT_EQ(R.Err, "No se puede escuchar en el puerto 1: los puertos menores que 1024 requieren un permiso.\n"
                   "Concédalo una vez con: sudo setcap cap_net_bind_service=+ep " +
                       std::filesystem::canonical(Exe).string() + ", o use un puerto desde 1024 (-p 8080).\n");
}

/// The start lines of one run, each with the settings file it finds and what it serves.
class TarveloStartLines : public ::testing::Test {
protected:
  /// The lines before "Abra en el navegador:".
  std::vector<std::string> StartLines() {
    const std::string Out = S.Proc().Out();
    // If the heading is missing, find() gives npos and all of the output is returned, so the
    // failed comparison shows what was printed.
    return LinesOf(Out.substr(0, Out.find("Abra en el navegador:\n")));
  }
  THeadless S;
};

TEST_F(TarveloStartLines, NameRootPortListingAccessAndProtocolAndNothingIsStored) {
  struct Case {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Stored;
    std::vector<std::string> Args;
    bool Tls;
    std::vector<std::string> Lines;  // after the first line
    // These two keys stand under [tarvelo], apart from the keys in Stored, so they cannot be
    // listed there and are added to the file by hand below.
    bool Uploads = false;            // stored in our own section
    bool Writes = false;             // stored in our own section
  };
  const std::vector<std::pair<std::string, std::string>> OneUser{{"nrousers", "1"}, {"user1", "ana"}, {"pass1", "clave"}};
  // Keys is a copy, and the user is put after the case's own keys. With({}) is the table with one
  // user and nothing else.
  auto With = [&OneUser](std::vector<std::pair<std::string, std::string>> Keys) {
    Keys.insert(Keys.end(), OneUser.begin(), OneUser.end());
    return Keys;
  };
  const std::string Plain = "Aviso: acceso restringido por HTTP sin cifrar: las contraseñas viajan legibles por la red. "
                            "Con --https viajan cifradas.";
  const std::string OpenWrites = "Aviso: acceso abierto con --write: cualquiera en la red puede modificar y borrar "
                                 "archivos. Con --restricted solo los usuarios de la tabla.";
  // Expected lines are complete and in order: six that every run prints, then the warnings and the
  // address it is limited to. Where a case ends in "false, true", the first is Uploads and the
  // second Writes. The cases with one of these store listardir=0 so that there is a file to add
  // the section to.
  const Case Cases[] = {
    {"stored choices", {}, {}, false,
     {"Protocolo: HTTP", "Listado de carpetas: no", "Acceso: abierto, sin contraseña", "Subida de archivos: no", "Archivos ocultos: no", "Modificación de archivos: no"}},
    {"listing and uploads for the run", {}, {"-l", "--upload"}, false,
     {"Protocolo: HTTP", "Listado de carpetas: sí", "Acceso: abierto, sin contraseña", "Subida de archivos: sí", "Archivos ocultos: no", "Modificación de archivos: no"}},
    {"hidden files for the run", {}, {"--hidden"}, false,
     {"Protocolo: HTTP", "Listado de carpetas: no", "Acceso: abierto, sin contraseña", "Subida de archivos: no",
      "Archivos ocultos: sí", "Modificación de archivos: no"}},
    {"writing for the run, open: warned", {}, {"--write"}, false,
     {"Protocolo: HTTP", "Listado de carpetas: no", "Acceso: abierto, sin contraseña", "Subida de archivos: no",
      "Archivos ocultos: no", "Modificación de archivos: sí", OpenWrites}},
    {"writing for the run, restricted: not warned", With({}), {"--write", "--restricted"}, false,
     {"Protocolo: HTTP", "Listado de carpetas: no", "Acceso: restringido a 1 usuario", "Subida de archivos: no",
      "Archivos ocultos: no", "Modificación de archivos: sí", Plain}},
    {"stored writing", {{"listardir", "0"}}, {}, false,
     {"Protocolo: HTTP", "Listado de carpetas: no", "Acceso: abierto, sin contraseña", "Subida de archivos: no",
      "Archivos ocultos: no", "Modificación de archivos: sí", OpenWrites}, false, true},
    {"stored listing", {{"listardir", "1"}}, {}, false,
     {"Protocolo: HTTP", "Listado de carpetas: sí", "Acceso: abierto, sin contraseña", "Subida de archivos: no", "Archivos ocultos: no", "Modificación de archivos: no"}},
    {"stored uploads", {{"listardir", "0"}}, {}, false,
     {"Protocolo: HTTP", "Listado de carpetas: no", "Acceso: abierto, sin contraseña", "Subida de archivos: sí", "Archivos ocultos: no", "Modificación de archivos: no"}, true},
    {"stored listing turned off", {{"listardir", "1"}}, {"--no-list"}, false,
     {"Protocolo: HTTP", "Listado de carpetas: no", "Acceso: abierto, sin contraseña", "Subida de archivos: no", "Archivos ocultos: no", "Modificación de archivos: no"}},
    {"restricted over HTTP warns", With({}), {"--restricted"}, false,
     {"Protocolo: HTTP", "Listado de carpetas: no", "Acceso: restringido a 1 usuario", "Subida de archivos: no", "Archivos ocultos: no", "Modificación de archivos: no", Plain}},
    {"restricted without users", {}, {"--restricted"}, false,
     {"Protocolo: HTTP", "Listado de carpetas: no", "Acceso: restringido a 0 usuarios", "Subida de archivos: no", "Archivos ocultos: no", "Modificación de archivos: no", Plain,
      "Aviso: acceso restringido sin usuarios: nadie podrá entrar. Agregue uno con: tarvelo --settings " + S.Settings() +
          " --add-user NOMBRE"}},
    {"stored restriction opened", With({{"usarusers", "1"}}), {"--open"}, false,
     {"Protocolo: HTTP", "Listado de carpetas: no", "Acceso: abierto, sin contraseña", "Subida de archivos: no", "Archivos ocultos: no", "Modificación de archivos: no"}},
    {"one address", {}, {"-b", "127.0.0.1"}, false,
     {"Protocolo: HTTP", "Listado de carpetas: no", "Acceso: abierto, sin contraseña", "Subida de archivos: no", "Archivos ocultos: no", "Modificación de archivos: no",
      "Escucha solo en: 127.0.0.1"}},
    {"not announced for the run", {}, {"--no-announce"}, false,
     {"Protocolo: HTTP", "Listado de carpetas: no", "Acceso: abierto, sin contraseña", "Subida de archivos: no", "Archivos ocultos: no", "Modificación de archivos: no"}},
    // Last: from here on the server speaks TLS.
    {"restricted over HTTPS", With({{"usarusers", "1"}}), {}, true,
     {"Protocolo: HTTPS", "Listado de carpetas: no", "Acceso: restringido a 1 usuario", "Subida de archivos: no", "Archivos ocultos: no", "Modificación de archivos: no"}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case begins with no server and no settings file, so no choice of the case before can
    // show up in its lines.
    S.Proc().Kill();
    std::filesystem::remove(S.Settings());
    if (!C.Stored.empty()) S.WriteSettings(C.Stored);
    if (C.Uploads) WriteFile(S.Settings(), ReadFile(S.Settings()) + "[tarvelo]\r\nsubirarchivos=1\r\n");
    if (C.Writes) WriteFile(S.Settings(), ReadFile(S.Settings()) + "[tarvelo]\r\nmodificararchivos=1\r\n");
    // Taken after the last write of the test and before the start: from here on any change to the
    // file is the server's doing.
    const bool HadFile = std::filesystem::exists(S.Settings());
    const std::string Before = HadFile ? ReadFile(S.Settings()) : "";
    // S stays on TLS for good after this call, which is why a plain HTTP case cannot follow it.
    if (C.Tls && !S.Https) {
      ASSERT_TRUE(S.ServeOverTls());
    }
    ASSERT_TRUE(S.Start(C.Args)) << S.Proc().Err();
    std::vector<std::string> Expected{"Tarvelo v1.2 sirviendo " + S.Root.Str() + " en el puerto " + std::to_string(S.Port)};
    Expected.insert(Expected.end(), C.Lines.begin(), C.Lines.end());
    // The tests' system bus is one that is not there: every run that announces says it is not.
    const bool Announces = std::find(C.Args.begin(), C.Args.end(), "-b") == C.Args.end() &&
                           std::find(C.Args.begin(), C.Args.end(), "--no-announce") == C.Args.end();
    // A run limited with -b or started with --no-announce prints no line about announcing at all,
    // so nothing is expected in its place.
    if (Announces)
      Expected.push_back("Sin anunciar en la red local: el servicio Avahi no está disponible; se anunciará en cuanto "
                         "aparezca.");
    // Comparing the vectors catches a missing, an extra and a misplaced line alike.
    EXPECT_EQ(StartLines(), Expected) << S.Proc().Out();
    // The server is stopped before the file is read again, so a write on the way out would be
    // noticed too.
    EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
    // Both directions: a run without a settings file must not create one, and a run with one must
    // not remove it.
    EXPECT_EQ(std::filesystem::exists(S.Settings()), HadFile);
    if (HadFile) {
      EXPECT_EQ(ReadFile(S.Settings()), Before) << "the command line's choices were stored";
    }
  }
}

TEST_F(TarveloStartLines, ListingAndRestrictionOfOneRunAreServed) {
  S.Root.Write("a.txt", "hola");
  S.Root.Write("sub/b.txt", "b");
  // The user is stored but usarusers is not, so access stays open until --restricted is given. The
  // first case shows it: status 200 without a name.
  S.WriteSettings({{"nrousers", "1"}, {"user1", "ana"}, {"pass1", "clave"}});
  struct Case {
    std::vector<std::string> Args;
    std::vector<std::string> Credentials;
    int Status;
    bool Listed;
  };
  // The same user passes with the right password and gets 401 with a wrong one or none. The
  // listing is on in all four, so a refusal comes from the restriction.
  const Case Cases[] = {
    {{"-l"}, {}, 200, true},
    {{"--list", "--restricted"}, {}, 401, false},
    {{"--list", "--restricted"}, {"--user", "ana:clave"}, 200, true},
    {{"--list", "--restricted"}, {"--user", "ana:otra"}, 401, false},
  };
  for (const Case& C : Cases) {
    std::string Shown;
    for (const auto& A : C.Args) Shown += A + " ";
    for (const auto& A : C.Credentials) Shown += A + " ";
    SCOPED_TRACE(Shown);
    ASSERT_TRUE(S.Start(C.Args)) << S.Proc().Err();
    std::vector<std::string> Request = C.Credentials;
    Request.push_back(S.Url("/sub/"));
    THttpAnswer A = Curl(S, Request);
    EXPECT_EQ(A.Status, C.Status) << A.Body;
    // Checked both ways: where the folder is not to be listed, the name must not appear in the
    // body of the 401 either.
    EXPECT_EQ(A.Body.find("b.txt") != std::string::npos, C.Listed) << A.Body;
    EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
  }
}

TEST_F(TarveloStartLines, OneBindAddressIsTheOnlyOneServed) {
  S.Root.Write("a.txt", "hola");
  ASSERT_TRUE(S.Start({"-b", "127.0.0.1"})) << S.Proc().Err();
  const std::string Out = S.Proc().Out();
  // 22 is the length of the heading with its line end, so From is the start of the first address
  // line. Change both together.
  const size_t From = Out.find("Abra en el navegador:\n") + 22;
  // Everything between the heading and the stop hint has to be the loopback line and the WebDAV
  // address; one more interface address would make the texts differ.
  EXPECT_EQ(Out.substr(From, Out.find("Ctrl+C") - From),
            S.LoopbackLine() + "En el gestor de archivos (WebDAV):\n  dav://127.0.0.1:" + std::to_string(S.Port) + "/\n")
      << "other addresses listed: " << Out;
  EXPECT_EQ(Curl(S, {S.Url("/a.txt")}).Body, "hola");
  // Another loopback address of the same machine is not listened on.
  TRunResult Other;
  Curl(S, {S.Url("/a.txt", "127.0.0.2")}, &Other);
  EXPECT_TRUE(Other.Exited(7)) << "curl should find the connection refused: " << Other.Describe();
  EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
}

TEST(TarveloPositionalFolder, IsServedForTheRun) {
  testsupport::TempDir Root, Config;
  Root.Write("a.txt", "hola");
  const std::string Settings = Config.Str() + "/Tarvelo.ini";
  // The stored root does not exist. Had the run used it, it would have ended with an error, so a
  // served file proves that the folder from the command line won.
  WriteFile(Settings, SettingsText({{"rootpath", "/nonexistent"}}));
  // A pointer, because every attempt needs a new child object.
  std::unique_ptr<TChild> Child;
  uint16_t Port = 0;
  // Another port when the chosen one was taken in the meantime.
  for (int Attempt = 0; Attempt < 5 && !(Child && Child->Running()); ++Attempt) {
    // FreePort() cannot keep the port for the child; another process may take it before the child
    // binds. A child that ended for that reason sends the loop round again, five times at most.
    Port = FreePort();
    Child = std::make_unique<TChild>();
    ASSERT_TRUE(Child->Start({TarveloExe(), "--headless", Root.Str(), "--settings", Settings, "-p", std::to_string(Port)}));
    // Ends at whichever comes first, the stop hint or the end of the child, so a failed start does
    // not cost the full 30 seconds.
    testsupport::WaitUntil([&] { return !Child->Running() || Child->Out().find("Ctrl+C") != std::string::npos; }, 30s);
  }
  ASSERT_TRUE(Child->Running()) << Child->Err();
  EXPECT_TRUE(Child->Out().starts_with("Tarvelo v1.2 sirviendo " + Root.Str() + " en el puerto " + std::to_string(Port) + "\n"))
      << Child->Out();
  EXPECT_EQ(Curl({"http://127.0.0.1:" + std::to_string(Port) + "/a.txt"}).Body, "hola");
  Child->Signal(SIGTERM);
  ASSERT_TRUE(Child->Wait());
  EXPECT_TRUE(ExitedCleanly(Child->WaitStatus())) << Child->Err();
  // Byte for byte the text written above: the folder served for one run is not stored.
  EXPECT_EQ(ReadFile(Settings), SettingsText({{"rootpath", "/nonexistent"}}));
}

/// The options a text lists: "-x" and "--word" at the start of its option lines.
std::set<std::string> OptionsIn(const std::vector<std::string>& OptionLines) {
  std::set<std::string> Found;
  // The option has to follow the start of the line, a blank, a comma, "[" or "|", so a hyphen
  // inside a word is not taken for one. "-p, --port PUERTO" gives -p and --port; the second group
  // leaves out the character before.
  const std::regex Option("(^|[\\s,\\[|])(--?[a-zA-Z][a-z-]*)");
  for (const std::string& Line : OptionLines)
    for (std::sregex_iterator It(Line.begin(), Line.end(), Option), End; It != End; ++It) Found.insert((*It)[2]);
  return Found;
}

/// The option column of the help: what comes before the description on lines that begin
/// with an option.
std::set<std::string> HelpOptions(const std::string& Help) {
  std::vector<std::string> Columns;
  for (const std::string& Line : LinesOf(Help)) {
    const size_t First = Line.find_first_not_of(' ');
    // Lines of description are passed over, so an option that is merely mentioned in one does not
    // count as documented.
    if (First == std::string::npos || Line[First] != '-') continue;
    // The column ends at the first two blanks in a row. A line without them yields npos, and
    // substr() then takes the rest: an option with its description on the next line is read whole.
    Columns.push_back(Line.substr(First, Line.find("  ", First) - First));
  }
  return OptionsIn(Columns);
}

/// The tags of a manual page's OPTIONS section: the line after each .TP or .TQ.
std::set<std::string> ManualOptions(const std::string& Page) {
  std::vector<std::string> Tags;
  bool InOptions = false, Tag = false;
  // A copy, since the loop below edits the line.
  for (std::string Line : LinesOf(Page)) {
    // Each section heading switches the flag, so it goes off again at the heading after the
    // options. Both words are accepted because one page is Spanish and the other English.
    if (Line.starts_with(".SH")) InOptions = Line.find("OPCIONES") != std::string::npos || Line.find("OPTIONS") != std::string::npos;
    if (!InOptions) continue;
    if (Tag) {
      // Manual pages write a minus as "\-": "\-\-port" becomes "--port". The replacement holds no
      // backslash, so the search comes to an end.
      for (size_t P; (P = Line.find("\\-")) != std::string::npos;) Line.replace(P, 2, "-");
      Tags.push_back(Line);
    }
    // Set after the line was used, so it speaks of the line that follows the macro.
    Tag = Line.starts_with(".TP") || Line.starts_with(".TQ");
  }
  return OptionsIn(Tags);
}

TEST(TarveloManualPages, ListTheOptionsOfTheHelp) {
  TRunResult R = RunTarvelo({"--help"});
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  const std::set<std::string> Help = HelpOptions(R.Out);
  // Guards the comparison below: if the help's layout changed and nothing were found, two empty
  // sets would be equal and the test would prove nothing.
  EXPECT_GE(Help.size(), 20u);
  for (const char* Page : {"tarvelo.1", "tarvelo.es.1"}) {
    SCOPED_TRACE(Page);
    const std::string Text = ReadFile(std::string(TARVELO_SOURCE_DIR) + "/data/" + Page);
    ASSERT_FALSE(Text.empty());
    // Equality works in both directions: an option missing from a page fails, and so does one the
    // help no longer has.
    EXPECT_EQ(ManualOptions(Text), Help);
  }
}

TEST_F(TarveloCommandLine, AddAndDeleteUsersWithTheWindowsRules) {
  auto Add = [&](const std::string& Name, const std::string& Input) {
    // Input is what the program reads as its password, down a pipe and not from a terminal.
    return RunTarvelo({"--add-user", Name, "--settings", Settings()}, Input);
  };
  auto Del = [&](const std::string& Name) { return RunTarvelo({"--del-user", Name, "--settings", Settings()}); };

  TRunResult R = Add("Ana", "secreto\n");
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  EXPECT_EQ(R.Out, "Usuario agregado: ana\n");
  R = Add("bob", "sin fin de linea");  // 16 characters, no line end
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  // Kept as the reference for what follows: each refusal must leave the file exactly like this.
  std::string Content = SettingsContent();
  EXPECT_NE(Content.find("nrousers=2\r\n"), std::string::npos) << Content;
  EXPECT_NE(Content.find("user1=ana\r\n"), std::string::npos) << Content;
  EXPECT_NE(Content.find("user2=bob\r\n"), std::string::npos) << Content;
  // The stored password is an Argon2id hash. The class [^\r]+ asks for something after the prefix
  // and keeps the match within the one line.
  EXPECT_TRUE(std::regex_search(Content, std::regex("pass1=\\$argon2id\\$[^\r]+\r\n"))) << Content;
  EXPECT_EQ(Content.find("secreto"), std::string::npos) << "a clear password was stored";

  struct Refusal {
    std::string Name, Input, Message;
  };
  // Names are compared without outer blanks and without regard to case, so "  Bob " meets bob.
  // Blanks alone count as empty. The two long values have 17 characters, one over the limit; the
  // 16 of bob's password were accepted above.
  const Refusal Refusals[] = {
    {"ANA", "otra\n", "Usuario ingresado ya existe.\n"},
    {"  Bob ", "otra\n", "Usuario ingresado ya existe.\n"},
    {"carla", "", "El nombre de usuario y la contraseña no pueden estar vacíos.\n"},
    {"carla", "   \n", "El nombre de usuario y la contraseña no pueden estar vacíos.\n"},
    {" ", "clave\n", "El nombre de usuario y la contraseña no pueden estar vacíos.\n"},
    // The window's boxes take 16 characters at most.
    {"abcdefghijklmnopq", "clave\n", "El nombre de usuario admite hasta 16 caracteres.\n"},
    {"carla", "0123456789abcdefg\n", "La contraseña admite hasta 16 caracteres.\n"},
    // Basic credentials end the name at the first ':'.
    {"ana:b", "clave\n", "El nombre de usuario no puede llevar dos puntos (:); el navegador no podría enviarlo.\n"},
  };
  for (const Refusal& F : Refusals) {
    SCOPED_TRACE("add '" + F.Name + "'");
    R = Add(F.Name, F.Input);
    EXPECT_TRUE(R.Exited(1)) << R.Describe();
    EXPECT_EQ(R.Err, F.Message);
    // Compared after every refusal, not once at the end, so the failing case is the one named.
    EXPECT_EQ(SettingsContent(), Content);
  }

  R = Del("nadie");
  EXPECT_TRUE(R.Exited(1)) << R.Describe();
  EXPECT_EQ(R.Err, "Usuario no existe: nadie\n");
  EXPECT_EQ(SettingsContent(), Content);

  R = Del("ANA");
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  EXPECT_EQ(R.Out, "Usuario eliminado: ana\n");
  // With entry 1 gone, bob moves up from 2 to 1 and the count falls to 1. A gap would leave the
  // numbering and nrousers at odds.
  Content = SettingsContent();
  EXPECT_NE(Content.find("nrousers=1\r\n"), std::string::npos) << Content;
  EXPECT_NE(Content.find("user1=bob\r\n"), std::string::npos) << Content;
  // The same command a second time finds no such user and fails.
  EXPECT_TRUE(Del("ana").Exited(1));
}

TEST_F(TarveloCommandLine, AddingAUserToADamagedTableNeverOpensRestrictedAccess) {
  // nrousers counts one entry more than the file holds; the headless server restricts access.
  THeadless S;
  S.Root.Write("a.txt", "secreto");
  // nrousers promises two entries and the file has one, so the second is read as an empty name
  // with an empty password.
  S.WriteSettings({{"usarusers", "1"}, {"nrousers", "2"}, {"user1", "ana"}, {"pass1", "Clave"}});
  TRunResult R = RunTarvelo({"--add-user", "bob", "--settings", S.Settings()}, "pb\n");
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  const std::string Saved = ReadFile(S.Settings());
  // Bob becomes entry 3, after the entry that is not there; the damaged place is neither filled
  // nor closed up.
  EXPECT_NE(Saved.find("nrousers=3\r\n"), std::string::npos) << Saved;
  EXPECT_NE(Saved.find("pass2=\r\n"), std::string::npos) << "the empty value was hashed: " << Saved;
  ASSERT_TRUE(S.Start());
  auto StatusOf = [&](const std::string& Headers) {
    // Headers must end in a line end or be empty, because the blank line that closes the request
    // is added here. The request is sent raw so that the credentials go out exactly as written.
    std::string Answer = testsupport::RawRequest(S.Port, "GET /a.txt HTTP/1.0\r\n" + Headers + "\r\n");
    return Answer.substr(0, Answer.find("\r\n"));
  };
  // Three things to hold after the change: no credentials are refused, an empty name with an empty
  // password does not match the empty entry, and the new user gets in.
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
  // Name and password are acceptable, so the write is the step that fails. The status must not be
  // 0, or a script would believe the user was added.
  EXPECT_TRUE(R.Exited(1)) << R.Describe();
  EXPECT_EQ(R.Err, "Unable to write to " + Unwritable + ".\n");
}

/// A pseudo-terminal: the child's standard input is its terminal side.
class TTerminal {
public:
  TTerminal() {
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process. With
    // O_CLOEXEC the child has no copy but the one handed over as its standard input.
    Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // On failure Slave keeps its -1, so Ok() is false and the destructor closes just what was
    // opened.
    if (Master < 0 || ::grantpt(Master) != 0 || ::unlockpt(Master) != 0) return;
    Slave = ::open(::ptsname(Master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::fcntl(Master, F_SETFL, ::fcntl(Master, F_GETFL) | O_NONBLOCK);
  }
  ~TTerminal() {
    if (Slave >= 0) ::close(Slave);
    if (Master >= 0) ::close(Master);
  }
  bool Ok() const { return Master >= 0 && Slave >= 0; }
  // What is written to the master side reaches the child as if typed. A failed ASSERT_EQ leaves
  // this function, not the test that called it.
  void Type(const std::string& Text) { ASSERT_EQ(::write(Master, Text.data(), Text.size()), ssize_t(Text.size())); }
  /// What the terminal showed so far (its echo).
  std::string Shown() {
    char Buffer[4096];
    for (;;) {
      // The master side does not block, so the read fails once there is nothing more and the loop
      // ends. Earlier output stays in Screen, and each call returns all of it.
      ssize_t N = ::read(Master, Buffer, sizeof Buffer);
      if (N <= 0) break;
      Screen.append(Buffer, size_t(N));
    }
    return Screen;
  }
  // Asks the terminal side, whose settings the child shares. If they cannot be read, the zeroed
  // structure makes the answer false.
  bool Echoes() {
    termios T{};
    ::tcgetattr(Slave, &T);
    return (T.c_lflag & ECHO) != 0;
  }
  // The test keeps Slave open after the child has ended, so Echoes() can still see the state in
  // which the child left the terminal.
  int Master = -1, Slave = -1;
  std::string Screen;
};

TEST_F(TarveloCommandLine, PasswordFromATerminalIsTypedTwiceWithoutEcho) {
  struct Case {
    const char* Second;
    int Exit;
    const char* Message;
  };
  // The null message marks the case that succeeds.
  const Case Cases[] = {{"clave-uno", 0, nullptr}, {"clave-dos", 1, "Las contraseñas no coinciden.\n"}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Second);
    // The first case stores eva. If that file stayed, the second would find the name already
    // taken.
    std::filesystem::remove(Settings());
    TTerminal Term;
    ASSERT_TRUE(Term.Ok());
    // The echo has to be on beforehand, or its being on at the end would say nothing about the
    // program.
    ASSERT_TRUE(Term.Echoes());
    TChild Child;
    TSpawnOptions Options;
    Options.StdinFd = Term.Slave;
    ASSERT_TRUE(Child.Start({TarveloExe(), "--add-user", "Eva", "--settings", Settings()}, Options));
    // Typing waits for each prompt. Text sent before the program has switched the echo off would
    // be shown, and the check below would fail for a reason of the test's own.
    ASSERT_TRUE(Child.WaitForErr("Contraseña: ")) << Child.Err();
    Term.Type("clave-uno\n");
    ASSERT_TRUE(Child.WaitForErr("Repita la contraseña: ")) << Child.Err();
    Term.Type(std::string(C.Second) + "\n");
    ASSERT_TRUE(Child.Wait());
    EXPECT_TRUE(WIFEXITED(Child.WaitStatus()) && WEXITSTATUS(Child.WaitStatus()) == C.Exit) << Child.Err();
    // Both passwords begin with "clave", so one search covers the first and the second entry.
    EXPECT_EQ(Term.Shown().find("clave"), std::string::npos) << "echoed: " << Term.Shown();
    // Checked for the mismatch as well, where the program leaves by its error path.
    EXPECT_TRUE(Term.Echoes()) << "the echo was not switched back on";
    if (C.Message) {
      EXPECT_NE(Child.Err().find(C.Message), std::string::npos) << Child.Err();
      // Two different entries must leave no user behind, not even with the first password.
      EXPECT_EQ(ReadFile(Settings()).find("user1="), std::string::npos);
    } else {
      EXPECT_EQ(Child.Out(), "Usuario agregado: eva\n");
      EXPECT_NE(ReadFile(Settings()).find("user1=eva\r\n"), std::string::npos);
    }
  }
}

} // namespace

namespace {

/// The lines of `Text` between the file manager's loopback address and the stop hint: the QR code.
std::string QrLinesOf(const std::string& Text) {
  const size_t Loopback = Text.find("  dav://127.0.0.1:");
  // If the loopback line is missing, this search starts at npos and gives npos too; the test two
  // lines down covers it.
  const size_t From = Text.find('\n', Loopback);
  const size_t To = Text.find("Ctrl+C detiene el servidor.");
  // From >= To also catches a line end that was not found, npos being the largest value. No code
  // between the two lines gives an empty string, which the caller reports.
  if (Loopback == std::string::npos || To == std::string::npos || From >= To) return {};
  return Text.substr(From + 1, To - From - 1);
}

/// The locale variables for one child and back as they were.
class TLocale {
public:
  // LC_ALL overrides LC_CTYPE and LANG, so setting it is enough. A child copies the environment
  // when it starts, so the object need live no longer than that.
  explicit TLocale(const char* Locale) {
    for (int I = 0; I < 3; ++I)
      if (const char* V = std::getenv(Names[I])) Saved[I] = V;
    ::setenv("LC_ALL", Locale, 1);
  }
  ~TLocale() {
    for (int I = 0; I < 3; ++I) Saved[I] ? ::setenv(Names[I], Saved[I]->c_str(), 1) : ::unsetenv(Names[I]);
  }

private:
  // Saved runs parallel to Names: index 0 is LC_ALL in both. An empty optional stands for a
  // variable that was not set and is unset again.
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
    // The output type given to qrencode with -t: what the server picks from its locale, the
    // reference has to be told.
    const char* Type;
    bool LastLineDiffers;
  };
  for (const Case& C : {Case{"C", "ASCII", false}, Case{"C.UTF-8", "UTF8", true}}) {
    SCOPED_TRACE(C.Locale);
    THeadless S;
    S.Root.Write("a.txt", "x");
    {
      // The block ends right after the start, so the old locale is back before qrencode runs.
      TLocale Locale(C.Locale);
      ASSERT_TRUE(S.Start({"--qr"})) << S.Proc().Err();
    }
    // The stop hint is printed after the code, so once it is there the code is in the output in
    // full.
    ASSERT_TRUE(S.Proc().WaitForOut("Ctrl+C detiene el servidor.\n"));
    const std::string Out = S.Proc().Out();
    // The first indented line holds the first address; the 3 skips the line end and the two
    // blanks.
    const size_t First = Out.find("\n  ") + 3;
    const std::string Url = Out.substr(First, Out.find('\n', First) - First);
    EXPECT_TRUE(Url.starts_with("http://")) << Out;
    // Error correction M and a margin of 4 modules. The drawings can be equal only if the server
    // uses the same two values for the same address.
    TRunResult Reference = e2e::Run({"qrencode", "-l", "M", "-t", C.Type, "-m", "4", Url});
    ASSERT_TRUE(Reference.Exited(0)) << Reference.Describe();
    std::string Shown = QrLinesOf(Out);
    std::string Expected = Reference.Out;
    if (C.LastLineDiffers) {
      // Size - 2 steps over the closing line end, so the last whole line goes: "aa\nbb\n" becomes
      // "aa\n". With an empty text the search gives npos, npos + 1 is 0 and nothing is erased; the
      // check below then reports it.
      Shown.erase(Shown.rfind('\n', Shown.size() - 2) + 1);
      Expected.erase(Expected.rfind('\n', Expected.size() - 2) + 1);
    }
    EXPECT_FALSE(Shown.empty()) << Out;
    EXPECT_EQ(Shown, Expected) << Out;
    int Status = S.Stop();
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << S.Proc().Err();
  }
}

TEST(TarveloStartLine, ARootWithControlCharactersCannotForgeALine) {
  testsupport::TempDir Parent, Config;
  const std::string Forged = "Tarvelo v1.2 sirviendo todo en el puerto 80";
  // A line break, a carriage return and a terminal sequence that erases the line: each could make
  // the output look like a line the program did not write.
  const std::filesystem::path Root = Parent.Path() / ("a\n" + Forged + "\r\x1b[2K");
  std::filesystem::create_directory(Root);
  WriteFile(Root / "a.txt", "hola");
  const std::string Settings = Config.Str() + "/Tarvelo.ini";
  std::unique_ptr<TChild> Child;
  uint16_t Port = 0;
  // As in IsServedForTheRun, a child that ended because its port was taken is replaced by one on
  // another port.
  for (int Attempt = 0; Attempt < 5 && !(Child && Child->Running()); ++Attempt) {
    Port = FreePort();
    Child = std::make_unique<TChild>();
    ASSERT_TRUE(Child->Start({TarveloExe(), "--headless", "--root", Root.string(), "--settings", Settings, "-p",
                              std::to_string(Port)}));
    testsupport::WaitUntil([&] { return !Child->Running() || Child->Out().find("Ctrl+C") != std::string::npos; }, 30s);
  }
  ASSERT_TRUE(Child->Running()) << Child->Err();
  const std::string Out = Child->Out();
  // Control characters are shown as % and two hex digits: the line break as %0A, the carriage
  // return as %0D, the escape as %1B. Blanks and the rest of the name stay readable.
  EXPECT_TRUE(Out.starts_with("Tarvelo v1.2 sirviendo " + Parent.Str() + "/a%0A" + Forged + "%0D%1B[2K en el puerto " +
                              std::to_string(Port) + "\n"))
      << Out;
  EXPECT_EQ(Out.find("\n" + Forged), std::string::npos) << Out;
  EXPECT_EQ(Out.find('\r'), std::string::npos) << Out;
  // The escapes belong to the printed line alone; the folder is opened under its real name, so its
  // file is found.
  EXPECT_EQ(Curl({"http://127.0.0.1:" + std::to_string(Port) + "/a.txt"}).Body, "hola");
  Child->Signal(SIGTERM);
  ASSERT_TRUE(Child->Wait());
  EXPECT_TRUE(ExitedCleanly(Child->WaitStatus())) << Child->Err();
}
