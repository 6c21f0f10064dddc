#include "TlsContext.h"

#include "IdStack.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const unsigned char SessionIdContext[] = "tarvelo";

/// False only when the kernel plainly has no TLS (the "tls" layer is unknown on a TCP
/// connection): then no connection asks for it, which would cost two failed calls each.
/// Asked once, on a loopback connection of our own; any other answer keeps asking.
bool KernelMayOfferTls() {
  static const bool Offered = [] {
    TIdStackUser Stack;
    // Nothing here may wait long: the window makes contexts on its own thread.
    const auto ReadableSoon = [](int AFd) {
      try {
        return SocketStack().IsReadable(AFd, 1000);
      } catch (const std::exception&) {
        return false;
      }
    };
    int Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int Client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int Accepted = -1;
    bool Result = true;
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    if (Listener >= 0 && Client >= 0 && ::bind(Listener, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
        ::listen(Listener, 1) == 0 && ::getsockname(Listener, reinterpret_cast<sockaddr*>(&A), &Len) == 0 &&
        ::connect(Client, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 && ReadableSoon(Listener) &&
        (Accepted = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
      static const char Layer[] = "tls";
      Result = ::setsockopt(Client, IPPROTO_TCP, TCP_ULP, Layer, sizeof Layer) == 0 || errno != ENOENT;
    }
    for (int Fd : {Accepted, Client, Listener})
      if (Fd >= 0) ::close(Fd);
    return Result;
  }();
  return Offered;
}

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
    throw ETlsCertificateError(FormatText(RSTlsContextFailed, Reason.c_str()));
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
                                   SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (KernelMayOfferTls()) SSL_CTX_set_options(FHandle, SSL_OP_ENABLE_KTLS);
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

  FHostNames = FCertificate.DnsNames();
  if (std::string Common = FCertificate.CommonName();
      !Common.empty() && std::find(FHostNames.begin(), FHostNames.end(), Common) == FHostNames.end())
    FHostNames.push_back(std::move(Common));
}

TTlsContext::~TTlsContext() { SSL_CTX_free(FHandle); }
