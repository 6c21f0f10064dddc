#include "TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

const unsigned char SessionIdContext[] = "tarvelo";

} // namespace

TTlsContext::TTlsContext(const TTlsCertificate& ACertificate) : FCertificate(ACertificate) {
  ERR_clear_error();
  auto Refuse = [this]() {
    const unsigned long Code = ERR_peek_last_error();
    const char* Text = Code ? ERR_reason_error_string(Code) : nullptr;
    std::string Reason = Text ? Text : "error " + std::to_string(Code);
    ERR_clear_error();
    if (FHandle) SSL_CTX_free(FHandle);
    FHandle = nullptr;
    throw ETlsCertificateError(Format(RSTlsContextFailed.Text().c_str(), Reason.c_str()));
  };
  FHandle = SSL_CTX_new(TLS_server_method());
  if (!FHandle) Refuse();
  if (SSL_CTX_set_min_proto_version(FHandle, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(FHandle, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(FHandle, Tls12Ciphers) != 1)
    Refuse();
  // A peer that just closes (no close_notify) has ended its requests; reading it as an error
  // would only cost a quiet end a different way.
  SSL_CTX_set_options(FHandle, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                   SSL_OP_ENABLE_KTLS | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let a send loop like the plain one; released buffers keep an idle or
  // stalled connection at a few KiB.
  SSL_CTX_set_mode(FHandle, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
  // One receive takes what has arrived, rather than two receives for every record.
  SSL_CTX_set_read_ahead(FHandle, 1);
  SSL_CTX_set_session_cache_mode(FHandle, SSL_SESS_CACHE_SERVER);
  if (SSL_CTX_set_session_id_context(FHandle, SessionIdContext, sizeof SessionIdContext - 1) != 1) Refuse();
  SSL_CTX_set_num_tickets(FHandle, 1);

  STACK_OF(X509)* Chain = sk_X509_new_null();
  if (!Chain) Refuse();
  for (const auto& C : FCertificate.Chain()) sk_X509_push(Chain, C.get());
  const int Used = SSL_CTX_use_cert_and_key(FHandle, FCertificate.Certificate(), FCertificate.PrivateKey(), Chain, 1);
  sk_X509_free(Chain);   // the context took its own references
  if (Used != 1 || SSL_CTX_check_private_key(FHandle) != 1) Refuse();
}

TTlsContext::~TTlsContext() { SSL_CTX_free(FHandle); }
