// The TLS settings of a server, shared by all its connections: protocol versions, ciphers,
// session resumption and the certificate. Made on the window's (or a test's) thread before
// the server starts; connections hold it as long as they live, so replacing it never pulls it
// from under one. OpenSSL lets any thread make connections of one context at once.
#pragma once

#include "TlsCertificate.h"

#include <memory>
#include <string>
#include <vector>
#include <openssl/types.h>

inline const TResourceString RSTlsContextFailed{"RSTlsContextFailed", "El certificado no sirve para TLS: %s."};

class TTlsContext {
public:
  /// TLS 1.2 and 1.3 only; for 1.2 ECDHE with AEAD ciphers in the server's order; no
  /// renegotiation; resumption by session cache and tickets; kernel TLS where the kernel has
  /// it. Throws ETlsCertificateError when the certificate cannot be used (a key too weak for
  /// the library's security level, for one).
  explicit TTlsContext(const TTlsCertificate& ACertificate);
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  SSL_CTX* Handle() const { return FHandle; }
  const TTlsCertificate& Certificate() const { return FCertificate; }
  /// The names the certificate is for, read once when the context is made: its subject
  /// alternative DNS names, then its common name, as written.
  const std::vector<std::string>& HostNames() const { return FHostNames; }

  /// The TLS 1.2 cipher list (TLS 1.3 suites are all AEAD and keep the library's choice).
  static constexpr const char* Tls12Ciphers =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

private:
  TTlsCertificate FCertificate;
  std::vector<std::string> FHostNames;
  SSL_CTX* FHandle = nullptr;   // owned
};
