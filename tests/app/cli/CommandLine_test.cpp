// The command line without a process: which command the arguments ask for, and the queue of
// history lines a headless server prints (a reader that stalls or goes away).
#include "AppTexts.h"
#include "CommandLine.h"
#include "HeadlessServe.h"
#include "LineOutput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct TParseCase {
  std::vector<std::string> Args;
  TCommandLine::TMode Mode;
  std::string UserName;
  std::optional<int> Port;
};

} // namespace

TEST(ParseCommandLine, ChoosesTheCommand) {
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
  };
  for (const TParseCase& C : Cases) {
    SCOPED_TRACE(C.Args.empty() ? "(none)" : C.Args.front());
    TCommandLine Line = ParseCommandLine(C.Args);
    EXPECT_EQ(Line.Mode, C.Mode);
    EXPECT_EQ(Line.UserName, C.UserName);
    EXPECT_EQ(Line.Port, C.Port);
  }
}

TEST(ParseCommandLine, RefusesWhatItDoesNotUnderstand) {
  const std::vector<std::string> Refused[] = {
    {"--bogus"}, {"--headless", "--port", "0"}, {"--headless", "--port"}, {"--headless=1"},
    {"--add-user", "a", "--del-user", "b"}, {"--root", "/tmp"}, {"--add-user", "a", "--port", "81"},
    {"--headless", "stray"}, {"--headless", "--settings="},
  };
  for (const auto& Args : Refused) {
    SCOPED_TRACE(Args.front() + (Args.size() > 1 ? " " + Args[1] : ""));
    EXPECT_THROW(ParseCommandLine(Args), ECommandLineError);
  }
}

TEST(ParseCommandLine, TakesTheHttpsOptionsForHeadlessOnly) {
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
  const std::pair<std::vector<std::string>, std::string> Refused[] = {
    {{"--https"}, "Falta --headless, --add-user o --del-user"},
    {{"--add-user", "a", "--https"}, "--https solo vale con --headless"},
    {{"--del-user", "a", "--tls-key", "k"}, "--tls-key solo vale con --headless"},
    {{"--add-user", "a", "--qr"}, "--qr solo vale con --headless"},
    {{"--headless", "--https=1"}, "--https no lleva valor"},
    {{"--headless", "--qr=si"}, "--qr no lleva valor"},
    {{"--headless", "--tls-cert"}, "Falta el valor de --tls-cert"},
    {{"--headless", "--tls-key="}, "Falta el valor de --tls-key"},
  };
  for (const auto& [Args, Message] : Refused) {
    SCOPED_TRACE(Message);
    try {
      ParseCommandLine(Args);
      ADD_FAILURE() << "accepted";
    } catch (const ECommandLineError& E) {
      EXPECT_EQ(E.Message, Message);
    }
  }
}

TEST(LocaleIsUtf8, ReadsTheFirstLocaleVariableSet) {
  struct Case {
    const char* All;
    const char* Ctype;
    const char* Lang;
    bool Utf8;
  };
  const Case Cases[] = {
    {nullptr, nullptr, "es_AR.UTF-8", true},
    {nullptr, "C.utf8", "C", true},
    {"C", "es_AR.UTF-8", "es_AR.UTF-8", false},
    {"", "", "es_ES.ISO-8859-1", false},
    {nullptr, nullptr, nullptr, false},
  };
  const char* const Names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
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
  ASSERT_EQ(::pipe2(Pipe, O_NONBLOCK | O_CLOEXEC), 0);
  TLineOutput Output(Pipe[1]);
  ASSERT_GE(Output.WakeFd(), 0);
  const std::string Long(TLineOutput::MaxQueued / 2, 'x');
  Output.Push(Long);
  Output.Push(Long);  // would pass the bound: dropped
  Output.Push("ultima");
  std::string Read;
  char Buffer[65536];
  for (int I = 0; I < 1000 && Output.Pending(); ++I) {
    Output.WriteSome();
    ssize_t N;
    while ((N = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0) Read.append(Buffer, size_t(N));
  }
  EXPECT_FALSE(Output.Pending());
  EXPECT_EQ(Read, Long + "\n(1 lineas del historial no se mostraron: la salida no las tomaba)\nultima\n");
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
  Output.WriteSome();
  EXPECT_FALSE(Output.Pending());
  Output.Push("dos");  // goes nowhere, waits for nothing
  EXPECT_FALSE(Output.Pending());
  Output.Drain(std::chrono::milliseconds(100));
  ::close(Pipe[1]);
}

TEST(WithLineFeeds, TurnsTheWindowsLineBreaksIntoLineFeeds) {
  EXPECT_EQ(WithLineFeeds("a\rb\r\nc\nd"), "a\nb\nc\nd");
  EXPECT_EQ(WithLineFeeds(""), "");
}
