#include "IdGlobal.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

// ---------------------------------------------------------------------------
// Exceptions

namespace {
inline const TResourceString SRangeError{"SRangeError", "Range check error"};
inline const TResourceString SOperationAborted{"SOperationAborted", "Operation aborted"};
inline const TResourceString SFOpenErrorEx{"SFOpenErrorEx", "Cannot open file \"%s\". %s"};
inline const TResourceString SReadError{"SReadError", "Stream read error"};
inline const TResourceString SWriteError{"SWriteError", "Stream write error"};
} // namespace

ERangeError::ERangeError() : Exception(SRangeError.Text()) {}
EAbort::EAbort() : Exception(SOperationAborted.Text()) {}
EFOpenError::EFOpenError(const std::string& FileName, int ErrNo)
    : Exception(FormatText(SFOpenErrorEx, FileName, std::strerror(ErrNo))) {}

// ---------------------------------------------------------------------------
// Replaceable message texts

// Every text alive, chained from its construction; the chain and the file's texts share
// one lock. constinit: ready before any text is constructed, whatever the order.
struct TResourceRegistry {
  static constinit inline std::mutex Lock{};
  static constinit inline TResourceString* First = nullptr;

  static void Add(TResourceString* R) {
    std::lock_guard Guard(Lock);
    R->Next = First;
    First = R;
  }
  static void Remove(TResourceString* R) {
    std::lock_guard Guard(Lock);
    for (TResourceString** At = &First; *At; At = &(*At)->Next)
      if (*At == R) {
        *At = R->Next;
        break;
      }
  }
  template <typename F> static void ForEach(F&& Visit) {
    for (TResourceString* R = First; R; R = R->Next) Visit(*R);
  }
};

TResourceString::TResourceString(const char* AName, const char* ADefault) : Name(AName), Default(ADefault) {
  TResourceRegistry::Add(this);
}

TResourceString::~TResourceString() { TResourceRegistry::Remove(this); }

namespace {
struct TOverrides {
  std::string File;
  std::unordered_map<std::string, std::string> Texts; // those not refused
  std::unordered_set<std::string> Refused;            // each warned about once
  bool Loaded = false;
};

TOverrides& Overrides() {
  static TOverrides Instance;
  return Instance;
}

// An unknown escape yields its second character, so "\q" gives "q"; a lone backslash at the end
// stays.
std::string Unescape(std::string_view S) {
  std::string Out;
  for (size_t I = 0; I < S.size(); ++I) {
    if (S[I] == '\\' && I + 1 < S.size()) {
      char C = S[++I];
      Out += C == 'r' ? '\r' : C == 'n' ? '\n' : C == 't' ? '\t' : C;
    } else {
      Out += S[I];
    }
  }
  return Out;
}

// The file's own bytes shown on a terminal: only printable ASCII as it is, and not too much.
std::string Shown(std::string_view S) {
  constexpr size_t Most = 200;
  std::string Out;
  for (size_t I = 0; I < S.size() && I < Most; ++I) {
    const auto C = static_cast<unsigned char>(S[I]);
    if (C == '\\') Out += "\\\\";
    else if (C >= 0x20 && C < 0x7F) Out += char(C);
    else Out += Format("\\x%02X", C);
  }
  if (S.size() > Most) Out += "...";
  return Out;
}

// The warning's own texts are not replaceable: they speak of the file being checked.
constexpr std::string_view OverrideRefusedText =
    "Aviso: no se usa el texto de %s en %s: debe tener las conversiones del texto original (%s), "
    "en el mismo orden; queda el original.";

// Called with the lock held.
void Refuse(TOverrides& O, const TResourceString& R) {
  if (!O.Refused.insert(R.Name).second) return;
  const std::string Want = ConversionList(R.Default);
  const std::string Line =
      FormatText(OverrideRefusedText, Shown(R.Name), Shown(O.File), Want.empty() ? std::string("ninguna") : Want) + "\n";
  std::fputs(Line.c_str(), stderr);
}

void LoadLocked(TOverrides& O, const std::string& Path) {
  O.Texts.clear();
  O.Refused.clear();
  O.Loaded = true;
  O.File = Path.empty() ? ResourceOverridesFile() : Path;
  std::ifstream In(O.File, std::ios::binary);
  std::string Line;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (Line.empty() || Line[0] == '#') continue;
    auto Eq = Line.find('=');
    if (Eq == std::string::npos) continue;
    O.Texts[Line.substr(0, Eq)] = Unescape(std::string_view(Line).substr(Eq + 1));
  }
  // Every text known now is checked at once; one made later is checked when it resolves.
  TResourceRegistry::ForEach([&](const TResourceString& R) {
    auto It = O.Texts.find(R.Name);
    if (It == O.Texts.end() || SameConversions(R.Default, It->second)) return;
    Refuse(O, R);
    O.Texts.erase(It);
  });
}
} // namespace

std::string ResourceOverridesFile() { return ExecutableFolder() + "tarvelo.strings"; }

void LoadResourceOverrides(const std::string& Path) {
  std::lock_guard Guard(TResourceRegistry::Lock);
  LoadLocked(Overrides(), Path);
}

const std::string& TResourceString::Text() const {
  std::call_once(Once, [this] {
    std::lock_guard Guard(TResourceRegistry::Lock);
    auto& O = Overrides();
    if (!O.Loaded) LoadLocked(O, {});
    auto It = O.Texts.find(Name);
    const bool Taken = It != O.Texts.end() && SameConversions(Default, It->second);
    if (It != O.Texts.end() && !Taken) Refuse(O, *this);
    Resolved = Taken ? It->second : std::string(Default);
  });
  return Resolved;
}

// ---------------------------------------------------------------------------
// Text helpers

std::string Format(const char* Fmt, ...) {
  va_list Args;
  va_start(Args, Fmt);
  va_list Copy;
  // The measuring pass uses up its argument list, so it gets a copy and the writing pass the
  // original.
  va_copy(Copy, Args);
  int N = std::vsnprintf(nullptr, 0, Fmt, Copy);
  va_end(Copy);
  std::string Out(N > 0 ? size_t(N) : 0, '\0');
  // N excludes the terminating zero, hence N + 1; that zero lands on the string's own terminator.
  // A format error (N < 0) gives an empty string.
  if (N > 0) std::vsnprintf(Out.data(), size_t(N) + 1, Fmt, Args);
  va_end(Args);
  return Out;
}

std::string IntToStr(int64_t Value) { return std::to_string(Value); }

std::string LowerCase(std::string_view S) {
  std::string Out(S);
  for (char& C : Out)
    if (C >= 'A' && C <= 'Z') C = char(C + 32);
  return Out;
}

std::string UpperCase(std::string_view S) {
  std::string Out(S);
  for (char& C : Out)
    if (C >= 'a' && C <= 'z') C = char(C - 32);
  return Out;
}

namespace {
// Without the cast, bytes from 128 up would be negative where char is signed, and would be trimmed
// as blanks.
bool IsTrimmed(char C) { return static_cast<unsigned char>(C) <= 32; }
} // namespace

std::string TrimLeft(std::string_view S) {
  size_t B = 0;
  while (B < S.size() && IsTrimmed(S[B])) ++B;
  return std::string(S.substr(B));
}

std::string TrimRight(std::string_view S) {
  size_t E = S.size();
  while (E > 0 && IsTrimmed(S[E - 1])) --E;
  return std::string(S.substr(0, E));
}

std::string Trim(std::string_view S) { return TrimLeft(TrimRight(S)); }

bool SameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I) {
    char X = A[I], Y = B[I];
    if (X >= 'A' && X <= 'Z') X = char(X + 32);
    if (Y >= 'A' && Y <= 'Z') Y = char(Y + 32);
    if (X != Y) return false;
  }
  return true;
}

int HexDigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

std::string ExecutableFolder() {
  char Buf[PATH_MAX];
  ssize_t N = readlink("/proc/self/exe", Buf, sizeof Buf - 1);
  if (N <= 0) return "./";
  std::string Path(Buf, size_t(N));
  return Path.substr(0, Path.rfind('/') + 1);
}

namespace {
constexpr double UnixEpochDays = 25569.0; // 1970-01-01 counted from 1899-12-30
constexpr double SecondsPerDay = 86400.0;
} // namespace

TDateTime UnixToDateTime(double UnixSeconds) { return UnixEpochDays + UnixSeconds / SecondsPerDay; }
double DateTimeToUnix(TDateTime Value) { return (Value - UnixEpochDays) * SecondsPerDay; }

TDateTime NowUTC() {
  timespec Ts{};
  clock_gettime(CLOCK_REALTIME, &Ts);
  return UnixToDateTime(double(Ts.tv_sec) + double(Ts.tv_nsec) / 1e9);
}

double LocalOffsetDays(TDateTime UTC) {
  // The zone is asked about this very moment, so summer time counts: one hour east gives 3600 /
  // 86400, about 0.0417.
  time_t T = time_t(DateTimeToUnix(UTC));
  struct tm Local {};
  localtime_r(&T, &Local);
  return double(Local.tm_gmtoff) / SecondsPerDay;
}

TDateTime NowLocal() {
  TDateTime U = NowUTC();
  return U + LocalOffsetDays(U);
}

// ---------------------------------------------------------------------------
// Streams

int64_t TStream::Size() {
  int64_t Here = Position();
  int64_t End = Seek(0, TSeekOrigin::soEnd);
  SetPosition(Here);
  return End;
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count > 0 && Write(Buffer, Count) != Count) throw EStreamError(SWriteError.Text());
}

// One Read must deliver everything: a shorter one throws, and the position has already moved past
// what it read.
void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  if (Count > 0 && Read(Buffer, Count) != Count) throw EStreamError(SReadError.Text());
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  // Seek lets Pos lie beyond the end, where the difference is negative and max turns it into 0.
  // With 10 bytes, Pos 8 and Count 5, N is 2.
  int64_t N = std::max<int64_t>(0, std::min<int64_t>(Count, int64_t(Data.size()) - Pos));
  if (N > 0) std::memcpy(Buffer, Data.data() + Pos, size_t(N));
  Pos += N;
  return N;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // Writing beyond the end fills the gap with zero bytes: 3 bytes at Pos 12 of a 10-byte stream
  // make 15, with bytes 10 and 11 zero.
  if (Pos + Count > int64_t(Data.size())) Data.resize(size_t(Pos + Count));
  std::memcpy(Data.data() + Pos, Buffer, size_t(Count));
  Pos += Count;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t Base = Origin == TSeekOrigin::soBeginning ? 0 : Origin == TSeekOrigin::soCurrent ? Pos : int64_t(Data.size());
  Pos = std::max<int64_t>(0, Base + Offset);
  return Pos;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  Data.resize(size_t(std::max<int64_t>(0, NewSize)));
  if (Pos > NewSize) Pos = NewSize;
}

int64_t TStringBackedStream::Read(void* Buffer, int64_t Count) {
  int64_t N = std::max<int64_t>(0, std::min<int64_t>(Count, int64_t(Data.size()) - Pos));
  if (N > 0) std::memcpy(Buffer, Data.data() + Pos, size_t(N));
  Pos += N;
  return N;
}

// Growing the owner's string can move its bytes, so pointers and views into it may not survive a
// write.
int64_t TStringBackedStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  if (Pos + Count > int64_t(Data.size())) Data.resize(size_t(Pos + Count));
  std::memcpy(Data.data() + Pos, Buffer, size_t(Count));
  Pos += Count;
  return Count;
}

int64_t TStringBackedStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t Base = Origin == TSeekOrigin::soBeginning ? 0 : Origin == TSeekOrigin::soCurrent ? Pos : int64_t(Data.size());
  Pos = std::max<int64_t>(0, Base + Offset);
  return Pos;
}

void TStringBackedStream::SetSize(int64_t NewSize) {
  Data.resize(size_t(std::max<int64_t>(0, NewSize)));
  if (Pos > NewSize) Pos = NewSize;
}

void TFileStream::RaiseOpenError(const std::string& FileName, int AError) {
  // realpath may change errno even when it succeeds: the reason was taken before it.
  char Full[PATH_MAX];
  std::string Shown = realpath(FileName.c_str(), Full) ? std::string(Full) : FileName;
  throw EFOpenError(Shown, AError);
}

TFileStream::TFileStream(const std::string& FileName, TMode Mode) : Name(FileName) {
  int Flags = Mode == fmOpenRead ? O_RDONLY : Mode == fmCreate ? (O_RDWR | O_CREAT | O_TRUNC) : O_RDWR;
  Fd = ::open(FileName.c_str(), Flags | O_CLOEXEC, 0644);
  if (Fd < 0) RaiseOpenError(FileName, errno);
}

std::unique_ptr<TFileStream> TFileStream::OpenForReadingNoWait(const std::string& FileName, int& AError) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from blocking, and O_NOCTTY keeps a
  // terminal from becoming the process's controlling one.
  int Fd = ::open(FileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (Fd < 0) {
    AError = errno;
    return nullptr;
  }
  AError = 0;
  std::unique_ptr<TFileStream> Stream(new TFileStream(Fd, FileName));
  struct stat St;
  Stream->Status(St);   // kept for whoever sizes or sends it
  return Stream;
}

TFileStream::~TFileStream() {
  if (Fd >= 0) ::close(Fd);
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  ssize_t N;
  do N = ::read(Fd, Buffer, size_t(Count)); while (N < 0 && errno == EINTR);
  if (N < 0) throw EStreamError(SReadError.Text());
  return N;
}

bool TFileStream::Status(struct stat& Out) {
  // fstat runs only while nothing is kept; after a failure Known stays false and the next call
  // tries again.
  if (!Known && ::fstat(Fd, &Kept) != 0) return false;
  Known = true;
  Out = Kept;
  return true;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  // Forgotten before the first byte goes out, so that a write that throws halfway leaves no
  // outdated size behind.
  Known = false;
  int64_t Done = 0;
  while (Done < Count) {
    ssize_t N = ::write(Fd, static_cast<const char*>(Buffer) + Done, size_t(Count - Done));
    if (N < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, or the loop might never end. A partial write goes round again:
    // 6 of 10 bytes taken leaves 4, from offset 6.
    if (N <= 0) throw EStreamError(SWriteError.Text());
    Done += N;
  }
  return Done;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int Whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET : Origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  off_t R = ::lseek(Fd, Offset, Whence);
  return R < 0 ? -1 : int64_t(R);
}

void TFileStream::SetSize(int64_t NewSize) {
  Known = false;
  // Unlike SetSize of the memory streams, this leaves the position alone, even beyond the new end.
  if (::ftruncate(Fd, NewSize) != 0) throw EStreamError(SWriteError.Text());
}

int64_t SendSize(TStream& AStream) {
  struct stat St;
  if (auto* File = dynamic_cast<TFileStream*>(&AStream); File && File->Status(St) && S_ISREG(St.st_mode))
    return int64_t(St.st_size);
  return AStream.Size();
}
