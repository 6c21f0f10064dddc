// A blocking TLS client of our own (OpenSSL) for loopback tests, with a time limit on
// every wait: it verifies the server against a CA file and can resume a session.
#pragma once

#include "TestSupport.h"

#include <csignal>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>

namespace testsupport {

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
  LoopbackClient Socket;
  SSL_CTX* Ctx = nullptr;
  SSL* Ssl = nullptr;
};

/// One request over TLS: sent whole, then the client's close_notify (as a plain client's
/// half-close), and everything the server answers until it closes.
inline std::string TlsRawRequest(uint16_t APort, const std::string& ARequest, const std::string& ACaFile) {
  TlsClient::TOptions Options;
  Options.CaFile = ACaFile;
  TlsClient C;
  if (!C.Connect(APort, Options)) return {};
  C.Send(ARequest);
  SSL_shutdown(C.Handle());
  return C.ReceiveAll();
}

} // namespace testsupport
