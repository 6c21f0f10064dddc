#include "FolderArchive.h"

#include "FolderListing.h"
#include "IdGlobal.h"
#include "OwnedFd.h"
#include "PathGate.h"
#include "ServerState.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <unistd.h>
#include <utility>
#include <vector>

// Written here rather than by an archiving library: stored entries need little of the
// format, and their checksum, most of the work, then uses a fast one (a library computing it
// itself spent a third of a large archive's time on it).

namespace {

constexpr size_t PieceSize = 256 * 1024;
constexpr size_t MaxDepth = 128;
constexpr uint64_t Max32 = 0xFFFFFFFF;
constexpr uint64_t Max16 = 0xFFFF;
constexpr uint16_t Utf8Names = 1 << 11;
constexpr uint16_t SizesAfterData = 1 << 3;
constexpr uint16_t MadeByUnix = 3 << 8 | 45;

/// Fields in the little-endian order of the format.
struct TFields {
  std::string& Out;
  TFields& U16(uint64_t V) {
    const char B[2] = {char(V), char(V >> 8)};
    Out.append(B, 2);
    return *this;
  }
  TFields& U32(uint64_t V) {
    const char B[4] = {char(V), char(V >> 8), char(V >> 16), char(V >> 24)};
    Out.append(B, 4);
    return *this;
  }
  TFields& U64(uint64_t V) { return U32(V & Max32).U32(V >> 32); }
  TFields& Bytes(std::string_view V) {
    Out.append(V);
    return *this;
  }
};

/// Date and time as the format's own fields keep them (local time, two-second steps,
/// 1980 to 2107); the exact time travels beside them in an extra field.
std::pair<uint16_t, uint16_t> DosDateTime(time_t When) {
  struct tm Tm {};
  localtime_r(&When, &Tm);
  if (Tm.tm_year < 80) return {(1 << 5) | 1, 0};
  if (Tm.tm_year > 207) return {(127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29};
  return {uint16_t((Tm.tm_year - 80) << 9 | (Tm.tm_mon + 1) << 5 | Tm.tm_mday),
          uint16_t(Tm.tm_hour << 11 | Tm.tm_min << 5 | Tm.tm_sec / 2)};
}

/// Whether `Name` is UTF-8 as strict readers take it: no overlong form, no surrogate,
/// nothing past U+10FFFF.
bool IsUtf8(std::string_view Name) {
  for (size_t I = 0; I < Name.size();) {
    const auto B = uint8_t(Name[I]);
    if (B < 0x80) {
      ++I;
      continue;
    }
    const size_t Len = B >= 0xC2 && B <= 0xDF ? 2 : B >= 0xE0 && B <= 0xEF ? 3 : B >= 0xF0 && B <= 0xF4 ? 4 : 0;
    if (Len == 0 || I + Len > Name.size()) return false;
    const auto Second = uint8_t(Name[I + 1]);
    // The second byte's range is narrower after the leads that could start an overlong
    // form, a surrogate or a code point past U+10FFFF.
    const uint8_t Low = B == 0xE0 ? 0xA0 : B == 0xF0 ? 0x90 : 0x80;
    const uint8_t High = B == 0xED ? 0x9F : B == 0xF4 ? 0x8F : 0xBF;
    if (Second < Low || Second > High) return false;
    for (size_t K = 2; K < Len; ++K)
      if ((uint8_t(Name[I + K]) & 0xC0) != 0x80) return false;
    I += Len;
  }
  return true;
}

/// The connection, with the count of bytes sent: small writes (headers) are gathered into
/// pieces, large ones go out as they are.
/// Without `Send`, it only counts: the archive's length is measured by the very code
/// that writes it, so the two cannot differ in a rule.
struct TSink {
  const std::function<void(const void*, size_t)>* Send;
  std::string Held;
  uint64_t Sent = 0;

  bool Measuring() const { return Send == nullptr; }

  void Flush() {
    if (!Held.empty()) (*Send)(Held.data(), Held.size());
    Held.clear();
  }

  void Write(const char* ABytes, size_t ACount) {
    Sent += ACount;
    if (Measuring()) return;
    if (ACount < DirectSize) {
      Held.append(ABytes, ACount);
      if (Held.size() >= PieceSize) Flush();
      return;
    }
    Flush();
    (*Send)(ABytes, ACount);
  }
  void Write(std::string_view ABytes) { Write(ABytes.data(), ABytes.size()); }

  static constexpr size_t DirectSize = 64 * 1024;
};

/// The central directory's records, kept until the end of the archive: some tens of bytes
/// an entry. Past a MiB they go on to an unnamed temporary file, so memory stays the same
/// whatever the number of entries; where no such file can be written they stay in memory.
class TCentralDirectory {
public:
  TCentralDirectory() = default;
  TCentralDirectory(const TCentralDirectory&) = delete;
  TCentralDirectory& operator=(const TCentralDirectory&) = delete;

  /// Only the records' size is kept, for a measuring walk.
  bool Measuring = false;

  /// Where the next records are appended; Appended() after.
  std::string& Room() { return Held; }
  void Appended() {
    if (Measuring) {
      Stored += Held.size();
      Held.clear();
      return;
    }
    if (Held.size() < HeldMax || Stuck) return;
    if (File.Fd < 0) {
      for (const char* Folder : {"/var/tmp", "/tmp"})
        if ((File.Fd = ::open(Folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) >= 0) break;
      if (File.Fd < 0) {
        Stuck = true;
        return;
      }
    }
    size_t Done = 0;
    while (Done < Held.size()) {
      ssize_t N = ::write(File.Fd, Held.data() + Done, Held.size() - Done);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) break;
      Done += size_t(N);
    }
    Stored += Done;
    Held.erase(0, Done);
    Stuck = !Held.empty();   // a full disk: the rest stays in memory
  }

  uint64_t Size() const { return Stored + Held.size(); }

  /// Sends every record, in order, using `Buffer` to read back what went to the file.
  void SendTo(TSink& Sink, std::vector<char>& Buffer) {
    if (Measuring) {
      Sink.Sent += Stored;
      return;
    }
    for (uint64_t At = 0; At < Stored;) {
      ssize_t N = ::pread(File.Fd, Buffer.data(), size_t(std::min<uint64_t>(Buffer.size(), Stored - At)), off_t(At));
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) throw EIdException("zip: the central directory could not be read back");
      Sink.Write(Buffer.data(), size_t(N));
      At += uint64_t(N);
    }
    Sink.Write(Held);
  }

private:
  static constexpr size_t HeldMax = 1024 * 1024;
  std::string Held;
  TFd File;
  uint64_t Stored = 0;
  bool Stuck = false;
};

class TFolderZipWriter {
public:
  TFolderZipWriter(std::string ARealRoot, const std::function<bool(const struct stat&)>& ALeave, TSink& ASink)
      : RealRoot(std::move(ARealRoot)), Leave(ALeave), Sink(ASink) {
    Central.Measuring = Sink.Measuring();
    if (!Sink.Measuring()) Buffer.resize(PieceSize);
  }

  /// Names that begin with a dot go in too (the serving option).
  bool ShowHidden = false;

  void AddFolder(TFd AFolder, const struct stat& ASt) {
    Ancestors.push_back({ASt.st_dev, ASt.st_ino});
    Walk(std::move(AFolder), "");
    Ancestors.pop_back();
  }

  /// Only the members `AChosen` of the folder, in that order.
  void AddChosen(TFd AFolder, const struct stat& ASt, const std::vector<std::string>& AChosen) {
    Ancestors.push_back({ASt.st_dev, ASt.st_ino});
    for (const std::string& Name : AChosen)
      if (Name.find('/') == std::string::npos) AddMember(AFolder.Fd, Name.c_str(), "");
    Ancestors.pop_back();
  }

  /// The central directory, and the records that find it (ZIP64 ones where a count or an
  /// offset does not fit the plain record).
  void Finish() {
    const uint64_t CentralAt = Sink.Sent;
    const uint64_t CentralSize = Central.Size();
    Central.SendTo(Sink, Buffer);
    std::string End;
    TFields F{End};
    if (Count >= Max16 || CentralAt >= Max32 || CentralSize >= Max32) {
      const uint64_t Zip64EndAt = CentralAt + CentralSize;
      F.U32(0x06064b50).U64(44).U16(MadeByUnix).U16(45).U32(0).U32(0);
      F.U64(Count).U64(Count).U64(CentralSize).U64(CentralAt);
      F.U32(0x07064b50).U32(0).U64(Zip64EndAt).U32(1);
    }
    F.U32(0x06054b50).U16(0).U16(0).U16(std::min(Count, Max16)).U16(std::min(Count, Max16));
    F.U32(std::min(CentralSize, Max32)).U32(std::min(CentralAt, Max32)).U16(0);
    Sink.Write(End);
    Sink.Flush();
  }

private:
  using TId = std::pair<dev_t, ino_t>;

  /// A link's target, opened, when it lies within the root; -1 otherwise.
  int OpenLinkTarget(int ADirFd, const char* AName, int AFlags) const {
    std::string Link = "/proc/self/fd/" + std::to_string(ADirFd) + "/" + AName;
    std::unique_ptr<char, decltype(&std::free)> Real(::realpath(Link.c_str(), nullptr), &std::free);
    if (!Real || !PathWithin(RealRoot, Real.get())) return -1;
    return ::open(Real.get(), AFlags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  }

  /// The exact modification time (the "UT" extra field), for local and central records.
  static void ExactTime(TFields& F, const struct stat& ASt) {
    const int64_t T = std::clamp<int64_t>(ASt.st_mtim.tv_sec, INT32_MIN, INT32_MAX);
    F.U16(0x5455).U16(5).Bytes(std::string_view("\1", 1)).U32(uint64_t(uint32_t(int32_t(T))));
  }

  /// One entry: its local record, its data (files) and its record in the central directory.
  /// A file's size is the one its status gave, and its checksum follows the data, so the
  /// bytes are read, checksummed and sent from one buffer in one pass.
  void Entry(const std::string& AName, const struct stat& ASt, int AFileFd) {
    if (AName.size() > Max16) return;   // deeper than any reader could take
    const bool File = AFileFd >= 0;
    const uint64_t Size = File ? uint64_t(ASt.st_size) : 0;
    const bool BigSize = Size >= Max32;
    const uint64_t At = Sink.Sent;
    const auto [Date, Time] = DosDateTime(ASt.st_mtim.tv_sec);
    // A name that is not UTF-8 goes in unflagged, its bytes as they are on disk: flagged, it
    // made strict readers refuse the whole archive; converted, it would come out under
    // another name than the file's, and could meet a name that already is UTF-8.
    const bool Plain = std::all_of(AName.begin(), AName.end(), [](char C) { return uint8_t(C) < 0x80; });
    const uint16_t Flags = (Plain || !IsUtf8(AName) ? 0 : Utf8Names) | (File ? SizesAfterData : 0);

    std::string Local;
    TFields L{Local};
    L.U32(0x04034b50).U16(BigSize ? 45 : 20).U16(Flags).U16(0).U16(Time).U16(Date);
    // The sizes are known before the data (only the checksum follows it): given here as
    // well, for readers that take an archive as a stream.
    L.U32(0).U32(BigSize ? Max32 : Size).U32(BigSize ? Max32 : Size);
    L.U16(AName.size()).U16(9 + (BigSize ? 20 : 0)).Bytes(AName);
    ExactTime(L, ASt);
    if (BigSize) L.U16(1).U16(16).U64(Size).U64(Size);
    Sink.Write(Local);

    uint32_t Crc = 0;
    if (File) {
      Crc = CopyData(AFileFd, Size);
      std::string After;
      TFields D{After};
      D.U32(0x08074b50).U32(Crc);
      if (BigSize) D.U64(Size).U64(Size);
      else D.U32(Size).U32(Size);
      Sink.Write(After);
    }

    const bool BigOffset = At >= Max32;
    TFields C{Central.Room()};
    C.U32(0x02014b50).U16(MadeByUnix).U16(BigSize || BigOffset ? 45 : 20).U16(Flags).U16(0).U16(Time).U16(Date);
    C.U32(Crc).U32(BigSize ? Max32 : Size).U32(BigSize ? Max32 : Size);
    C.U16(AName.size()).U16(9 + (BigSize || BigOffset ? 4 + (BigSize ? 16 : 0) + (BigOffset ? 8 : 0) : 0));
    C.U16(0).U16(0).U16(0).U32(uint64_t(File ? (S_IFREG | 0644) : (S_IFDIR | 0755)) << 16 | (File ? 0 : 0x10));
    C.U32(BigOffset ? Max32 : At).Bytes(AName);
    ExactTime(C, ASt);
    if (BigSize || BigOffset) {
      C.U16(1).U16((BigSize ? 16 : 0) + (BigOffset ? 8 : 0));
      if (BigSize) C.U64(Size).U64(Size);
      if (BigOffset) C.U64(At);
    }
    Central.Appended();
    ++Count;
  }

  /// Sends `Size` bytes of the file and gives their checksum: a file that shrinks meanwhile
  /// is padded with zeros and one that grows is cut, so the entry stays as announced.
  uint32_t CopyData(int AFd, uint64_t Size) {
    if (Sink.Measuring()) {
      Sink.Sent += Size;
      return 0;
    }
    uint32_t Crc = 0;
    uint64_t Left = Size;
    bool Ended = false;
    while (Left > 0) {
      const size_t Want = size_t(std::min<uint64_t>(Left, Buffer.size()));
      ssize_t Got = 0;
      if (!Ended) {
        Got = ::read(AFd, Buffer.data(), Want);
        if (Got < 0 && errno == EINTR) continue;
        if (Got <= 0) {
          Ended = true;
          std::memset(Buffer.data(), 0, Buffer.size());
        }
      }
      const size_t N = Ended ? Want : size_t(Got);
      Crc = libdeflate_crc32(Crc, Buffer.data(), N);
      Sink.Write(Buffer.data(), N);
      Left -= N;
    }
    return Crc;
  }

  void Walk(TFd AFolder, const std::string& APrefix) {
    std::unique_ptr<DIR, int (*)(DIR*)> Dir(::fdopendir(AFolder.Fd), ::closedir);
    if (!Dir) return;
    const int DirFd = AFolder.Release();   // closed with Dir
    while (struct dirent* D = ::readdir(Dir.get())) AddMember(DirFd, D->d_name, APrefix);
  }

  /// The member `AName` of the folder open as `ADirFd`, and all below it when it is a
  /// folder, by the rules of the whole walk.
  void AddMember(int ADirFd, const char* AName, const std::string& APrefix) {
    if (!EntryShown(AName, ShowHidden)) return;
    struct stat Link {};
    if (::fstatat(ADirFd, AName, &Link, AT_SYMLINK_NOFOLLOW) != 0) return;
    const bool ByLink = S_ISLNK(Link.st_mode);
    TFd Opened(ByLink ? OpenLinkTarget(ADirFd, AName, O_RDONLY)
                      : ::openat(ADirFd, AName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat St {};
    if (Opened.Fd < 0 || ::fstat(Opened.Fd, &St) != 0) return;
    std::string Name = APrefix + AName;
    if (S_ISREG(St.st_mode) && !(Leave && Leave(St))) {
      Entry(Name, St, Opened.Fd);
    } else if (S_ISDIR(St.st_mode) && Enter(St, ByLink)) {
      Entry(Name + "/", St, -1);
      Ancestors.push_back({St.st_dev, St.st_ino});
      Walk(std::move(Opened), Name + "/");
      Ancestors.pop_back();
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
  std::vector<char> Buffer;
  std::vector<TId> Ancestors;
  std::set<TId> LinkedFolders;
  TCentralDirectory Central;
  uint64_t Count = 0;
};

} // namespace

namespace {

/// The archive through `Send`, or only measured when it is null; its length either way.
uint64_t RunFolderArchive(const std::string& Root, const std::string& Folder,
                          const std::function<bool(const struct stat&)>& Leave,
                          const std::function<void(const void* Bytes, size_t Count)>* Send, bool ShowHidden,
                          const std::vector<std::string>* Chosen = nullptr) {
  std::unique_ptr<char, decltype(&std::free)> RealRoot(::realpath(Root.c_str(), nullptr), &std::free);
  std::unique_ptr<char, decltype(&std::free)> RealFolder(::realpath(Folder.c_str(), nullptr), &std::free);
  if (!RealRoot || !RealFolder) throw EFOpenError(Folder, errno);
  std::string R = RealRoot.get(), F = RealFolder.get();
  if (!PathWithin(R, F)) throw EFOpenError(Folder, EACCES);
  TFd Opened(::open(F.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Opened.Fd < 0) throw EFOpenError(Folder, errno);
  struct stat St {};
  ::fstat(Opened.Fd, &St);
  TSink Sink{Send, {}, 0};
  if (Send) Sink.Held.reserve(PieceSize);
  TFolderZipWriter Writer(R, Leave, Sink);
  Writer.ShowHidden = ShowHidden;
  if (Chosen) Writer.AddChosen(std::move(Opened), St, *Chosen);
  else Writer.AddFolder(std::move(Opened), St);
  Writer.Finish();
  return Sink.Sent;
}

} // namespace

void WriteFolderArchive(const std::string& Root, const std::string& Folder,
                        const std::function<bool(const struct stat&)>& Leave,
                        const std::function<void(const void* Bytes, size_t Count)>& Send, bool ShowHidden) {
  RunFolderArchive(Root, Folder, Leave, &Send, ShowHidden);
}

uint64_t FolderArchiveSize(const std::string& Root, const std::string& Folder,
                           const std::function<bool(const struct stat&)>& Leave, bool ShowHidden) {
  return RunFolderArchive(Root, Folder, Leave, nullptr, ShowHidden);
}

void WriteChosenArchive(const std::string& Root, const std::string& Folder, const std::vector<std::string>& Chosen,
                        const std::function<bool(const struct stat&)>& Leave,
                        const std::function<void(const void* Bytes, size_t Count)>& Send, bool ShowHidden) {
  RunFolderArchive(Root, Folder, Leave, &Send, ShowHidden, &Chosen);
}

uint64_t ChosenArchiveSize(const std::string& Root, const std::string& Folder, const std::vector<std::string>& Chosen,
                           const std::function<bool(const struct stat&)>& Leave, bool ShowHidden) {
  return RunFolderArchive(Root, Folder, Leave, nullptr, ShowHidden, &Chosen);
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
