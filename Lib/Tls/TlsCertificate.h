// A server certificate with its private key, read from PEM files or made here (self-signed
// ECDSA P-256 for the addresses of this machine). Immutable once made and cheap to copy;
// any thread may read one. The messages of its errors are meant for the user, in Spanish.
#pragma once

#include "IdGlobal.h"

#include <chrono>
#include <memory>
#include <openssl/types.h>
#include <string>
#include <vector>

inline const TResourceString RSTlsFileMissing{"RSTlsFileMissing", "No existe el archivo %s."};
inline const TResourceString RSTlsFileUnreadable{"RSTlsFileUnreadable", "No se puede leer el archivo %s: %s."};
inline const TResourceString RSTlsFileTooLarge{"RSTlsFileTooLarge",
    "El archivo %s es demasiado grande para ser un certificado o una clave."};
inline const TResourceString RSTlsNoCertificate{"RSTlsNoCertificate", "El archivo %s no contiene un certificado PEM."};
inline const TResourceString RSTlsNoKey{"RSTlsNoKey", "El archivo %s no contiene una clave privada PEM."};
inline const TResourceString RSTlsEncryptedKey{"RSTlsEncryptedKey",
    "La clave privada de %s está cifrada con una frase; hace falta la clave sin cifrar."};
inline const TResourceString RSTlsPairMismatch{"RSTlsPairMismatch", "El certificado y la clave no forman un par."};
inline const TResourceString RSTlsBadName{"RSTlsBadName", "El nombre \"%s\" no sirve para un certificado."};
inline const TResourceString RSTlsNoNames{"RSTlsNoNames", "Un certificado necesita al menos un nombre o una dirección."};
inline const TResourceString RSTlsWriteFailed{"RSTlsWriteFailed", "No se puede escribir el archivo %s: %s."};
inline const TResourceString RSTlsMakeFailed{"RSTlsMakeFailed", "No se pudo crear el certificado: %s."};

/// A certificate or key that cannot be read, made or used; Message says why, for the user.
class ETlsCertificateError : public EIdException {
public:
  using EIdException::EIdException;
};

class TTlsCertificate {
public:
  using TClock = std::chrono::system_clock;

  /// Reads the first certificate of ACertFile (any further ones are its chain) and the
  /// unencrypted private key of AKeyFile. Throws ETlsCertificateError: missing or unreadable
  /// file, no PEM certificate or key, a key encrypted with a phrase, a key of another
  /// certificate.
  static TTlsCertificate Load(const std::string& ACertFile, const std::string& AKeyFile);

  /// Makes a self-signed ECDSA P-256 certificate for ANames (DNS names and IP addresses;
  /// IPv6 with or without brackets), valid ADays days from now, and writes it: the key file
  /// readable by its owner only. Both files are written beside their targets first and
  /// renamed over them only once both are complete, so a failure leaves an earlier pair as it
  /// was. Throws ETlsCertificateError.
  static TTlsCertificate MakeSelfSigned(const std::string& ACertFile, const std::string& AKeyFile,
                                        const std::vector<std::string>& ANames, int ADays = 365);

  /// SHA-256 of the certificate as upper-case hex pairs joined by colons ("AB:01:...").
  std::string Fingerprint() const;
  /// Base64 of the SHA-256 of the public key (SubjectPublicKeyInfo), the form browsers take
  /// to trust one key.
  std::string PublicKeyHash() const;
  /// The subject alternative names: DNS names as written, IP addresses as text (IPv6
  /// compressed, lower case).
  std::vector<std::string> DnsNames() const;
  std::vector<std::string> IPAddresses() const;
  /// The subject's common name as written; empty when it has none.
  std::string CommonName() const;
  /// True when every name of ANames (DNS name, or IP address in any text form) is among the
  /// subject alternative names; DNS names compare without regard to case.
  bool Covers(const std::vector<std::string>& ANames) const;
  TClock::time_point NotBefore() const;
  TClock::time_point NotAfter() const;

  X509* Certificate() const { return FCertificate.get(); }
  EVP_PKEY* PrivateKey() const { return FKey.get(); }
  const std::vector<std::shared_ptr<X509>>& Chain() const { return FChain; }

private:
  TTlsCertificate() = default;
  std::shared_ptr<X509> FCertificate;
  std::shared_ptr<EVP_PKEY> FKey;
  std::vector<std::shared_ptr<X509>> FChain;
};
