#include "FolderArchive.h"

#include "FolderListing.h"
#include "IdGlobal.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <set>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr size_t PieceSize = 256 * 1024;
constexpr size_t MaxDepth = 128;

struct TArchiveFree {
  void operator()(struct archive* A) const { archive_write_free(A); }
};
struct TEntryFree {
  void operator()(struct archive_entry* E) const { archive_entry_free(E); }
};

/// What the archive's writer needs to reach the connection, and what went wrong there.
/// libarchive hands its writes through unblocked: small ones (headers, small files) are
/// gathered here into pieces, large ones go out as they are. A file's bytes always go from
/// the very buffer its checksum was taken of, so a file that changes meanwhile can never
/// make the archive disagree with itself.
struct TSink {
  const std::function<void(const void*, size_t)>* Send;
  std::exception_ptr Failure;
  std::string Held;

  void Flush() {
    if (!Held.empty()) (*Send)(Held.data(), Held.size());
    Held.clear();
  }

  void Write(const char* ABytes, size_t ACount) {
    if (ACount < DirectSize) {
      Held.append(ABytes, ACount);
      if (Held.size() >= PieceSize) Flush();
      return;
    }
    Flush();
    (*Send)(ABytes, ACount);
  }

  static constexpr size_t DirectSize = 64 * 1024;
};

la_ssize_t WriteToSink(struct archive*, void* AClient, const void* ABuffer, size_t ACount) {
  auto* Sink = static_cast<TSink*>(AClient);
  if (Sink->Failure) return -1;   // the close after a failure must not try again
  try {
    Sink->Write(static_cast<const char*>(ABuffer), ACount);
  } catch (...) {
    Sink->Failure = std::current_exception();
    return -1;
  }
  return la_ssize_t(ACount);
}

int CloseSink(struct archive*, void* AClient) {
  auto* Sink = static_cast<TSink*>(AClient);
  if (Sink->Failure) return ARCHIVE_FATAL;
  try {
    Sink->Flush();
  } catch (...) {
    Sink->Failure = std::current_exception();
    return ARCHIVE_FATAL;
  }
  return ARCHIVE_OK;
}

class EArchiveStopped : public std::exception {};

class TFolderZipWriter {
public:
  TFolderZipWriter(std::string ARealRoot, const std::function<bool(const struct stat&)>& ALeave, TSink& ASink)
      : RealRoot(std::move(ARealRoot)), Leave(ALeave), Sink(ASink), Zip(archive_write_new()) {
    Buffer.resize(PieceSize);
    if (!Zip || archive_write_set_format_zip(Zip.get()) != ARCHIVE_OK ||
        archive_write_set_options(Zip.get(), "zip:compression=store,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(Zip.get(), 0) != ARCHIVE_OK ||
        archive_write_open2(Zip.get(), &Sink, nullptr, WriteToSink, CloseSink, nullptr) != ARCHIVE_OK)
      Fail();
  }

  void AddFolder(int AFd, const struct stat& ASt) {
    Ancestors.push_back({ASt.st_dev, ASt.st_ino});
    Walk(AFd, "");
    Ancestors.pop_back();
  }

  void Finish() {
    if (archive_write_close(Zip.get()) != ARCHIVE_OK) Fail();
  }

private:
  using TId = std::pair<dev_t, ino_t>;

  [[noreturn]] void Fail() {
    if (Sink.Failure) std::rethrow_exception(Sink.Failure);
    throw EIdException(std::string("zip: ") + (Zip ? archive_error_string(Zip.get()) ?: "" : "no memory"));
  }

  bool WithinRoot(const std::string& Real) const {
    return RealRoot == "/" || Real == RealRoot || (Real.starts_with(RealRoot) && Real[RealRoot.size()] == '/');
  }

  /// A link's target, opened, when it lies within the root; -1 otherwise.
  int OpenLinkTarget(int ADirFd, const char* AName, int AFlags) const {
    std::string Link = "/proc/self/fd/" + std::to_string(ADirFd) + "/" + AName;
    std::unique_ptr<char, decltype(&std::free)> Real(::realpath(Link.c_str(), nullptr), &std::free);
    if (!Real || !WithinRoot(Real.get())) return -1;
    return ::open(Real.get(), AFlags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  }

  void Header(const std::string& AName, mode_t AType, int64_t ASize, const struct stat& ASt) {
    std::unique_ptr<struct archive_entry, TEntryFree> Entry(archive_entry_new());
    archive_entry_set_pathname_utf8(Entry.get(), AName.c_str());
    archive_entry_set_filetype(Entry.get(), AType);
    archive_entry_set_perm(Entry.get(), AType == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_size(Entry.get(), ASize);
    archive_entry_set_mtime(Entry.get(), ASt.st_mtim.tv_sec, 0);
    if (archive_write_header(Zip.get(), Entry.get()) < ARCHIVE_WARN) Fail();
  }

  void Data(const void* ABytes, size_t ACount) {
    if (archive_write_data(Zip.get(), ABytes, ACount) < 0) Fail();
  }

  /// The file's bytes as its status gave its size: a file that shrinks meanwhile is padded
  /// with zeros and one that grows is cut, so the entry stays as announced.
  void AddFile(int AFd, const std::string& AName, const struct stat& ASt) {
    Header(AName, AE_IFREG, ASt.st_size, ASt);
    int64_t Left = ASt.st_size;
    while (Left > 0) {
      ssize_t Got = ::read(AFd, Buffer.data(), size_t(std::min<int64_t>(Left, int64_t(Buffer.size()))));
      if (Got < 0 && errno == EINTR) continue;
      if (Got <= 0) {
        std::memset(Buffer.data(), 0, Buffer.size());
        while (Left > 0) {
          size_t N = size_t(std::min<int64_t>(Left, int64_t(Buffer.size())));
          Data(Buffer.data(), N);
          Left -= int64_t(N);
        }
        break;
      }
      Data(Buffer.data(), size_t(Got));
      Left -= Got;
    }
  }

  void Walk(int ADirFd, const std::string& APrefix) {
    std::unique_ptr<DIR, int (*)(DIR*)> Dir(::fdopendir(ADirFd), ::closedir);
    if (!Dir) {
      ::close(ADirFd);
      return;
    }
    while (struct dirent* D = ::readdir(Dir.get())) {
      if (D->d_name[0] == '.') continue;   // hidden, and "." and ".."
      struct stat Link {};
      if (::fstatat(ADirFd, D->d_name, &Link, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool ByLink = S_ISLNK(Link.st_mode);
      int Fd = ByLink ? OpenLinkTarget(ADirFd, D->d_name, O_RDONLY)
                      : ::openat(ADirFd, D->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (Fd < 0) continue;
      struct stat St {};
      if (::fstat(Fd, &St) != 0) {
        ::close(Fd);
        continue;
      }
      std::string Name = APrefix + D->d_name;
      if (S_ISREG(St.st_mode) && !(Leave && Leave(St))) {
        AddFile(Fd, Name, St);
        ::close(Fd);
      } else if (S_ISDIR(St.st_mode) && Enter(St, ByLink)) {
        Header(Name + "/", AE_IFDIR, 0, St);
        Ancestors.push_back({St.st_dev, St.st_ino});
        Walk(Fd, Name + "/");   // takes the descriptor
        Ancestors.pop_back();
      } else {
        ::close(Fd);
      }
    }
  }

  /// Whether a folder is entered: never one of its own ancestors, and a folder reached by a
  /// link only once in the whole archive, so links can neither loop nor multiply the work.
  bool Enter(const struct stat& ASt, bool AByLink) {
    if (Ancestors.size() >= MaxDepth) return false;   // one descriptor per level is held open
    TId Id{ASt.st_dev, ASt.st_ino};
    for (const TId& A : Ancestors)
      if (A == Id) return false;
    if (AByLink) return LinkedFolders.insert(Id).second;
    return true;
  }

  std::string RealRoot;
  const std::function<bool(const struct stat&)>& Leave;
  TSink& Sink;
  std::unique_ptr<struct archive, TArchiveFree> Zip;
  std::vector<char> Buffer;
  std::vector<TId> Ancestors;
  std::set<TId> LinkedFolders;
};

} // namespace

void WriteFolderArchive(const std::string& Root, const std::string& Folder,
                        const std::function<bool(const struct stat&)>& Leave,
                        const std::function<void(const void* Bytes, size_t Count)>& Send) {
  std::unique_ptr<char, decltype(&std::free)> RealRoot(::realpath(Root.c_str(), nullptr), &std::free);
  std::unique_ptr<char, decltype(&std::free)> RealFolder(::realpath(Folder.c_str(), nullptr), &std::free);
  if (!RealRoot || !RealFolder) throw EFOpenError(Folder, errno);
  std::string R = RealRoot.get(), F = RealFolder.get();
  if (!(R == "/" || F == R || (F.starts_with(R) && F[R.size()] == '/'))) throw EFOpenError(Folder, EACCES);
  int Fd = ::open(F.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) throw EFOpenError(Folder, errno);
  struct stat St {};
  ::fstat(Fd, &St);
  TSink Sink{&Send, nullptr, {}};
  Sink.Held.reserve(PieceSize);
  TFolderZipWriter Writer(R, Leave, Sink);
  Writer.AddFolder(Fd, St);
  Writer.Finish();
}

std::string ArchiveDisposition(std::string_view Name) {
  std::string Plain;
  for (char C : Name) {
    auto B = static_cast<unsigned char>(C);
    Plain += (B < 32 || B >= 127 || C == '"' || C == '\\' || C == '%' || C == ';') ? '_' : C;
  }
  std::string Encoded;
  static const char Hex[] = "0123456789ABCDEF";
  for (char C : std::string(Name) + ".zip") {
    auto B = static_cast<unsigned char>(C);
    // attr-char of RFC 5987: letters, digits and !#$&+-.^_`|~ go as they are.
    if ((B >= 'A' && B <= 'Z') || (B >= 'a' && B <= 'z') || (B >= '0' && B <= '9') ||
        (C != '\0' && std::strchr("!#$&+-.^_`|~", C))) {
      Encoded += C;
    } else {
      Encoded += '%';
      Encoded += Hex[B >> 4];
      Encoded += Hex[B & 15];
    }
  }
  return "attachment; filename=\"" + Plain + ".zip\"; filename*=UTF-8''" + Encoded;
}
