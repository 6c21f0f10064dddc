/*
 * Reads a server certificate and its key from PEM files, or makes a self-signed pair and writes it
 * out, then answers questions about the result. Load and MakeSelfSigned each fill an object and
 * return it only once its certificate and key are in place, reporting trouble as
 * ETlsCertificateError. Making and checking share ParseAddress, so an IP address is compared by
 * its bytes and anything else as a DNS name. OpenSSL keeps its error queue per thread, so it is
 * emptied before work starts and after a failure, or an old entry could be reported as the reason
 * for a new one.
 */
#include "TlsCertificate.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <libgen.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Certificates and keys are a few KiB; a larger file is surely something else.
constexpr off_t MaxPemFileSize = 1024 * 1024;

struct TBioFree {
  void operator()(BIO* B) const { BIO_free(B); }
};
using TBioPtr = std::unique_ptr<BIO, TBioFree>;

// A null pointer may be wrapped too, since X509_free ignores null; callers test the result
// afterwards.
std::shared_ptr<X509> OwnCertificate(X509* AX) { return std::shared_ptr<X509>(AX, X509_free); }
std::shared_ptr<EVP_PKEY> OwnKey(EVP_PKEY* AKey) { return std::shared_ptr<EVP_PKEY>(AKey, EVP_PKEY_free); }

/// The reason of a failed file call, in the user's language where it is a common one.
std::string FileReason(int AErrno) {
  switch (AErrno) {
  case EACCES:
  case EPERM:
    return "permiso denegado";
  case EISDIR:
    return "es una carpeta";
  case ENOSPC:
    return "no queda espacio en el disco";
  case EROFS:
    return "el disco es de solo lectura";
  // ReadPemFile reports a missing file with its own message before coming here, so ENOENT arrives
  // from a write, where it means the folder is absent.
  case ENOENT:
    return "la carpeta no existe";
  default:
    return std::strerror(AErrno);
  }
}

/// The last reason OpenSSL gave on this thread; the queue is left empty.
std::string TlsReason() {
  const unsigned long Code = ERR_peek_last_error();
  const char* Text = Code ? ERR_reason_error_string(Code) : nullptr;
  // Falls back in steps: the library's text, then the bare code, then a fixed phrase when the
  // queue was empty. The text is copied before the queue is cleared.
  std::string Reason = Text ? Text : Code ? "error " + std::to_string(Code) : "error desconocido";
  ERR_clear_error();
  return Reason;
}

[[noreturn]] void Fail(const TResourceString& AText, const std::string& AFile) {
  throw ETlsCertificateError(FormatText(AText, AFile.c_str()));
}

std::string ReadPemFile(const std::string& APath) {
  const int Fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    // Saved at once, because later calls may change errno.
    const int Err = errno;
    if (Err == ENOENT || Err == ENOTDIR) Fail(RSTlsFileMissing, APath);
    throw ETlsCertificateError(FormatText(RSTlsFileUnreadable, APath.c_str(), FileReason(Err).c_str()));
  }
  struct TClose {
    int Fd;
    ~TClose() { ::close(Fd); }
  } Close{Fd};
  struct stat St;
  // Opening a folder read-only succeeds, so it has to be recognised here to get a clear message.
  if (::fstat(Fd, &St) != 0 || S_ISDIR(St.st_mode))
    throw ETlsCertificateError(
        FormatText(RSTlsFileUnreadable, APath.c_str(), FileReason(S_ISDIR(St.st_mode) ? EISDIR : errno).c_str()));
  // The size is only meaningful for a regular file. Pipes, and files that grow while being read,
  // are caught by the check inside the loop.
  if (S_ISREG(St.st_mode) && St.st_size > MaxPemFileSize) Fail(RSTlsFileTooLarge, APath);
  std::string Content;
  char Piece[16384];
  for (;;) {
    ssize_t N = ::read(Fd, Piece, sizeof Piece);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0)
      throw ETlsCertificateError(FormatText(RSTlsFileUnreadable, APath.c_str(), FileReason(errno).c_str()));
    if (N == 0) break;
    Content.append(Piece, size_t(N));
    // Checked after each piece, so Content exceeds the limit by at most one piece before the read
    // is given up. A file of exactly 1048576 bytes still passes.
    if (Content.size() > size_t(MaxPemFileSize)) Fail(RSTlsFileTooLarge, APath);
  }
  return Content;
}

TBioPtr MemoryBio(const std::string& AContent) {
  // The BIO reads AContent in place without copying it, so the string must outlive the BIO. The
  // cast to int fits because ReadPemFile caps the size at 1 MiB.
  TBioPtr B(BIO_new_mem_buf(AContent.data(), int(AContent.size())));
  if (!B) throw ETlsCertificateError(FormatText(RSTlsMakeFailed, TlsReason().c_str()));
  return B;
}

/// Asked only for an encrypted key: notes that and declines, so nothing waits for a phrase.
int RefusePhrase(char*, int, int, void* AAsked) {
  *static_cast<bool*>(AAsked) = true;
  // A negative length makes the PEM read fail, so Load gets a null key together with the flag that
  // tells an encrypted key from a missing one.
  return -1;
}

/// A name as it goes into a certificate: IP addresses as their bytes, DNS names as text.
struct TSubjectName {
  // Decides which of the other fields count: Text for a DNS name, or the first AddressLength bytes
  // of Address (4 or 16) for an IP address.
  bool IsAddress = false;
  std::string Text;     // DNS name
  unsigned char Address[16] = {};
  int AddressLength = 0;
};

// Fills AName and returns true for an IPv4 or IPv6 address; false means the text should be treated
// as a DNS name. AText is a copy, so trimming it leaves the caller's text whole.
bool ParseAddress(std::string AText, TSubjectName& AName) {
  if (AText.size() >= 2 && AText.front() == '[' && AText.back() == ']') AText = AText.substr(1, AText.size() - 2);
  // A zone such as "%eth0" has meaning only on this machine and has no place in the address bytes:
  // "fe80::1%eth0" is stored as fe80::1.
  if (auto Zone = AText.find('%'); Zone != std::string::npos) AText.resize(Zone);
  if (::inet_pton(AF_INET, AText.c_str(), AName.Address) == 1) {
    AName.AddressLength = 4;
  } else if (::inet_pton(AF_INET6, AText.c_str(), AName.Address) == 1) {
    AName.AddressLength = 16;
  } else {
    return false;
  }
  AName.IsAddress = true;
  return true;
}

bool ValidDnsName(const std::string& AName) {
  if (AName.empty() || AName.size() > 253 || AName.front() == '.' || AName.front() == '-') return false;
  std::string_view Rest = AName;
  if (Rest.size() > 2 && Rest.substr(0, 2) == "*.") Rest.remove_prefix(2);
  for (char C : Rest) {
    bool Ok = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' || C == '.' || C == '_';
    if (!Ok) return false;
  }
  if (Rest.find("..") != std::string_view::npos) return false;
  // A last label of digits only is no host name but an address gone wrong ("300.1.1.1").
  std::string_view Last = Rest.substr(Rest.rfind('.') == std::string_view::npos ? 0 : Rest.rfind('.') + 1);
  // An empty last label is refused as well, so "example.org." with its trailing dot fails here.
  return Last.find_first_not_of("0123456789") != std::string_view::npos;
}

// The address form is tried first; only text that is no address has to pass as a DNS name.
TSubjectName ParseName(const std::string& AText) {
  TSubjectName Name;
  if (ParseAddress(AText, Name)) return Name;
  if (!ValidDnsName(AText)) throw ETlsCertificateError(FormatText(RSTlsBadName, AText.c_str()));
  Name.Text = AText;
  return Name;
}

// Any length other than 4 or 16 gives an empty string.
std::string AddressText(const unsigned char* ABytes, int ALength) {
  char Text[INET6_ADDRSTRLEN] = {};
  if (ALength == 4) ::inet_ntop(AF_INET, ABytes, Text, sizeof Text);
  if (ALength == 16) ::inet_ntop(AF_INET6, ABytes, Text, sizeof Text);
  return Text;
}

/// Calls AVisit(type, bytes, length) for each subject alternative name of ACert.
template <typename F>
void ForEachAltName(X509* ACert, F AVisit) {
  // The decoded list belongs to this function and is freed after the loop, so a visitor must copy
  // whatever bytes it wants to keep. A certificate without the extension gets no visits.
  auto* Names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(ACert, NID_subject_alt_name, nullptr, nullptr));
  if (!Names) return;
  for (int I = 0; I < sk_GENERAL_NAME_num(Names); ++I) {
    const GENERAL_NAME* G = sk_GENERAL_NAME_value(Names, I);
    if (G->type == GEN_DNS)
      AVisit(GEN_DNS, ASN1_STRING_get0_data(G->d.dNSName), ASN1_STRING_length(G->d.dNSName));
    else if (G->type == GEN_IPADD)
      AVisit(GEN_IPADD, ASN1_STRING_get0_data(G->d.iPAddress), ASN1_STRING_length(G->d.iPAddress));
  }
  GENERAL_NAMES_free(Names);
}

// A missing or unreadable time comes back as the clock's epoch. timegm is used because the
// broken-down time is in UTC, not local time.
TTlsCertificate::TClock::time_point TimeOf(const ASN1_TIME* ATime) {
  struct tm Tm {};
  if (!ATime || ASN1_TIME_to_tm(ATime, &Tm) != 1) return {};
  return TTlsCertificate::TClock::from_time_t(::timegm(&Tm));
}

std::string PemText(const std::function<int(BIO*)>& AWrite) {
  TBioPtr B(BIO_new(BIO_s_mem()));
  if (!B || AWrite(B.get()) != 1) throw ETlsCertificateError(FormatText(RSTlsMakeFailed, TlsReason().c_str()));
  char* Data = nullptr;
  // Data points into the BIO's own buffer, so the text is copied out before the BIO is freed on
  // return.
  long N = BIO_get_mem_data(B.get(), &Data);
  return std::string(Data, size_t(N));
}

/// A file written beside its target, removed again unless it was renamed over the target.
class TPendingFile {
public:
  TPendingFile(const std::string& ATarget, const std::string& AContent, mode_t AMode) : Target(ATarget) {
    // Hidden while it is written: the folder may be shared, and a key must never show.
    const size_t Slash = ATarget.rfind('/');
    const size_t Base = Slash == std::string::npos ? 0 : Slash + 1;
    // Staying in the target's folder keeps the later rename within one file system. For
    // "/srv/key.pem" the pattern is "/srv/.key.pem.tmp-XXXXXX", whose six X's mkostemp replaces in
    // place.
    std::string Template = ATarget.substr(0, Base) + "." + ATarget.substr(Base) + ".tmp-XXXXXX";
    const int Fd = ::mkostemp(Template.data(), O_CLOEXEC);   // made readable by its owner only
    if (Fd < 0) Refuse(errno);
    Path = Template;
    int Err = 0;
    // Sets the exact mode wanted whatever the process umask is, and does so before any content is
    // written.
    if (::fchmod(Fd, AMode) != 0) Err = errno;
    // write may take fewer bytes than offered, so Done moves on by what was accepted and the rest
    // is offered again.
    for (size_t Done = 0; !Err && Done < AContent.size();) {
      ssize_t N = ::write(Fd, AContent.data() + Done, AContent.size() - Done);
      if (N < 0 && errno == EINTR) continue;
      if (N < 0) Err = errno;
      else Done += size_t(N);
    }
    // The content goes to disk before the rename; otherwise a crash could leave the target's name
    // on an incomplete file.
    if (!Err && ::fsync(Fd) != 0) Err = errno;
    if (::close(Fd) != 0 && !Err) Err = errno;
    if (Err) Refuse(Err);
  }
  ~TPendingFile() {
    // Path is emptied only by a successful Commit. If committing the key fails, for example, the
    // certificate's temporary file is removed here.
    if (!Path.empty()) ::unlink(Path.c_str());
  }
  TPendingFile(const TPendingFile&) = delete;
  TPendingFile& operator=(const TPendingFile&) = delete;

  void Commit() {
    // rename replaces an existing target in one step, so a reader opens either the old file or the
    // new one.
    if (::rename(Path.c_str(), Target.c_str()) != 0) Refuse(errno);
    Path.clear();
  }

private:
  [[noreturn]] void Refuse(int AErrno) {
    throw ETlsCertificateError(FormatText(RSTlsWriteFailed, Target.c_str(), FileReason(AErrno).c_str()));
  }
  std::string Target;
  std::string Path;
};

// Makes the renames themselves durable, as far as the system allows: a failure is ignored, since
// the files are already in place.
void SyncFolderOf(const std::string& AFile) {
  // dirname may modify the text it is given, hence the copy.
  std::string Copy = AFile;
  const int Fd = ::open(::dirname(Copy.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return;
  (void)::fsync(Fd);
  ::close(Fd);
}

} // namespace

TTlsCertificate TTlsCertificate::Load(const std::string& ACertFile, const std::string& AKeyFile) {
  const std::string CertText = ReadPemFile(ACertFile);
  const std::string KeyText = ReadPemFile(AKeyFile);
  ERR_clear_error();

  TTlsCertificate Result;
  TBioPtr CertBio = MemoryBio(CertText);
  // The first certificate in the file must be the server's own, because it is the one matched
  // against the key below.
  Result.FCertificate = OwnCertificate(PEM_read_bio_X509(CertBio.get(), nullptr, nullptr, nullptr));
  if (!Result.FCertificate) {
    ERR_clear_error();
    Fail(RSTlsNoCertificate, ACertFile);
  }
  while (X509* More = PEM_read_bio_X509(CertBio.get(), nullptr, nullptr, nullptr))
    Result.FChain.push_back(OwnCertificate(More));
  ERR_clear_error();   // the end of the file reads as an error

  bool PhraseAsked = false;
  TBioPtr KeyBio = MemoryBio(KeyText);
  Result.FKey = OwnKey(PEM_read_bio_PrivateKey(KeyBio.get(), nullptr, RefusePhrase, &PhraseAsked));
  ERR_clear_error();
  if (!Result.FKey) Fail(PhraseAsked ? RSTlsEncryptedKey : RSTlsNoKey, AKeyFile);

  // Compares the certificate's public key with that of the private key. The chain is not examined.
  if (X509_check_private_key(Result.FCertificate.get(), Result.FKey.get()) != 1) {
    ERR_clear_error();
    throw ETlsCertificateError(RSTlsPairMismatch.Text());
  }
  return Result;
}

TTlsCertificate TTlsCertificate::MakeSelfSigned(const std::string& ACertFile, const std::string& AKeyFile,
                                                const std::vector<std::string>& ANames, int ADays) {
  std::vector<TSubjectName> Names;
  // Every name is checked before a key is generated or a file touched. Duplicates are dropped by
  // value, so "::1" and "[::1]" count once, and the first spelling is kept.
  for (const std::string& Text : ANames) {
    TSubjectName Name = ParseName(Text);
    bool Seen = false;
    for (const TSubjectName& N : Names)
      Seen = Seen || (N.IsAddress == Name.IsAddress &&
                      (N.IsAddress ? N.AddressLength == Name.AddressLength &&
                                         std::memcmp(N.Address, Name.Address, size_t(N.AddressLength)) == 0
                                   : SameText(N.Text, Name.Text)));
    if (!Seen) Names.push_back(std::move(Name));
  }
  if (Names.empty()) throw ETlsCertificateError(RSTlsNoNames.Text());
  ERR_clear_error();
  auto Check = [](bool AOk) {
    if (!AOk) throw ETlsCertificateError(FormatText(RSTlsMakeFailed, TlsReason().c_str()));
  };

  TTlsCertificate Result;
  Result.FKey = OwnKey(EVP_EC_gen("P-256"));
  Check(Result.FKey != nullptr);
  Result.FCertificate = OwnCertificate(X509_new());
  X509* X = Result.FCertificate.get();
  Check(X != nullptr);
  Check(X509_set_version(X, X509_VERSION_3) == 1);

  // A random positive serial, so a browser never mistakes a new certificate for an old one.
  unsigned char Serial[16];
  Check(RAND_bytes(Serial, sizeof Serial) == 1);
  // Clearing the top bit keeps the number positive, and setting the next one keeps it non-zero and
  // exactly 16 bytes long: 0x9A becomes 0x5A, 0x00 becomes 0x40.
  Serial[0] = (Serial[0] & 0x7F) | 0x40;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> SerialNumber(BN_bin2bn(Serial, sizeof Serial, nullptr), BN_free);
  Check(SerialNumber && BN_to_ASN1_INTEGER(SerialNumber.get(), X509_get_serialNumber(X)) != nullptr);

  // An hour's slack for clocks of the network that run a little behind.
  Check(X509_gmtime_adj(X509_getm_notBefore(X), -3600) != nullptr);
  // Counted from now rather than from the start set above, so the whole span is ADays plus one
  // hour.
  Check(X509_time_adj_ex(X509_getm_notAfter(X), ADays, 0, nullptr) != nullptr);

  std::string Common = Names.front().IsAddress ? AddressText(Names.front().Address, Names.front().AddressLength)
                                               : Names.front().Text;
  // X.509 limits a common name to 64 characters, while ValidDnsName allows 253. The full name
  // still goes into the alternative names.
  if (Common.size() > 64) Common = "Tarvelo";
  X509_NAME* Subject = X509_get_subject_name(X);
  Check(X509_NAME_add_entry_by_txt(Subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tarvelo"), -1,
                                   -1, 0) == 1);
  Check(X509_NAME_add_entry_by_txt(Subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(Common.c_str()),
                                   -1, -1, 0) == 1);
  // Issuer equal to subject is what marks the certificate as self-signed. The name is copied, so
  // both entries must already be in it.
  Check(X509_set_issuer_name(X, Subject) == 1);
  // Must precede the extensions, as the subject key identifier "hash" is computed from this public
  // key.
  Check(X509_set_pubkey(X, Result.FKey.get()) == 1);

  X509V3_CTX Ctx;
  X509V3_set_ctx_nodb(&Ctx);
  X509V3_set_ctx(&Ctx, X, X, nullptr, nullptr, 0);
  // A leaf, not an authority: some browsers refuse an authority's certificate for a site.
  const std::pair<int, const char*> Extensions[] = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                    {NID_key_usage, "critical,digitalSignature"},
                                                    {NID_ext_key_usage, "serverAuth"},
                                                    {NID_subject_key_identifier, "hash"}};
  for (const auto& [Nid, Value] : Extensions) {
    X509_EXTENSION* E = X509V3_EXT_conf_nid(nullptr, &Ctx, Nid, Value);
    Check(E != nullptr);
    int Added = X509_add_ext(X, E, -1);
    // X509_add_ext stored its own copy, so this one is freed before Check can throw.
    X509_EXTENSION_free(E);
    Check(Added == 1);
  }

  // The names are built as values, never as configuration text, so no name can smuggle
  // in another entry.
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> AltNames(sk_GENERAL_NAME_new_null(), GENERAL_NAMES_free);
  Check(AltNames != nullptr);
  for (const TSubjectName& N : Names) {
    GENERAL_NAME* G = GENERAL_NAME_new();
    Check(G != nullptr);
    if (N.IsAddress) {
      ASN1_OCTET_STRING* Bytes = ASN1_OCTET_STRING_new();
      if (!Bytes || ASN1_OCTET_STRING_set(Bytes, N.Address, N.AddressLength) != 1) {
        // Check throws, so the raw pointers have to be released by hand first; the free calls
        // accept null.
        ASN1_OCTET_STRING_free(Bytes);
        GENERAL_NAME_free(G);
        Check(false);
      }
      // From here G owns Bytes, and freeing G frees both.
      GENERAL_NAME_set0_value(G, GEN_IPADD, Bytes);
    } else {
      ASN1_IA5STRING* Text = ASN1_IA5STRING_new();
      if (!Text || ASN1_STRING_set(Text, N.Text.data(), int(N.Text.size())) != 1) {
        ASN1_IA5STRING_free(Text);
        GENERAL_NAME_free(G);
        Check(false);
      }
      GENERAL_NAME_set0_value(G, GEN_DNS, Text);
    }
    // Once pushed, G belongs to the list; a result of 0 means it was not taken and is still ours.
    if (sk_GENERAL_NAME_push(AltNames.get(), G) <= 0) {
      GENERAL_NAME_free(G);
      Check(false);
    }
  }
  Check(X509_add1_ext_i2d(X, NID_subject_alt_name, AltNames.get(), 0, X509V3_ADD_DEFAULT) == 1);
  // Signing comes last because the signature covers everything set above. Success returns the
  // signature's length, hence the test for more than 0.
  Check(X509_sign(X, Result.FKey.get(), EVP_sha256()) > 0);

  // No cipher is given, so the key is written unencrypted, the only form Load accepts.
  const std::string KeyPem = PemText([&](BIO* B) {
    return PEM_write_bio_PrivateKey(B, Result.FKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  const std::string CertPem = PemText([&](BIO* B) { return PEM_write_bio_X509(B, X); });

  // Both temporary files are complete before the first rename, so a full disk or a refused write
  // leaves the existing targets untouched.
  TPendingFile Key(AKeyFile, KeyPem, 0600);
  TPendingFile Cert(ACertFile, CertPem, 0644);
  Key.Commit();
  Cert.Commit();
  SyncFolderOf(AKeyFile);
  SyncFolderOf(ACertFile);
  return Result;
}

// Returns 32 bytes as 95 characters, 64 digits and 31 colons, or an empty string if the digest
// fails.
std::string TTlsCertificate::Fingerprint() const {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  if (X509_digest(FCertificate.get(), EVP_sha256(), Digest, &Length) != 1) {
    ERR_clear_error();
    return {};
  }
  static const char Hex[] = "0123456789ABCDEF";
  std::string Text;
  for (unsigned int I = 0; I < Length; ++I) {
    if (I) Text += ':';
    Text += Hex[Digest[I] >> 4];
    Text += Hex[Digest[I] & 15];
  }
  return Text;
}

std::string TTlsCertificate::PublicKeyHash() const {
  // The first call only measures the encoding, and the second writes it.
  int Length = i2d_PUBKEY(FKey.get(), nullptr);
  if (Length <= 0) {
    ERR_clear_error();
    return {};
  }
  std::vector<unsigned char> Der(static_cast<size_t>(Length));
  // i2d_PUBKEY moves this pointer past what it wrote, so Der.data() is not passed directly.
  unsigned char* Into = Der.data();
  i2d_PUBKEY(FKey.get(), &Into);
  unsigned char Digest[SHA256_DIGEST_LENGTH];
  SHA256(Der.data(), Der.size(), Digest);
  // 32 bytes need 4 * (34 / 3) = 44 characters, plus one for the terminating zero that
  // EVP_EncodeBlock adds but does not count.
  unsigned char Text[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int N = EVP_EncodeBlock(Text, Digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(Text), size_t(N));
}

std::vector<std::string> TTlsCertificate::DnsNames() const {
  std::vector<std::string> Out;
  ForEachAltName(FCertificate.get(), [&](int AType, const unsigned char* ABytes, int ALength) {
    if (AType == GEN_DNS) Out.emplace_back(reinterpret_cast<const char*>(ABytes), size_t(ALength));
  });
  return Out;
}

std::vector<std::string> TTlsCertificate::IPAddresses() const {
  std::vector<std::string> Out;
  ForEachAltName(FCertificate.get(), [&](int AType, const unsigned char* ABytes, int ALength) {
    if (AType == GEN_IPADD && (ALength == 4 || ALength == 16)) Out.push_back(AddressText(ABytes, ALength));
  });
  return Out;
}

std::string TTlsCertificate::CommonName() const {
  X509_NAME* Subject = X509_get_subject_name(FCertificate.get());
  // Searching from -1 starts at the first entry, so the first common name wins if there are
  // several.
  const int At = Subject ? X509_NAME_get_index_by_NID(Subject, NID_commonName, -1) : -1;
  if (At < 0) return {};
  const ASN1_STRING* Data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(Subject, At));
  if (!Data) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(Data)), size_t(ASN1_STRING_length(Data)));
}

bool TTlsCertificate::Covers(const std::vector<std::string>& ANames) const {
  for (const std::string& Text : ANames) {
    TSubjectName Wanted;
    const bool IsAddress = ParseAddress(Text, Wanted);
    bool Found = false;
    ForEachAltName(FCertificate.get(), [&](int AType, const unsigned char* ABytes, int ALength) {
      // Lengths are compared first, so an IPv4 address never matches the start of an IPv6 one.
      if (IsAddress && AType == GEN_IPADD)
        Found = Found || (ALength == Wanted.AddressLength && std::memcmp(ABytes, Wanted.Address, size_t(ALength)) == 0);
      else if (!IsAddress && AType == GEN_DNS)
        Found = Found || SameText(std::string_view(reinterpret_cast<const char*>(ABytes), size_t(ALength)), Text);
    });
    if (!Found) return false;
  }
  return true;
}

TTlsCertificate::TClock::time_point TTlsCertificate::NotBefore() const {
  return TimeOf(X509_get0_notBefore(FCertificate.get()));
}

TTlsCertificate::TClock::time_point TTlsCertificate::NotAfter() const {
  return TimeOf(X509_get0_notAfter(FCertificate.get()));
}
