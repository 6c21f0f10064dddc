// The command line without a process: which command the arguments ask for, and the queue of
// history lines a headless server prints (a reader that stalls or goes away).
#include "AppTexts.h"
#include "CommandLine.h"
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
