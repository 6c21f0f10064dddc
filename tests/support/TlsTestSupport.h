// Shared pieces of the TLS tests: a certificate for loopback, the engine's HTTP server over
// TLS on port 0, the bytes of a real ClientHello for clients that stop halfway, and a
// bounded shell runner for curl and openssl (the client lives in TlsClient.h). Loopback only.
#pragma once

#include "IdCustomHTTPServer.h"
#include "IdTCPConnection.h"
#include "PortZeroServer.h"
#include "TestSupport.h"
#include "TlsClient.h"
#include "TlsCertificate.h"
#include "TlsContext.h"
#include "TlsIOHandler.h"
#include "TlsServerIOHandler.h"

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace tlstest {

using testsupport::LastTlsError;
using testsupport::TlsClient;

/// A certificate and key made in a folder, with their paths.
struct TPair {
  std::string CertFile;
  std::string KeyFile;
  TTlsCertificate Made;
};

/// A self-signed pair for 127.0.0.1, ::1 and localhost (or ANames) in ADir.
inline TPair MakePair(const testsupport::TempDir& ADir, const std::string& ABase = "server",
                      const std::vector<std::string>& ANames = {"localhost", "127.0.0.1", "::1"}) {
  const std::string Cert = ADir.Str() + "/" + ABase + ".crt";
  const std::string Key = ADir.Str() + "/" + ABase + ".key";
  return TPair{Cert, Key, TTlsCertificate::MakeSelfSigned(Cert, Key, ANames)};
}

struct TRun {
  int Status = -1;   // the command's exit status; -1 when it did not exit normally
  std::string Output;   // standard output and standard error together
};

/// Runs a shell command with a time limit (the command is killed past it).
inline TRun RunCommand(const std::string& ACommand, int ALimitSeconds = 30) {
  std::string Quoted;
  for (char C : ACommand) Quoted += C == '\'' ? std::string("'\\''") : std::string(1, C);
  const std::string Bounded = "timeout -k 2 " + std::to_string(ALimitSeconds) + " sh -c '" + Quoted + "' 2>&1";
  TRun Result;
  FILE* Pipe = ::popen(Bounded.c_str(), "r");
  if (!Pipe) return Result;
  char Buf[4096];
  size_t N;
  while ((N = std::fread(Buf, 1, sizeof Buf, Pipe)) > 0) Result.Output.append(Buf, N);
  const int Status = ::pclose(Pipe);
  Result.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Result;
}

/// The engine's HTTP server over TLS on 127.0.0.1 (and ::1), port chosen by the system.
class TlsHttpServer {
public:
  explicit TlsHttpServer(const TTlsCertificate& ACertificate)
      : IOHandler(std::make_shared<TTlsContext>(ACertificate)) {
    Server.SetDefaultPort(0);
    Server.SetIOHandler(&IOHandler);
  }
  ~TlsHttpServer() { Stop(); }

  void Start() {
    FPort = testsupport::StartOnPortZero(Server);
  }
  void Stop() {
    try {
      Server.SetActive(false);
    } catch (...) {
    }
  }
  uint16_t Port() const { return FPort; }
  size_t LiveConnections() { return Server.LiveContexts().Count(); }

  TTlsServerIOHandler IOHandler;
  TIdHTTPServer Server;   // declared after the handler it borrows, so it goes first

private:
  uint16_t FPort = 0;
};

/// The first flight of a real client (its ClientHello records), made over memory.
inline std::string ClientHelloBytes() {
  SSL_CTX* Ctx = SSL_CTX_new(TLS_client_method());
  SSL* Ssl = SSL_new(Ctx);
  BIO* In = BIO_new(BIO_s_mem());
  BIO* Out = BIO_new(BIO_s_mem());
  SSL_set_bio(Ssl, In, Out);
  SSL_set_tlsext_host_name(Ssl, "localhost");
  (void)SSL_connect(Ssl);   // wants to read the answer: the hello is written by then
  char* Data = nullptr;
  const long N = BIO_get_mem_data(Out, &Data);
  std::string Hello(Data, size_t(N));
  SSL_free(Ssl);
  SSL_CTX_free(Ctx);
  ERR_clear_error();
  return Hello;
}

/// Waits until AFd has bytes to read (true) or ALimitMs passes.
inline bool WaitReadable(int AFd, int ALimitMs) {
  pollfd P{AFd, POLLIN, 0};
  return ::poll(&P, 1, ALimitMs) == 1;
}

} // namespace tlstest
