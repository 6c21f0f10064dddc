// Shared pieces of the TLS tests: a certificate for loopback, the engine's HTTP server over
// TLS on port 0, a blocking TLS client of our own (OpenSSL) with a time limit on every wait,
// the bytes of a real ClientHello for clients that stop halfway, and a bounded shell runner
// for curl and openssl. Loopback only.
#pragma once

#include "IdCustomHTTPServer.h"
#include "IdTCPConnection.h"
#include "TestSupport.h"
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
    Server.SetActive(true);
    if (auto* L = Server.ListeningBindings())
      for (auto& B : *L)
        if (B->IPVersion() == Id_IPv4) FPort = uint16_t(B->Port);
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

/// The text of OpenSSL's last error on this thread.
inline std::string LastTlsError() {
  const unsigned long Code = ERR_peek_last_error();
  const char* Text = Code ? ERR_reason_error_string(Code) : nullptr;
  ERR_clear_error();
  return Text ? Text : "no OpenSSL error";
}

/// A blocking TLS client on loopback that verifies the server against a CA file (the
/// made certificate itself). Every wait ends after TimeoutMs.
class TlsClient {
public:
  struct TOptions {
    std::string CaFile;
    std::string HostName = "127.0.0.1";   // checked against the certificate
    int MinVersion = 0;                    // 0: the library's default
    int MaxVersion = 0;
    std::string Ciphers;                   // TLS 1.2 list; empty: default
    SSL_SESSION* Resume = nullptr;         // not owned
    bool IPv6 = false;
  };

  TlsClient() = default;
  TlsClient(uint16_t APort, const TOptions& AOptions) {
    if (!Connect(APort, AOptions)) throw std::runtime_error("TLS client: " + Error);
  }
  ~TlsClient() { Close(); }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  /// Connects and completes the handshake; false with Error set when either fails.
  bool Connect(uint16_t APort, const TOptions& AOptions) {
    Close();
    ::signal(SIGPIPE, SIG_IGN);   // a write to a server that has closed is an error, not the end of the test
    Ctx = SSL_CTX_new(TLS_client_method());
    if (!Ctx) return Fail();
    if (!AOptions.CaFile.empty()) {
      if (SSL_CTX_load_verify_locations(Ctx, AOptions.CaFile.c_str(), nullptr) != 1) return Fail();
      SSL_CTX_set_verify(Ctx, SSL_VERIFY_PEER, nullptr);
    }
    if (AOptions.MinVersion) SSL_CTX_set_min_proto_version(Ctx, AOptions.MinVersion);
    if (AOptions.MaxVersion) SSL_CTX_set_max_proto_version(Ctx, AOptions.MaxVersion);
    if (!AOptions.Ciphers.empty() && SSL_CTX_set_cipher_list(Ctx, AOptions.Ciphers.c_str()) != 1) return Fail();
    if (!Socket.Connect(APort, AOptions.IPv6)) {
      Error = "connect failed";
      return false;
    }
    timeval Limit{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
    ::setsockopt(Socket.Fd(), SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
    ::setsockopt(Socket.Fd(), SOL_SOCKET, SO_SNDTIMEO, &Limit, sizeof Limit);
    Ssl = SSL_new(Ctx);
    if (!Ssl || SSL_set_fd(Ssl, Socket.Fd()) != 1) return Fail();
    SSL_set_read_ahead(Ssl, 1);   // a receive per buffer rather than two per record
    SSL_set_tlsext_host_name(Ssl, AOptions.HostName.c_str());
    SSL_set1_host(Ssl, AOptions.HostName.c_str());
    if (AOptions.Resume) SSL_set_session(Ssl, AOptions.Resume);
    if (SSL_connect(Ssl) != 1) return Fail();
    return true;
  }

  void Send(const std::string& ABytes) {
    size_t Written = 0;
    if (SSL_write_ex(Ssl, ABytes.data(), ABytes.size(), &Written) != 1 || Written != ABytes.size())
      throw std::runtime_error("TLS write failed: " + LastTlsError());
  }
  /// Up to ACount bytes; 0 at the end of the stream (or on a failure: see Error).
  size_t Read(char* AInto, size_t ACount) {
    size_t Got = 0;
    if (SSL_read_ex(Ssl, AInto, ACount, &Got) == 1) return Got;
    const int Code = SSL_get_error(Ssl, 0);
    if (Code != SSL_ERROR_ZERO_RETURN) Error = "read failed: " + LastTlsError();
    ERR_clear_error();
    return 0;
  }
  std::string ReceiveAll() {
    std::string Out;
    char Buf[16384];
    while (size_t N = Read(Buf, sizeof Buf)) Out.append(Buf, N);
    return Out;
  }
  std::string ReceiveUntil(const std::string& AMarker) {
    std::string Out;
    char Buf[1];
    while (Out.find(AMarker) == std::string::npos && Read(Buf, 1) == 1) Out += Buf[0];
    return Out;
  }
  /// One HTTP/1.1 GET with Connection: close, the whole answer.
  std::string Get(const std::string& ATarget) {
    Send("GET " + ATarget + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    return ReceiveAll();
  }

  std::string Version() const { return Ssl ? SSL_get_version(Ssl) : ""; }
  std::string CipherName() const { return Ssl ? SSL_get_cipher_name(Ssl) : ""; }
  bool Reused() const { return Ssl && SSL_session_reused(Ssl) == 1; }
  /// The session to resume later (owned by the caller: SSL_SESSION_free).
  SSL_SESSION* TakeSession() const { return Ssl ? SSL_get1_session(Ssl) : nullptr; }
  int Fd() const { return Socket.Fd(); }
  SSL* Handle() const { return Ssl; }

  void Close() {
    // Counted as a clean end, or the library would no longer offer the session for resumption.
    if (Ssl) SSL_set_shutdown(Ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    if (Ssl) SSL_free(Ssl);
    Ssl = nullptr;
    if (Ctx) SSL_CTX_free(Ctx);
    Ctx = nullptr;
    Socket.Close();
  }

  int TimeoutMs = 10000;
  std::string Error;

private:
  bool Fail() {
    Error = LastTlsError();
    return false;
  }
  testsupport::LoopbackClient Socket;
  SSL_CTX* Ctx = nullptr;
  SSL* Ssl = nullptr;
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
