// The command line without a process: which command the arguments ask for, whether the window
// has a display, and the queue of history lines a headless server prints (a reader that
// stalls or goes away).
#include "AppTexts.h"
#include "CommandLine.h"
#include "CommandLineRefusals.h"
#include "HeadlessServe.h"
#include "LineOutput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// One accepted argument list with the values it must parse to. Port is optional so that a row can
// tell "no port given" apart from any number.
struct TParseCase {
  std::vector<std::string> Args;
  TCommandLine::TMode Mode;
  std::string UserName;
  std::optional<int> Port;
};

} // namespace

TEST(ParseCommandLine, ChoosesTheCommand) {
  // Several rows fix which option wins. Help beats both --version and a user command, and the user
  // name already read is kept: `--add-user a --help` gives Help with "a". A repeated -p keeps the
  // last value, so 1 followed by 2 gives 2. 65535 is the highest port accepted.
  const TParseCase Cases[] = {
    {{}, TCommandLine::None, "", {}},
    {{"-platform", "offscreen"}, TCommandLine::None, "", {}},  // left to the window's toolkit
    {{"--headless"}, TCommandLine::Headless, "", {}},
    {{"--headless", "--port=8080"}, TCommandLine::Headless, "", 8080},
    {{"--port", "65535", "--headless"}, TCommandLine::Headless, "", 65535},
    {{"--add-user", "Ana"}, TCommandLine::AddUser, "Ana", {}},
    {{"--del-user=bob", "--settings", "x.ini"}, TCommandLine::DelUser, "bob", {}},
    {{"--add-user", "a", "--help"}, TCommandLine::Help, "a", {}},
    {{"-h"}, TCommandLine::Help, "", {}},
    {{"-V"}, TCommandLine::Version, "", {}},
    {{"--version", "-h"}, TCommandLine::Help, "", {}},
    {{"--headless", "-p", "8080"}, TCommandLine::Headless, "", 8080},
    {{"--headless", "-p8081"}, TCommandLine::Headless, "", 8081},
    {{"-p", "1", "--headless", "-p", "2"}, TCommandLine::Headless, "", 2},
  };
  for (const TParseCase& C : Cases) {
    // Calling front() on an empty vector is undefined, and the first row has no arguments, hence
    // the substitute label.
    SCOPED_TRACE(C.Args.empty() ? "(none)" : C.Args.front());
    TCommandLine Line = ParseCommandLine(C.Args);
    EXPECT_EQ(Line.Mode, C.Mode);
    EXPECT_EQ(Line.UserName, C.UserName);
    EXPECT_EQ(Line.Port, C.Port);
  }
}

TEST(ParseCommandLine, RefusesWhatItDoesNotUnderstand) {
  // Messages quote the option as it was typed, so -p and --port, or -l and --list, are separate
  // cases. Values are cut out before they are quoted: `-pdos` complains about "dos". A toolkit
  // option such as -platform is unknown as soon as one of the program's own options stands beside
  // it, whichever comes first. For a folder given twice the message names both ways it was given,
  // with a positional one quoted by its text.
  const std::pair<std::vector<std::string>, std::string> Refused[] = {
    {{"--bogus"}, "Opción desconocida: --bogus"},
    {{"-x"}, "Opción desconocida: -x"},
    {{"--headless", "--port", "0"}, "Puerto no válido: 0 (debe ser un número de 1 a 65535)"},
    {{"--headless", "-p"}, "Falta el valor de -p"},
    {{"--headless", "-pdos"}, "Puerto no válido: dos (debe ser un número de 1 a 65535)"},
    {{"--headless=1"}, "--headless no lleva valor"},
    {{"--add-user", "a", "--del-user", "b"}, "Use solo una de --headless, --add-user y --del-user"},
    {{"--root", "/tmp"}, "--root solo vale con --headless"},
    {{"-p", "8080"}, "-p solo vale con --headless"},
    {{"/srv/compartir"}, "Falta --headless, --add-user o --del-user"},
    {{"-platform", "offscreen", "-p", "8080"}, "Opción desconocida: -platform"},
    {{"--headless", "-platform", "offscreen"}, "Opción desconocida: -platform"},
    {{"--add-user", "a", "--port", "81"}, "--port solo vale con --headless"},
    {{"--add-user", "a", "-l"}, "-l solo vale con --headless"},
    {{"--del-user", "a", "--upload"}, "--upload solo vale con --headless"},
    {{"--add-user", "a", "--hidden"}, "--hidden solo vale con --headless"},
    {{"--headless", "--hidden=1"}, "--hidden no lleva valor"},
    {{"--del-user", "a", "--write"}, "--write solo vale con --headless"},
    {{"--headless", "--write=sí"}, "--write no lleva valor"},
    {{"--add-user", "a", "--no-announce"}, "--no-announce solo vale con --headless"},
    {{"--headless", "--no-announce=1"}, "--no-announce no lleva valor"},
    {{"--add-user", "a", "carpeta"}, "Argumento inesperado: carpeta"},
    {{"--headless", "uno", "dos"}, "Argumento inesperado: dos"},
    {{"--headless", "uno", "--root", "dos"}, "La carpeta se da una sola vez: --root y uno"},
    {{"--headless", "--root", "a", "--root=b"}, "La carpeta se da una sola vez: --root y --root"},
    {{"--headless", "--settings="}, "Falta el valor de --settings"},
    {{"--headless", "-l", "--no-list"}, "Use solo una de -l y --no-list"},
    {{"--headless", "--open", "--restricted"}, "Use solo una de --open y --restricted"},
    {{"--headless", "--list=1"}, "--list no lleva valor"},
    {{"--headless", "-V=1"}, "Opción desconocida: -V=1"},
  };
  // A row that the parser wrongly accepts fails here as well, because Refusal then returns
  // "(accepted)", which equals none of the expected messages.
  for (const auto& [Args, Message] : Refused) ExpectRefused(Args, Message);
}

TEST(ParseCommandLine, LeavesTheToolkitsOwnOptionsToTheWindow) {
  // Lines made only of toolkit options, with their values, must come back as mode None and not as
  // an error. The value of an option must be recognised with it: "offscreen" or ":1" taken on its
  // own would look like a folder argument, which is refused without a command.
  const std::vector<std::string> Window[] = {
    {}, {"-platform", "offscreen"}, {"-style=fusion", "-reverse"}, {"-display", ":1", "-qwindowtitle", "x"},
  };
  for (const auto& Args : Window) {
    SCOPED_TRACE(Args.empty() ? "(none)" : Args.front());
    EXPECT_EQ(ParseCommandLine(Args).Mode, TCommandLine::None);
  }
  // A toolkit option without its value is not the window's.
  EXPECT_THROW(ParseCommandLine({"-platform"}), ECommandLineError);
}

TEST(ParseCommandLine, TakesTheServingChoicesOfOneRun) {
  // The optional members separate "not said" from a choice: List is empty when no listing option
  // was given, true after -l or --list and false after --no-list. Hidden, Write and NoAnnounce
  // have defaults so that a row may stop after Upload; a new member belongs at the end, or the
  // values of the existing rows shift.
  struct Case {
    std::vector<std::string> Args;
    std::optional<std::string> Root, Bind;
    std::optional<bool> List, Restrict;
    bool Upload;
    bool Hidden = false;
    bool Write = false;
    bool NoAnnounce = false;
  };
  // After `--` an argument is a folder even if it starts with a dash, so "-raro" is the root, and
  // a lone "-" is a folder too. Repeating the same choice is no conflict, unlike -l with
  // --no-list. The brackets around an IPv6 address are removed: `-b[fe80::1]` is stored as
  // "fe80::1".
  const Case Cases[] = {
    {{"--headless"}, {}, {}, {}, {}, false},
    {{"--headless", "/srv/a b"}, "/srv/a b", {}, {}, {}, false},
    {{"/srv/a", "--headless", "-l"}, "/srv/a", {}, true, {}, false},
    {{"--headless", "--", "-raro"}, "-raro", {}, {}, {}, false},
    {{"--headless", "-"}, "-", {}, {}, {}, false},
    {{"--headless", "--root=/x", "--no-list", "--no-list"}, "/x", {}, false, {}, false},
    {{"--headless", "-b", "127.0.0.1", "--restricted"}, {}, "127.0.0.1", {}, true, false},
    {{"--headless", "--bind=::1", "--open", "--upload"}, {}, "::1", {}, false, true},
    {{"--headless", "-b[fe80::1]"}, {}, "fe80::1", {}, {}, false},
    {{"--headless", "--bind", "0.0.0.0", "--list"}, {}, "0.0.0.0", true, {}, false},
    {{"--headless", "--hidden", "/srv/casa"}, "/srv/casa", {}, {}, {}, false, true},
    {{"--headless", "--write", "/srv/casa"}, "/srv/casa", {}, {}, {}, false, false, true},
    {{"--headless", "--upload", "--write", "--write"}, {}, {}, {}, {}, true, false, true},
    {{"--headless", "--no-announce", "/srv/casa"}, "/srv/casa", {}, {}, {}, false, false, false, true},
  };
  for (const Case& C : Cases) {
    // The last argument tells the rows apart better than the first, which is often --headless.
    // back() needs a non-empty list, and each row has at least --headless.
    SCOPED_TRACE(C.Args.back());
    TCommandLine Line = ParseCommandLine(C.Args);
    EXPECT_EQ(Line.Mode, TCommandLine::Headless);
    EXPECT_EQ(Line.Root, C.Root);
    EXPECT_EQ(Line.Bind, C.Bind);
    EXPECT_EQ(Line.ListDirectories, C.List);
    EXPECT_EQ(Line.RestrictUsers, C.Restrict);
    EXPECT_EQ(Line.Upload, C.Upload);
    EXPECT_EQ(Line.Hidden, C.Hidden);
    EXPECT_EQ(Line.Write, C.Write);
    EXPECT_EQ(Line.NoAnnounce, C.NoAnnounce);
  }
  // Binding takes numeric addresses, not names. The list covers a number above 255, an IPv4
  // address with a part missing, brackets around IPv4, a zone suffix and a bracket that is never
  // closed.
  for (const char* Address : {"localhost", "127.0.0.256", "1.2.3", "[127.0.0.1]", "::1%lo", "[::1", ""}) {
    SCOPED_TRACE(Address);
    try {
      ParseCommandLine({"--headless", "-b", Address});
      // Reached only when the parser did not throw; without it an accepted address would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const ECommandLineError& E) {
      // Only the start of the message is fixed, up to the address as typed and the space after it.
      // The explanation that follows may change without breaking this test.
      EXPECT_TRUE(E.Message.starts_with(std::string("Dirección no válida: ") + Address + " ")) << E.Message;
    }
  }
}

TEST(DisplayAvailable, NeedsADisplayOrAToolkitPlatform) {
  // The three pointers are values for environment variables, where nullptr means that the variable
  // is removed for that row.
  struct Case {
    const char* Display;
    const char* Wayland;
    const char* Platform;
    std::vector<std::string> Args;
    bool Available;
  };
  // One source is enough: a display variable, a platform variable, or a -platform or -display
  // argument. The -reverse row shows that a toolkit option as such does not count, since it names
  // no display.
  const Case Cases[] = {
    {nullptr, nullptr, nullptr, {}, false},
    {"", "", "", {}, false},
    {":0", nullptr, nullptr, {}, true},
    {nullptr, "wayland-0", nullptr, {}, true},
    {nullptr, nullptr, "offscreen", {}, true},
    {nullptr, nullptr, nullptr, {"-platform", "offscreen"}, true},
    {nullptr, nullptr, nullptr, {"-display", ":1"}, true},
    {nullptr, nullptr, nullptr, {"-reverse"}, false},
  };
  // The order must match that of Values in the loop below, because both arrays are walked with the
  // same index.
  const char* const Names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  // The environment is shared by the whole test process, so the real values are kept to be put
  // back at the end. They are copied into strings because a pointer from getenv may stop being
  // valid after setenv.
  std::optional<std::string> Saved[3];
  for (int I = 0; I < 3; ++I)
    if (const char* V = std::getenv(Names[I])) Saved[I] = V;
  for (const Case& C : Cases) {
    const char* Values[] = {C.Display, C.Wayland, C.Platform};
    // The last argument of setenv asks to overwrite, so that a row replaces what the previous one
    // left. Variables that a row does not set must be removed for the same reason.
    for (int I = 0; I < 3; ++I) Values[I] ? ::setenv(Names[I], Values[I], 1) : ::unsetenv(Names[I]);
    EXPECT_EQ(DisplayAvailable(C.Args), C.Available)
        << (C.Display ? C.Display : "-") << " " << (C.Wayland ? C.Wayland : "-") << " " << (C.Platform ? C.Platform : "-")
        << " " << (C.Args.empty() ? "" : C.Args.front());
  }
  // The rows are checked with EXPECT, which does not leave the test, so this restore also runs
  // after a failing row. A variable that was not set before is removed again.
  for (int I = 0; I < 3; ++I) Saved[I] ? ::setenv(Names[I], Saved[I]->c_str(), 1) : ::unsetenv(Names[I]);
}

TEST(ParseCommandLine, TakesTheHttpsOptionsForHeadlessOnly) {
  // Https, the certificate and the key are read independently of each other. Naming a certificate
  // pair does not turn Https on, as the row with c.pem and k.pem alone shows.
  struct Case {
    std::vector<std::string> Args;
    bool Https;
    std::optional<std::string> Cert, Key;
    bool Qr;
  };
  const Case Cases[] = {
    {{"--headless"}, false, {}, {}, false},
    {{"--headless", "--https"}, true, {}, {}, false},
    {{"--headless", "--tls-cert", "c.pem", "--tls-key=k.pem"}, false, "c.pem", "k.pem", false},
    {{"--tls-key", "k.pem", "--headless", "--tls-cert=c.pem", "--https"}, true, "c.pem", "k.pem", false},
    // Half a pair parses; serving refuses it with status 1.
    {{"--headless", "--tls-cert", "c.pem"}, false, "c.pem", {}, false},
    {{"--headless", "--qr"}, false, {}, {}, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Args.back());
    TCommandLine Line = ParseCommandLine(C.Args);
    EXPECT_EQ(Line.Mode, TCommandLine::Headless);
    EXPECT_EQ(Line.Https, C.Https);
    EXPECT_EQ(Line.TlsCert, C.Cert);
    EXPECT_EQ(Line.TlsKey, C.Key);
    EXPECT_EQ(Line.Qr, C.Qr);
  }
  // The first row matters most: --https on its own is refused and not passed on to the window,
  // although no other command was given.
  const std::pair<std::vector<std::string>, std::string> Refused[] = {
    {{"--https"}, "--https solo vale con --headless"},
    {{"--add-user", "a", "--https"}, "--https solo vale con --headless"},
    {{"--del-user", "a", "--tls-key", "k"}, "--tls-key solo vale con --headless"},
    {{"--add-user", "a", "--qr"}, "--qr solo vale con --headless"},
    {{"--headless", "--https=1"}, "--https no lleva valor"},
    {{"--headless", "--qr=si"}, "--qr no lleva valor"},
    {{"--headless", "--tls-cert"}, "Falta el valor de --tls-cert"},
    {{"--headless", "--tls-key="}, "Falta el valor de --tls-key"},
  };
  for (const auto& [Args, Message] : Refused) ExpectRefused(Args, Message);
}

TEST(ParseCommandLine, TakesTheAllowedHostNamesOfOneRun) {
  EXPECT_TRUE(ParseCommandLine({"--headless"}).AllowedHosts.empty());
  // Names are stored in lower case and without the final dot, so "NAS.Casa." becomes "nas.casa".
  // They keep the order of the arguments, and duplicates stay: the last name equals the first once
  // both are normalised. The brackets of "[::1]" are kept here, whereas --bind removes them.
  TCommandLine Line = ParseCommandLine({"--headless", "--allow-host", "NAS.Casa.", "--allow-host=fotos.lan", "--allow-host",
                                        "[::1]", "--allow-host", "nas.casa"});
  EXPECT_EQ(Line.AllowedHosts, (std::vector<std::string>{"nas.casa", "fotos.lan", "[::1]", "nas.casa"}));
  // A port after the name is refused and not cut off, and the message quotes the whole text that
  // was given.
  const std::pair<std::vector<std::string>, std::string> Refused[] = {
    {{"--headless", "--allow-host"}, "Falta el valor de --allow-host"},
    {{"--headless", "--allow-host", "nas.casa:8080"},
     "Nombre no válido para --allow-host: nas.casa:8080 (debe ser un nombre de equipo, como nas.local, sin puerto)"},
    {{"--headless", "--allow-host=mal nombre"},
     "Nombre no válido para --allow-host: mal nombre (debe ser un nombre de equipo, como nas.local, sin puerto)"},
    {{"--headless", "--allow-host="}, "Falta el valor de --allow-host"},
    {{"--add-user", "a", "--allow-host", "nas.casa"}, "--allow-host solo vale con --headless"},
  };
  for (const auto& [Args, Message] : Refused) ExpectRefused(Args, Message);
}

TEST(LocaleIsUtf8, ReadsTheFirstLocaleVariableSet) {
  struct Case {
    const char* All;
    const char* Ctype;
    const char* Lang;
    bool Utf8;
  };
  // The variables are consulted in the order LC_ALL, LC_CTYPE, LANG, and the first one that is set
  // decides alone. LC_ALL=C therefore gives false although the other two name UTF-8, and
  // LC_CTYPE=C.utf8 gives true although LANG is C. Both spellings, "UTF-8" and "utf8", count. With
  // nothing set the answer is false.
  const Case Cases[] = {
    {nullptr, nullptr, "es_AR.UTF-8", true},
    {nullptr, "C.utf8", "C", true},
    {"C", "es_AR.UTF-8", "es_AR.UTF-8", false},
    {"", "", "es_ES.ISO-8859-1", false},
    {nullptr, nullptr, nullptr, false},
  };
  const char* const Names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  // Saved and restored as in the display test, since later tests in this process read the same
  // environment.
  std::optional<std::string> Saved[3];
  for (int I = 0; I < 3; ++I)
    if (const char* V = std::getenv(Names[I])) Saved[I] = V;
  for (const Case& C : Cases) {
    const char* Values[] = {C.All, C.Ctype, C.Lang};
    for (int I = 0; I < 3; ++I) Values[I] ? ::setenv(Names[I], Values[I], 1) : ::unsetenv(Names[I]);
    EXPECT_EQ(LocaleIsUtf8(), C.Utf8) << (C.All ? C.All : "-") << " " << (C.Ctype ? C.Ctype : "-") << " "
                                      << (C.Lang ? C.Lang : "-");
  }
  for (int I = 0; I < 3; ++I) Saved[I] ? ::setenv(Names[I], Saved[I]->c_str(), 1) : ::unsetenv(Names[I]);
}

TEST(LineOutput, WritesQueuedLinesInOrderAndCountsWhatAFullQueueDropped) {
  int Pipe[2];
  // Both ends are non-blocking. The write end must be, so that a full pipe returns control to
  // WriteSome, and the read end must be, so that the reading loop below stops at an empty pipe
  // instead of waiting for ever.
  ASSERT_EQ(::pipe2(Pipe, O_NONBLOCK | O_CLOEXEC), 0);
  TLineOutput Output(Pipe[1]);
  ASSERT_GE(Output.WakeFd(), 0);
  // The length follows the queue's own bound, so the test stays right if MaxQueued changes: one
  // such line fits and the second does not.
  const std::string Long(TLineOutput::MaxQueued / 2, 'x');
  Output.Push(Long);
  Output.Push(Long);  // would pass the bound: dropped
  // A short line still fits after the drop. It lets the test see that the notice about the lost
  // line is printed where that line would have been, before this one.
  Output.Push("ultima");
  std::string Read;
  char Buffer[65536];
  // Writing and reading take turns because the pipe may hold less than the long line; each round
  // empties it to make room for the next write. The limit of 1000 rounds turns an output that
  // never finishes into a failed check and not a hanging test.
  for (int I = 0; I < 1000 && Output.Pending(); ++I) {
    Output.WriteSome();
    ssize_t N;
    while ((N = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0) Read.append(Buffer, size_t(N));
  }
  EXPECT_FALSE(Output.Pending());
  EXPECT_EQ(Read, Long + "\n(1 líneas del historial no se mostraron: la salida no las tomaba)\nultima\n");
  ::close(Pipe[0]);
  ::close(Pipe[1]);
}

TEST(LineOutput, AReaderThatWentAwayEndsTheOutputNotTheCaller) {
  int Pipe[2];
  ASSERT_EQ(::pipe2(Pipe, O_NONBLOCK | O_CLOEXEC), 0);
  ::close(Pipe[0]);
  ::signal(SIGPIPE, SIG_IGN);
  TLineOutput Output(Pipe[1]);
  Output.Push("uno");
  // Writing to a pipe whose read end is closed fails with EPIPE and raises SIGPIPE, whose default
  // action would end the test process; that is why the signal is ignored before this call. After
  // the failure nothing may stay pending, as no reader can come back to take it.
  Output.WriteSome();
  EXPECT_FALSE(Output.Pending());
  Output.Push("dos");  // goes nowhere, waits for nothing
  EXPECT_FALSE(Output.Pending());
  // Nothing is pending at this point, so the test only needs this call to return.
  Output.Drain(std::chrono::milliseconds(100));
  ::close(Pipe[1]);
}

TEST(WithLineFeeds, TurnsTheWindowsLineBreaksIntoLineFeeds) {
  // A lone carriage return and the pair of carriage return and line feed each become a single line
  // feed. Replacing every carriage return by itself would turn the pair into two breaks.
  EXPECT_EQ(WithLineFeeds("a\rb\r\nc\nd"), "a\nb\nc\nd");
  EXPECT_EQ(WithLineFeeds(""), "");
}

TEST(ShellWord, QuotesWhatTheShellWouldSplitOrExpand) {
  // Plain paths stay unquoted, others go between single quotes, where the shell expands nothing. A
  // single quote cannot appear inside such quotes, so it is written by closing them, adding an
  // escaped quote and opening them again: it's becomes 'it'\''s'. Letters outside ASCII are quoted
  // too, and an empty text needs '' to remain an argument at all.
  const std::pair<std::string, std::string> Cases[] = {
    {"./run.sh", "./run.sh"},
    {"/srv/a-b_c/Tarvelo.ini", "/srv/a-b_c/Tarvelo.ini"},
    {"/home/ana/mis fuentes/run.sh", "'/home/ana/mis fuentes/run.sh'"},
    {"it's", "'it'\\''s'"},
    {"~/x", "'~/x'"},
    {"$HOME/x", "'$HOME/x'"},
    {"ñandú.ini", "'ñandú.ini'"},
    {"", "''"},
  };
  for (const auto& [Text, Word] : Cases) EXPECT_EQ(ShellWord(Text), Word) << Text;
}
