/*
 * Runs the program from the command line: it serves over HTTP without a window, or adds or removes
 * one user in the settings file. RunCommandLine parses the arguments, tells the caller through
 * Handled whether they were dealt with here, and hands the parsed line to one function per mode,
 * whose result is the exit status. While serving, connection threads only push history lines into
 * a bounded queue; the main thread alone writes them, in a poll loop that also waits for the stop
 * signals. Error messages go to standard error.
 */
#include "Headless.h"

#include "AppFolder.h"
#include "AppTexts.h"
#include "FileRequestHandler.h"
#include "HistoryModel.h"
#include "IdCustomHTTPServer.h"
#include "ServerAddresses.h"
#include "ServerState.h"
#include "SettingsFile.h"
#include "UserTable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

// Texts of the command line.
inline const TResourceString SUsage{"SUsage",
  "Uso: tarvelo [opciones]\n"
  "Sin opciones abre la ventana de Tarvelo.\n"
  "\n"
  "  --headless          sirve sin ventana, con la carpeta raiz, el listado de directorios,\n"
  "                      el acceso restringido, el historial y los usuarios del archivo de\n"
  "                      configuracion. Muestra las direcciones a abrir y escribe cada linea\n"
  "                      del historial en la salida estandar. Ctrl+C (SIGINT) o SIGTERM lo\n"
  "                      detienen.\n"
  "  --root CARPETA      con --headless: la carpeta raiz de esta ejecucion (no se guarda)\n"
  "  --port N            con --headless: el puerto de esta ejecucion, de 1 a 65535 (no se\n"
  "                      guarda); sin el, 80\n"
  "  --add-user NOMBRE   agrega un usuario a la tabla; la contrasena se lee sin eco de la\n"
  "                      terminal, o como una linea de la entrada estandar cuando no es una\n"
  "                      terminal\n"
  "  --del-user NOMBRE   elimina un usuario de la tabla\n"
  "  --settings ARCHIVO  usa ese archivo de configuracion en lugar de\n"
  "                      %s\n"
  "  --help              muestra esta ayuda\n"
  "\n"
  "Estado de salida: 0 correcto, 1 error, 2 opciones no validas.\n"};
inline const TResourceString SUnknownOption{"SUnknownOption", "Opcion desconocida: %s"};
inline const TResourceString SMissingValue{"SMissingValue", "Falta el valor de %s"};
inline const TResourceString SNoValueTaken{"SNoValueTaken", "%s no lleva valor"};
inline const TResourceString SUnexpectedArgument{"SUnexpectedArgument", "Argumento inesperado: %s"};
inline const TResourceString SBadPort{"SBadPort", "Puerto no valido: %s (debe ser un numero de 1 a 65535)"};
inline const TResourceString SOneMode{"SOneMode", "Use solo una de --headless, --add-user y --del-user"};
inline const TResourceString SNoMode{"SNoMode", "Falta --headless, --add-user o --del-user"};
inline const TResourceString SOnlyHeadless{"SOnlyHeadless", "%s solo vale con --headless"};
inline const TResourceString SSeeHelp{"SSeeHelp", "Vea: tarvelo --help"};
inline const TResourceString SUserOrPasswordEmpty{"SUserOrPasswordEmpty",
  "El nombre de usuario y la contrasena no pueden estar vacios."};
// The 16 in this text is typed by hand and has to follow MaxEntryLength when that changes.
inline const TResourceString SUserOrPasswordTooLong{"SUserOrPasswordTooLong",
  "El nombre de usuario y la contrasena admiten hasta 16 caracteres."};
inline const TResourceString SUserAdded{"SUserAdded", "Usuario agregado: %s"};
inline const TResourceString SUserDeleted{"SUserDeleted", "Usuario eliminado: %s"};
inline const TResourceString SUserMissing{"SUserMissing", "Usuario no existe: %s"};
inline const TResourceString SPasswordPrompt{"SPasswordPrompt", "Contrasena: "};
inline const TResourceString SPasswordAgain{"SPasswordAgain", "Repita la contrasena: "};
inline const TResourceString SPasswordMismatch{"SPasswordMismatch", "Las contrasenas no coinciden."};
inline const TResourceString SServing{"SServing", "Tarvelo v1.2 sirviendo %s en el puerto %d"};
inline const TResourceString SOpenAt{"SOpenAt", "Abra en el navegador:"};
inline const TResourceString SStopHint{"SStopHint", "Ctrl+C detiene el servidor."};
inline const TResourceString SStopped{"SStopped", "Servidor detenido."};
inline const TResourceString SLinesDropped{"SLinesDropped",
  "(%llu lineas del historial no se mostraron: la salida no las tomaba)"};
inline const TResourceString SPortNeedsRight{"SPortNeedsRight",
  "Los puertos menores que 1024 requieren un permiso: sudo setcap cap_net_bind_service=+ep %s"};

namespace {

// ---------------------------------------------------------------------------
// Writing

/// A window text for a terminal: its line breaks ("\r" in a message box) as "\n".
std::string ForTerminal(std::string Text) {
  std::string Out;
  // A "\r\n" pair becomes one "\n", because the index skips its second character; a lone "\r"
  // becomes a "\n" as well.
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] == '\r') {
      Out += '\n';
      if (I + 1 < Text.size() && Text[I + 1] == '\n') ++I;
    } else {
      Out += Text[I];
    }
  }
  return Out;
}

/// An error's message as the window's error box shows it: a full stop added when the last
/// character sorts after it.
std::string ErrorText(std::string Message) {
  // The full stop is 0x2E, so letters and digits get one added, while ")" (0x29) and a final "."
  // do not; a second pass thus changes nothing. The cast keeps UTF-8 bytes from 0x80 up from
  // comparing as negative.
  if (!Message.empty() && static_cast<unsigned char>(Message.back()) > '.') Message += '.';
  return Message;
}

void WriteAll(int Fd, std::string_view Text) {
  while (!Text.empty()) {
    ssize_t N = ::write(Fd, Text.data(), Text.size());
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return;
    Text.remove_prefix(size_t(N));
  }
}

void PrintLine(int Fd, const std::string& Line) { WriteAll(Fd, ForTerminal(Line) + "\n"); }

/// Fills descriptors 0 to 2 when the program was started without them, so that no socket
/// the server opens ever takes the number of standard output.
void KeepStandardDescriptors() {
  // open returns the lowest free number and the loop goes upwards, so a missing descriptor is
  // normally filled by open itself; dup2 covers the case where another number comes back.
  for (int Fd = 0; Fd <= 2; ++Fd)
    if (::fcntl(Fd, F_GETFD) < 0 && errno == EBADF) {
      int Null = ::open("/dev/null", O_RDWR);
      if (Null >= 0 && Null != Fd) {
        ::dup2(Null, Fd);
        ::close(Null);
      }
    }
}

/// Lines for standard output. Connection threads only queue them; the main thread writes
/// them when the output takes them, so a slow or closed reader never holds up serving: a
/// full queue drops lines (and says so later), a failed write ends the output, not the server.
class TLineOutput {
public:
  static constexpr size_t MaxQueued = 1 << 20;
  /// A pipe with room takes this much without blocking.
  static constexpr size_t Piece = PIPE_BUF;

  explicit TLineOutput(int AFd) : Fd(AFd), Wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TLineOutput() {
    if (Wake >= 0) ::close(Wake);
  }
  TLineOutput(const TLineOutput&) = delete;
  TLineOutput& operator=(const TLineOutput&) = delete;

  /// Any thread; never waits for the output.
  void Push(const std::string& Line) {
    bool WasEmpty;
    {
      std::lock_guard Guard(Lock);
      if (Broken) return;
      // Noted before the line goes in: a wake-up is needed only when the queue turns from empty to
      // filled, since the loop in Serve keeps polling by itself while lines are pending.
      WasEmpty = Queue.size() == Done;
      // The extra 1 is the line end. With 1048500 bytes waiting, a line of 100 needs 101 more,
      // which passes 1048576, so it is dropped and counted.
      if (Queue.size() - Done + Line.size() + 1 > MaxQueued) {
        ++Dropped;
        return;
      }
      // The first line that fits again is preceded by the number lost, so the gap shows at its
      // place in the history.
      if (Dropped) {
        Queue += Format(SLinesDropped.Text().c_str(), static_cast<unsigned long long>(Dropped)) + "\n";
        Dropped = 0;
      }
      Queue += Line;
      Queue += '\n';
    }
    if (WasEmpty && Wake >= 0) {
      uint64_t One = 1;
      (void)!::write(Wake, &One, sizeof One);
    }
  }

  int WakeFd() const { return Wake; }
  int OutputFd() const { return Fd; }
  // Reading resets the eventfd's counter to zero; left unread, it would make every later poll
  // return at once.
  void TakeWake() {
    uint64_t Count;
    (void)!::read(Wake, &Count, sizeof Count);
  }
  bool Pending() {
    std::lock_guard Guard(Lock);
    return !Broken && Queue.size() > Done;
  }

  /// One write of at most a pipe's atomic size; call when the output is writable.
  void WriteSome() {
    // The bytes are copied out so that the write runs without the lock and Push never waits behind
    // it. Push can only append meanwhile, so Done still marks the copied bytes, provided that a
    // single thread calls this.
    std::string Chunk;
    {
      std::lock_guard Guard(Lock);
      if (Broken || Queue.size() == Done) return;
      Chunk = Queue.substr(Done, Piece);
    }
    ssize_t N = ::write(Fd, Chunk.data(), Chunk.size());
    std::lock_guard Guard(Lock);
    if (N > 0) {
      Done += size_t(N);
      // Erasing at each write would shift the remaining bytes every time, so written ones stay
      // until the queue is used up or more than 1 MiB of them has gathered. With full 4096-byte
      // writes, the 256th reaches exactly 1048576 and the 257th erases.
      if (Done == Queue.size() || Done > MaxQueued) {
        Queue.erase(0, Done);
        Done = 0;
      }
    } else if (N < 0 && errno != EINTR && errno != EAGAIN) {
      Broken = true;  // closed pipe, full disk: the lines have nowhere to go
      Queue.clear();
      Done = 0;
    }
  }

  /// Writes what is queued, waiting at most `Limit` for the output to take it.
  void Drain(std::chrono::milliseconds Limit) {
    // The limit covers the whole drain: the end is fixed once, and every round polls only for what
    // is left of it.
    auto End = std::chrono::steady_clock::now() + Limit;
    while (Pending()) {
      auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now());
      if (Left.count() <= 0) return;
      pollfd P{Fd, POLLOUT, 0};
      int R = ::poll(&P, 1, int(Left.count()));
      if (R < 0 && errno == EINTR) continue;
      if (R <= 0) return;
      WriteSome();
    }
  }

private:
  const int Fd;
  const int Wake;
  std::mutex Lock;  // guards Queue, Done, Dropped, Broken
  std::string Queue;
  size_t Done = 0;  // bytes of Queue already written
  unsigned long long Dropped = 0;
  bool Broken = false;
};

// ---------------------------------------------------------------------------
// Arguments

bool ParsePort(const std::string& Text, int& Port) {
  // Five digits at most keep stoi within int, the largest input being 99999. "00080" passes as 80;
  // "65536" fails only at the range check, with Port already overwritten.
  if (Text.empty() || Text.size() > 5 || !std::all_of(Text.begin(), Text.end(), [](char C) { return C >= '0' && C <= '9'; }))
    return false;
  Port = std::stoi(Text);
  return Port >= 1 && Port <= 65535;
}

std::string DefaultSettingsFile() { return AppFolder() + AppSettingsFileName; }

// setcap works on a file, so the hint needs the real path behind the link; the bare name stands in
// when that cannot be read.
std::string ExecutablePath() {
  std::error_code Ec;
  auto P = std::filesystem::read_symlink("/proc/self/exe", Ec);
  return Ec ? std::string("tarvelo") : P.string();
}

// ---------------------------------------------------------------------------
// Passwords

struct termios SavedTerminal;
volatile sig_atomic_t TerminalChanged = 0;

// With the echo back, the default action is reinstated and the same signal raised again, so the
// parent process sees what ended the program. The signal is blocked while its handler runs and
// takes effect on return.
extern "C" void RestoreTerminalAndDie(int Signal) {
  if (TerminalChanged) ::tcsetattr(STDIN_FILENO, TCSANOW, &SavedTerminal);
  ::signal(Signal, SIG_DFL);
  ::raise(Signal);
}

/// One line from standard input without its line end; false at the end of input with
/// nothing read.
bool ReadInputLine(std::string& Line) {
  Line.clear();
  bool Any = false;
  // Reads byte by byte so that nothing beyond the line end is taken; what follows stays in the
  // descriptor for the next read.
  for (;;) {
    char C;
    ssize_t N = ::read(STDIN_FILENO, &C, 1);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Any = true;
    if (C == '\n') break;
    Line += C;
  }
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  return Any;
}

/// A line typed on the terminal with its echo off (a break restores the echo first).
std::string ReadHidden(const std::string& Prompt) {
  struct termios Hidden;
  bool Changed = ::tcgetattr(STDIN_FILENO, &SavedTerminal) == 0;
  struct sigaction Old[4], Restore {};
  const int Signals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  if (Changed) {
    Restore.sa_handler = RestoreTerminalAndDie;
    sigemptyset(&Restore.sa_mask);
    // The handlers go in before the echo goes off, so a break cannot leave the terminal silent;
    // the old ones are kept for later.
    for (int I = 0; I < 4; ++I) ::sigaction(Signals[I], &Restore, &Old[I]);
    Hidden = SavedTerminal;
    Hidden.c_lflag &= ~tcflag_t(ECHO);
    // ECHONL still shows the line end, so the cursor moves on after Enter although the typed
    // characters stay hidden.
    Hidden.c_lflag |= ECHONL;
    // Set before the settings change: a signal in between merely restores what is still in place,
    // while the other order could leave the echo off.
    TerminalChanged = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Hidden);
  }
  // Asked only once the echo is off, so nothing typed after the prompt is ever shown.
  WriteAll(STDERR_FILENO, Prompt);
  std::string Line;
  ReadInputLine(Line);
  if (Changed) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &SavedTerminal);
    // Cleared only after the terminal is restored, with the old handlers returning last, so a
    // break during these steps also ends with the echo on.
    TerminalChanged = 0;
    for (int I = 0; I < 4; ++I) ::sigaction(Signals[I], &Old[I], nullptr);
  }
  return Line;
}

/// The password for a new user: typed twice without echo on a terminal, else one line of
/// standard input. False (with the message shown) when the two typings differ.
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

// ---------------------------------------------------------------------------
// The user table

/// The window's entry boxes take at most this many characters.
constexpr size_t MaxEntryLength = 16;

size_t CharacterCount(std::string_view Text) {
  // Counts bytes that are not UTF-8 continuation bytes. "año" is the four bytes 61 C3 B1 6F; B1
  // masked with C0 gives 80 and is left out, so the count is 3.
  return size_t(std::count_if(Text.begin(), Text.end(), [](char C) { return (static_cast<unsigned char>(C) & 0xC0) != 0x80; }));
}

int AddUser(const TCommandLine& Line) {
  TSettingsFile Settings(Line.SettingsFile.value_or(DefaultSettingsFile()));
  TUserTable Users;
  Users.LoadUsers(Settings);
  // A name already there is refused before anything is typed.
  if (!Trim(Line.UserName).empty() && Users.IndexOfName(TUserTable::StoredName(Line.UserName)) >= 0) {
    PrintLine(STDERR_FILENO, SUserExists.Text());
    return ExitFailure;
  }
  // Checked before the password is asked for, so nobody types one for a name that will be refused.
  if (CharacterCount(Line.UserName) > MaxEntryLength) {
    PrintLine(STDERR_FILENO, SUserOrPasswordTooLong.Text());
    return ExitFailure;
  }
  std::string Password;
  if (!ReadNewPassword(Password)) return ExitFailure;
  if (CharacterCount(Password) > MaxEntryLength) {
    PrintLine(STDERR_FILENO, SUserOrPasswordTooLong.Text());
    return ExitFailure;
  }
  switch (Users.Add(Line.UserName, Password)) {
    case TUserTable::TAddResult::EmptyInput:
      PrintLine(STDERR_FILENO, SUserOrPasswordEmpty.Text());
      return ExitFailure;
    case TUserTable::TAddResult::NameExists:
      PrintLine(STDERR_FILENO, SUserExists.Text());
      return ExitFailure;
    case TUserTable::TAddResult::Added:
      break;
  }
  Users.SaveUsers(Settings);
  PrintLine(STDOUT_FILENO, Format(SUserAdded.Text().c_str(), TUserTable::StoredName(Line.UserName).c_str()));
  return ExitOk;
}

int DelUser(const TCommandLine& Line) {
  TSettingsFile Settings(Line.SettingsFile.value_or(DefaultSettingsFile()));
  TUserTable Users;
  Users.LoadUsers(Settings);
  int Index = Users.IndexOfName(TUserTable::StoredName(Line.UserName));
  if (Index < 0) {
    PrintLine(STDERR_FILENO, Format(SUserMissing.Text().c_str(), Line.UserName.c_str()));
    return ExitFailure;
  }
  // Copied before Delete, after which the index no longer stands for this user; the confirmation
  // shows the name as the table held it.
  std::string Name = Users.UserNames()[size_t(Index)];
  Users.Delete(Index);
  Users.SaveUsers(Settings);
  PrintLine(STDOUT_FILENO, Format(SUserDeleted.Text().c_str(), Name.c_str()));
  return ExitOk;
}

// ---------------------------------------------------------------------------
// Serving

/// A descriptor closed with its owner.
struct TFd {
  int Fd;
  explicit TFd(int AFd) : Fd(AFd) {}
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

/// The reason a port could not be bound, probed again: 0, or errno of the bind.
int BindError(int Port) {
  int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (S < 0) return errno;
  // With SO_REUSEADDR, old connections in TIME_WAIT do not fail the probe, while a port that
  // another program listens on still does.
  int On = 1;
  ::setsockopt(S, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(uint16_t(Port));
  A.sin_addr.s_addr = htonl(INADDR_ANY);
  // errno is taken together with the bind, before close could overwrite it.
  int Result = ::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 ? 0 : errno;
  ::close(S);
  return Result;
}

int Serve(const TCommandLine& Line) {
  // Has to come before the settings file and the sockets are opened, since any of them could
  // otherwise be given a free standard number.
  KeepStandardDescriptors();
  TSettingsFile Settings(Line.SettingsFile.value_or(DefaultSettingsFile()));
  std::string Root = Line.Root ? *Line.Root
                               : Settings.ReadString(AppSettingsSection, "rootpath", AppFolder() + "www");
  std::error_code Ec;
  if (Root.empty() || !std::filesystem::is_directory(std::filesystem::path(Root), Ec)) {
    PrintLine(STDERR_FILENO, SRootFolderWrong.Text());
    return ExitFailure;
  }
  // Handlers get one absolute spelling of the folder: "/srv/./www/" becomes "/srv/www/", and the
  // loop then drops the final slash. The size test keeps "/" itself from becoming empty.
  Root = std::filesystem::absolute(Root, Ec).lexically_normal().string();
  while (Root.size() > 1 && Root.back() == '/') Root.pop_back();

  // Declared before the server, so that on an early return the server is destroyed first: its
  // handlers refer to State, which is built from Users and History.
  TUserTable Users;
  THistoryModel History;
  TServerState State(Users, History);
  State.SetRootFolder(Root);
  State.ListDirectories = Settings.ReadBool(AppSettingsSection, "listardir", false);
  State.RestrictUsers = Settings.ReadBool(AppSettingsSection, "usarusers", false);
  State.HistoryOn = Settings.ReadBool(AppSettingsSection, "historial", true);
  Users.LoadUsers(Settings);

  TLineOutput Output(STDOUT_FILENO);
  State.HistorySink = [&Output](const std::string& HistoryLine) { Output.Push(HistoryLine); };

  // Every thread started from here on inherits the mask: the signals wait in the descriptor
  // for the loop below, and stopping runs on this thread like the window's switch.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t Stop;
  sigemptyset(&Stop);
  sigaddset(&Stop, SIGINT);
  sigaddset(&Stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &Stop, nullptr);
  // signalfd delivers only signals that are blocked, so the mask is set first; otherwise their
  // default action would end the program before the loop saw them.
  TFd Signals(::signalfd(-1, &Stop, SFD_NONBLOCK | SFD_CLOEXEC));
  if (Signals.Fd < 0 || Output.WakeFd() < 0) throw Exception(ErrorText(std::strerror(errno)));

  const int Port = Line.Port.value_or(80);
  auto Server = std::make_unique<TIdHTTPServer>();
  Server->OnCommandGet = [&State](TIdContext& C, TIdHTTPRequestInfo& Req, TIdHTTPResponseInfo& Resp) {
    ServeFileRequest(State, &C, Req, Resp);
  };
  Server->OnCommandOther = [&State](TIdContext& C, TIdHTTPRequestInfo& Req, TIdHTTPResponseInfo& Resp) {
    ServeOtherRequest(State, &C, Req, Resp);
  };
  Server->SetDefaultPort(Port);
  try {
    Server->SetActive(true);
  } catch (const std::exception&) {
    PrintLine(STDERR_FILENO, SPortBusy.Text());
    // The general message is already out; the setcap hint follows only when a fresh bind below
    // 1024 fails with EACCES. With the permission in place, a port 80 in use gives EADDRINUSE and
    // no hint.
    if (Port < 1024 && BindError(Port) == EACCES)
      PrintLine(STDERR_FILENO, Format(SPortNeedsRight.Text().c_str(), ExecutablePath().c_str()));
    return ExitFailure;
  }

  bool IPv6 = false;
  if (TIdSocketHandles* Bound = Server->ListeningBindings())
    for (auto& B : *Bound) IPv6 = IPv6 || B->IPVersion() == Id_IPv6;
  // The server is already running here, so a quick first request can put its history line ahead of
  // this text in the queue.
  Output.Push(Format(SServing.Text().c_str(), Root.c_str(), Port));
  Output.Push(SOpenAt.Text());
  for (const std::string& Url : NetworkAddressUrls(Port, IPv6)) Output.Push("  " + Url);
  Output.Push("  " + LoopbackUrl(Port));
  Output.Push(SStopHint.Text());

  // Lines wait a moment before they are written, so that under load one wake-up of this
  // thread writes many of them instead of one per request.
  constexpr std::chrono::milliseconds Gather{20};
  // The time from which the current batch may be written, empty while nothing is pending. It stays
  // in the past while a backlog remains, so later pieces go out without another wait.
  std::optional<std::chrono::steady_clock::time_point> WriteAt;
  for (;;) {
    int Timeout = -1;
    bool Writing = false;
    if (Output.Pending()) {
      const auto Now = std::chrono::steady_clock::now();
      if (!WriteAt) WriteAt = Now + Gather;
      Writing = Now >= *WriteAt;
      // Rounded up: 14.3 ms left gives a timeout of 15. Rounding down would turn the last fraction
      // into 0 and make poll spin until the time came.
      if (!Writing)
        Timeout = int(std::chrono::ceil<std::chrono::milliseconds>(*WriteAt - Now).count());
    } else {
      WriteAt.reset();
    }
    pollfd Fds[3] = {{Signals.Fd, POLLIN, 0}, {Output.WakeFd(), POLLIN, 0}, {Output.OutputFd(), POLLOUT, 0}};
    // The output is polled only when a write is due; being ready most of the time, it would
    // otherwise end the gathering wait at once.
    int R = ::poll(Fds, Writing ? 3 : 2, Timeout);
    if (R < 0 && errno == EINTR) continue;
    if (R < 0) break;
    if (Fds[0].revents) break;
    if (Fds[1].revents) Output.TakeWake();
    // revents also reports a reader that has gone; WriteSome then fails and marks the output
    // broken, after which the loop stops polling it.
    if (Writing && Fds[2].revents) Output.WriteSome();
  }

  // The stop is under way; a second signal ends the program at once.
  signalfd_siginfo Taken;
  (void)!::read(Signals.Fd, &Taken, sizeof Taken);
  ::pthread_sigmask(SIG_UNBLOCK, &Stop, nullptr);
  // The read above took the first signal out of the pending set; unblocked unread, it would have
  // ended the program there instead of letting the server stop.
  Server->SetActive(false);
  Server.reset();
  Output.Push(SStopped.Text());
  Output.Drain(std::chrono::seconds(2));
  return ExitOk;
}

} // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& Args) {
  TCommandLine Line;
  // Without an argument that starts with "--" or is "-h", the line is left alone with mode None,
  // even if it holds "-x" or a file name. With one, every argument has to be valid.
  bool Ours = std::any_of(Args.begin(), Args.end(), [](const std::string& A) { return A.starts_with("--") || A == "-h"; });
  if (!Ours) return Line;

  auto SetMode = [&Line](TCommandLine::TMode Mode) {
    if (Line.Mode != TCommandLine::None && Line.Mode != Mode) throw ECommandLineError(SOneMode.Text());
    Line.Mode = Mode;
  };
  bool Help = false;
  std::vector<std::string> HeadlessOnly;
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& Arg = Args[I];
    if (!Arg.starts_with("-")) throw ECommandLineError(Format(SUnexpectedArgument.Text().c_str(), Arg.c_str()));
    std::string Name = Arg;
    std::optional<std::string> Value;
    // Splits at the first "=" only, so "--root=/a=b" gives the name "--root" and the value "/a=b".
    if (size_t Eq = Arg.find('='); Arg.starts_with("--") && Eq != std::string::npos) {
      Name = Arg.substr(0, Eq);
      Value = Arg.substr(Eq + 1);
    }
    auto TakeValue = [&]() -> std::string {
      if (Value) return *Value;
      if (I + 1 >= Args.size()) throw ECommandLineError(Format(SMissingValue.Text().c_str(), Name.c_str()));
      // Moves the loop's own index on, so the value is not parsed as an option. It is taken as it
      // stands, even with a leading dash.
      return Args[++I];
    };
    auto NoValue = [&] {
      if (Value) throw ECommandLineError(Format(SNoValueTaken.Text().c_str(), Name.c_str()));
    };
    if (Name == "--help" || Name == "-h") {
      NoValue();
      Help = true;
    } else if (Name == "--headless") {
      NoValue();
      SetMode(TCommandLine::Headless);
    } else if (Name == "--add-user" || Name == "--del-user") {
      SetMode(Name == "--add-user" ? TCommandLine::AddUser : TCommandLine::DelUser);
      Line.UserName = TakeValue();
    } else if (Name == "--root") {
      Line.Root = TakeValue();
      HeadlessOnly.push_back(Name);
    } else if (Name == "--port") {
      std::string Text = TakeValue();
      int Port = 0;
      if (!ParsePort(Text, Port)) throw ECommandLineError(Format(SBadPort.Text().c_str(), Text.c_str()));
      Line.Port = Port;
      HeadlessOnly.push_back(Name);
    } else if (Name == "--settings") {
      Line.SettingsFile = TakeValue();
      if (Line.SettingsFile->empty()) throw ECommandLineError(Format(SMissingValue.Text().c_str(), Name.c_str()));
    } else {
      throw ECommandLineError(Format(SUnknownOption.Text().c_str(), Arg.c_str()));
    }
  }
  // Looked at after the loop, so help wins over a missing mode or a misplaced --root, but an
  // argument the loop rejects has already thrown.
  if (Help) {
    Line.Mode = TCommandLine::Help;
    return Line;
  }
  if (Line.Mode == TCommandLine::None) throw ECommandLineError(SNoMode.Text());
  if (Line.Mode != TCommandLine::Headless && !HeadlessOnly.empty())
    throw ECommandLineError(Format(SOnlyHeadless.Text().c_str(), HeadlessOnly.front().c_str()));
  return Line;
}

int RunCommandLine(int argc, char** argv, bool& Handled) {
  Handled = false;
  // Skips the program name; min keeps the range valid when argc is 0.
  std::vector<std::string> Args(argv + std::min(argc, 1), argv + argc);
  TCommandLine Line;
  try {
    Line = ParseCommandLine(Args);
  } catch (const ECommandLineError& E) {
    Handled = true;
    PrintLine(STDERR_FILENO, E.Message);
    PrintLine(STDERR_FILENO, SSeeHelp.Text());
    return ExitUsage;
  }
  // Handled is still false here, which tells the caller that these arguments asked for nothing and
  // that it has to carry on itself.
  if (Line.Mode == TCommandLine::None) return ExitOk;
  Handled = true;
  try {
    switch (Line.Mode) {
      case TCommandLine::Help:
        WriteAll(STDOUT_FILENO, Format(SUsage.Text().c_str(), DefaultSettingsFile().c_str()));
        return ExitOk;
      case TCommandLine::Headless:
        return Serve(Line);
      case TCommandLine::AddUser:
        return AddUser(Line);
      case TCommandLine::DelUser:
        return DelUser(Line);
      case TCommandLine::None:
        break;
    }
  } catch (const std::exception& E) {
    PrintLine(STDERR_FILENO, ErrorText(E.what()));
    return ExitFailure;
  }
  return ExitOk;
}
