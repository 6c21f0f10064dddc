/*
 * Reads lines from standard input, and passwords with the terminal's echo off. ReadNewPassword
 * asks twice on a terminal and compares the answers; from a pipe or file it takes one line without
 * a prompt. ReadHidden keeps the terminal's state in a global, from which the signal handler
 * restores it.
 */
#include "PasswordPrompt.h"

#include "CliTexts.h"
#include "LineOutput.h"

#include <cerrno>
#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace {

struct termios SavedTerminal;
volatile sig_atomic_t TerminalChanged = 0;

// Raising the signal again under its default action ends the program as that signal would have
// without the handler.
extern "C" void RestoreTerminalAndDie(int Signal) {
  if (TerminalChanged) ::tcsetattr(STDIN_FILENO, TCSANOW, &SavedTerminal);
  ::signal(Signal, SIG_DFL);
  ::raise(Signal);
}

/// A line typed on the terminal with its echo off.
std::string ReadHidden(const std::string& Prompt) {
  struct termios Hidden;
  bool Changed = ::tcgetattr(STDIN_FILENO, &SavedTerminal) == 0;
  struct sigaction Old[4], Restore {};
  const int Signals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  if (Changed) {
    Restore.sa_handler = RestoreTerminalAndDie;
    sigemptyset(&Restore.sa_mask);
    for (int I = 0; I < 4; ++I) ::sigaction(Signals[I], &Restore, &Old[I]);
    Hidden = SavedTerminal;
    Hidden.c_lflag &= ~tcflag_t(ECHO);
    Hidden.c_lflag |= ECHONL;
    // Set before the echo goes off, so a signal between the two steps still restores it.
    TerminalChanged = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Hidden);
  }
  // Asked only once the echo is off, so nothing typed after the prompt is ever shown.
  WriteAll(STDERR_FILENO, Prompt);
  std::string Line;
  ReadInputLine(Line);
  if (Changed) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &SavedTerminal);
    TerminalChanged = 0;
    for (int I = 0; I < 4; ++I) ::sigaction(Signals[I], &Old[I], nullptr);
  }
  return Line;
}

} // namespace

bool ReadInputLine(std::string& Line) {
  Line.clear();
  bool Any = false;
  for (;;) {
    char C;
    // One byte at a time, so nothing after the line end is taken from the next read.
    ssize_t N = ::read(STDIN_FILENO, &C, 1);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Any = true;
    if (C == '\n') break;
    Line += C;
  }
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  // An empty line gives true; end of input before the first byte gives false.
  return Any;
}

bool ReadNewPassword(std::string& Password) {
  if (!::isatty(STDIN_FILENO)) {
    ReadInputLine(Password);
    return true;
  }
  Password = ReadHidden(SPasswordPrompt.Text());
  if (Password.empty()) return true;  // refused as empty by the table's own rule
  if (ReadHidden(SPasswordAgain.Text()) != Password) {
    PrintLine(STDERR_FILENO, SPasswordMismatch.Text());
    return false;
  }
  return true;
}
