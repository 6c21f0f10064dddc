// The headless run as a notify service: the real binary tells a socket of the test's own,
// named by NOTIFY_SOCKET as the service manager names its own, that it is ready once it
// listens and that it is stopping at SIGTERM; a refused start tells nothing, and a socket
// that cannot be reached changes nothing.
#include "E2ESupport.h"

#include <sys/un.h>

namespace {

using namespace e2e;

/// A unix datagram socket bound in a temporary folder, receiving what the child sends.
class TNotifySocket {
public:
  TNotifySocket() {
    Path = Dir.Str() + "/notify";
    Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    std::snprintf(A.sun_path, sizeof A.sun_path, "%s", Path.c_str());
    Bound = Fd >= 0 && ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
  }
  ~TNotifySocket() {
    if (Fd >= 0) ::close(Fd);
  }
  TNotifySocket(const TNotifySocket&) = delete;
  TNotifySocket& operator=(const TNotifySocket&) = delete;

  /// The next message, or nothing when none came within `Limit`.
  std::optional<std::string> Next(std::chrono::milliseconds Limit) {
    pollfd P{Fd, POLLIN, 0};
    int R;
    do R = ::poll(&P, 1, int(Limit.count()));
    while (R < 0 && errno == EINTR);
    if (R <= 0) return std::nullopt;
    char Buffer[4096];
    ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
    if (N < 0) return std::nullopt;
    return std::string(Buffer, size_t(N));
  }

  testsupport::TempDir Dir;
  std::string Path;
  int Fd = -1;
  bool Bound = false;
};

/// NOTIFY_SOCKET set for the children started while it lives, as the manager sets it.
class TNotifyEnvironment {
public:
  explicit TNotifyEnvironment(const std::string& Value) { ::setenv("NOTIFY_SOCKET", Value.c_str(), 1); }
  ~TNotifyEnvironment() { ::unsetenv("NOTIFY_SOCKET"); }
};

class ServiceNotify : public ::testing::Test {
protected:
  /// Starts `tarvelo --headless` on a free port with a settings file of its own, NOTIFY_SOCKET
  /// set to `Notify`, and waits for its first message on `Socket` (none: for its end). Another
  /// port is tried when the chosen one was taken in the meantime.
  std::optional<std::string> Serve(const std::string& Folder, const std::string& Notify, TNotifySocket* Socket) {
    for (int Attempt = 0; Attempt < 5; ++Attempt) {
      Port = FreePort();
      Child = std::make_unique<TChild>();
      {
        TNotifyEnvironment Env(Notify);
        if (!Child->Start({TarveloExe(), "--headless", "--settings", Config.Str() + "/Tarvelo.ini", "--port",
                           std::to_string(Port), "--root", Folder}))
          return std::nullopt;
      }
      std::optional<std::string> First;
      testsupport::WaitUntil(
          [&] {
            if (Socket && (First = Socket->Next(50ms))) return true;
            return !Child->Running() || (!Socket && Child->Out().find("Ctrl+C") != std::string::npos);
          },
          30s);
      if (First || Child->Running() || Child->Err().find("otro programa ya lo usa") == std::string::npos) return First;
    }
    return std::nullopt;
  }

  testsupport::TempDir Root;
  testsupport::TempDir Config;
  std::unique_ptr<TChild> Child;
  uint16_t Port = 0;
};

TEST_F(ServiceNotify, ReadyOnceListeningAndStoppingAtTheStop) {
  TNotifySocket Socket;
  ASSERT_TRUE(Socket.Bound) << Socket.Path;
  Root.Write("hola.txt", "hola");
  std::optional<std::string> Ready = Serve(Root.Str(), Socket.Path, &Socket);
  ASSERT_TRUE(Ready) << "no message; stderr: " << Child->Err();
  // The first word the manager hears is readiness, and the port already takes connections.
  EXPECT_EQ(Ready->rfind("READY=1\n", 0), 0u) << *Ready;
  EXPECT_TRUE(PortAccepts(Port)) << "ready before listening on " << Port;
  const size_t Status = Ready->find("\nSTATUS=Tarvelo");
  EXPECT_NE(Status, std::string::npos) << *Ready;
  EXPECT_NE(Ready->find(" sirviendo " + Root.Str() + " en el puerto " + std::to_string(Port), Status), std::string::npos)
      << *Ready;
  EXPECT_EQ(Ready->find('\n', Ready->find("STATUS=")), std::string::npos) << "status of more than one line: " << *Ready;
  EXPECT_FALSE(Socket.Next(200ms)) << "a second message while serving";
  // The journal gets the lines while the server runs, not at its end.
  EXPECT_TRUE(Child->WaitForOut("  http://127.0.0.1:" + std::to_string(Port) + "/\n")) << Child->Out();

  Child->Signal(SIGTERM);
  std::optional<std::string> Stopping = Socket.Next(30s);
  ASSERT_TRUE(Stopping) << "no stop notice; stderr: " << Child->Err();
  EXPECT_EQ(*Stopping, "STOPPING=1");
  ASSERT_TRUE(Child->Wait(30s));
  EXPECT_TRUE(ExitedCleanly(Child->WaitStatus())) << Child->WaitStatus();
  EXPECT_NE(Child->Out().find("Servidor detenido."), std::string::npos) << Child->Out();
}

TEST_F(ServiceNotify, AFolderWithALineBreakKeepsTheStatusOneLine) {
  TNotifySocket Socket;
  ASSERT_TRUE(Socket.Bound) << Socket.Path;
  const std::string Folder = Root.Str() + "/dos\nlineas";
  std::filesystem::create_directories(Folder);
  std::optional<std::string> Ready = Serve(Folder, Socket.Path, &Socket);
  ASSERT_TRUE(Ready) << "no message; stderr: " << Child->Err();
  EXPECT_EQ(Ready->rfind("READY=1\nSTATUS=", 0), 0u) << *Ready;
  EXPECT_EQ(std::count(Ready->begin(), Ready->end(), '\n'), 1) << *Ready;
  Child->Signal(SIGTERM);
  EXPECT_EQ(Socket.Next(30s).value_or(""), "STOPPING=1");
  ASSERT_TRUE(Child->Wait(30s));
  EXPECT_TRUE(ExitedCleanly(Child->WaitStatus()));
}

TEST_F(ServiceNotify, ARefusedStartTellsNothing) {
  TNotifySocket Socket;
  ASSERT_TRUE(Socket.Bound) << Socket.Path;
  std::optional<std::string> Message = Serve(Root.Str() + "/no-existe", Socket.Path, &Socket);
  EXPECT_FALSE(Message) << *Message;
  ASSERT_TRUE(Child->Wait(30s));
  EXPECT_TRUE(WIFEXITED(Child->WaitStatus()) && WEXITSTATUS(Child->WaitStatus()) == 1) << Child->WaitStatus();
  EXPECT_NE(Child->Err().find("No existe la carpeta raíz"), std::string::npos) << Child->Err();
  // The manager takes the exit for a failed start, never for a service that was up.
  Message = Socket.Next(0ms);
  EXPECT_FALSE(Message) << *Message;
}

TEST_F(ServiceNotify, AnUnreachableSocketChangesNothing) {
  Root.Write("hola.txt", "hola desde el servicio");
  Serve(Root.Str(), Config.Str() + "/no-hay-socket", nullptr);
  ASSERT_TRUE(Child->WaitForOut("Ctrl+C detiene el servidor.")) << Child->Err();
  TRunResult Got = e2e::Run({"curl", "--silent", "--noproxy", "*", "--max-time", "30",
                        "http://127.0.0.1:" + std::to_string(Port) + "/hola.txt"});
  EXPECT_EQ(Got.Out, "hola desde el servicio");
  Child->Signal(SIGTERM);
  ASSERT_TRUE(Child->Wait(30s));
  EXPECT_TRUE(ExitedCleanly(Child->WaitStatus())) << Child->Err();
}

} // namespace
