#include "FolderListing.h"

#include "ContentTypes.h"
#include "FolderChoice.h"
#include "FolderSearch.h"
#include "GalleryPage.h"
#include "PathGate.h"

#include <algorithm>
#include <charconv>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <span>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

/// One code point of UTF-8 at `I`, advancing it; a byte that does not start a valid
/// sequence counts as itself, so any name still has an order.
uint32_t NextCodePoint(std::string_view S, size_t& I) {
  auto B = static_cast<unsigned char>(S[I]);
  int Len = B < 0x80 ? 1 : (B >> 5) == 6 ? 2 : (B >> 4) == 14 ? 3 : (B >> 3) == 30 ? 4 : 0;
  if (Len <= 1 || I + Len > S.size()) {
    ++I;
    return B;
  }
  uint32_t Cp = B & (0x7F >> Len);
  for (int K = 1; K < Len; ++K) {
    auto C = static_cast<unsigned char>(S[I + K]);
    if ((C & 0xC0) != 0x80) {
      ++I;
      return B;
    }
    Cp = (Cp << 6) | (C & 0x3F);
  }
  I += Len;
  return Cp;
}

// Base letters of U+00C0..U+00FF and U+0100..U+017F; '*' keeps the character itself.
constexpr std::string_view Latin1Bases = "aaaaaaaceeeeiiiidnooooo*ouuuuyts"
                                         "aaaaaaaceeeeiiiidnooooo*ouuuuyty";
constexpr std::string_view LatinExtABases = "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiiiiijjkkklllllll"
                                            "lllnnnnnnnnnoooooooorrrrrrssssssssttttttuuuuuuuuuuuuwwyyyzzzzzzs";
static_assert(Latin1Bases.size() == 64 && LatinExtABases.size() == 128);

/// The letter a character sorts as, lower case and without its accent.
uint32_t BaseLetter(uint32_t Cp) {
  if (Cp >= 'A' && Cp <= 'Z') return Cp + 32;
  char Base = '*';
  if (Cp >= 0xC0 && Cp <= 0xFF) Base = Latin1Bases[Cp - 0xC0];
  else if (Cp >= 0x100 && Cp <= 0x17F) Base = LatinExtABases[Cp - 0x100];
  return Base == '*' ? Cp : uint32_t(Base);
}

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

} // namespace

int NaturalCompare(std::string_view A, std::string_view B) {
  size_t I = 0, J = 0;
  int Tie = 0;   // the first difference of case or accent, used when nothing else differs
  while (I < A.size() && J < B.size()) {
    if (IsDigit(A[I]) && IsDigit(B[J])) {
      size_t I0 = I, J0 = J;
      while (I < A.size() && A[I] == '0') ++I;
      while (J < B.size() && B[J] == '0') ++J;
      size_t Is = I, Js = J;
      while (I < A.size() && IsDigit(A[I])) ++I;
      while (J < B.size() && IsDigit(B[J])) ++J;
      if (I - Is != J - Js) return I - Is < J - Js ? -1 : 1;
      if (int C = A.substr(Is, I - Is).compare(B.substr(Js, J - Js)); C != 0) return C < 0 ? -1 : 1;
      if (!Tie && I - I0 != J - J0) Tie = I - I0 < J - J0 ? -1 : 1;   // "07" after "7"
      continue;
    }
    uint32_t Ca = NextCodePoint(A, I), Cb = NextCodePoint(B, J);
    uint32_t Ba = BaseLetter(Ca), Bb = BaseLetter(Cb);
    if (Ba != Bb) return Ba < Bb ? -1 : 1;
    if (!Tie && Ca != Cb) {
      // Plain before accented, then lower case before upper case.
      bool Pa = Ca == Ba, Pb = Cb == Bb;
      if (Pa != Pb) Tie = Pa ? -1 : 1;
      else Tie = Ca < Cb ? 1 : -1;
    }
  }
  if (I < A.size() || J < B.size()) return I < A.size() ? 1 : -1;
  if (Tie) return Tie;
  int C = A.compare(B);
  return C < 0 ? -1 : C > 0 ? 1 : 0;
}

std::string HumanSize(int64_t Bytes) {
  if (Bytes < 1000) return std::to_string(Bytes) + " B";
  static const char* Units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double V = double(Bytes);
  int U = -1;
  while (V >= 999.95 && U < 5) {
    V /= 1000;
    ++U;
  }
  char Text[32];
  if (V < 9.95) std::snprintf(Text, sizeof Text, "%.1f %s", V, Units[U]);
  else std::snprintf(Text, sizeof Text, "%.0f %s", V, Units[U]);
  std::string Out = Text;
  std::replace(Out.begin(), Out.end(), '.', ',');
  return Out;
}

std::string ListingCounts(uint64_t Folders, uint64_t Files) {
  auto Count = [](uint64_t N, std::string_view One, std::string_view Many) {
    return std::to_string(N) + " " + std::string(N == 1 ? One : Many);
  };
  if (Folders == 0) return Count(Files, "archivo", "archivos");
  if (Files == 0) return Count(Folders, "carpeta", "carpetas");
  return Count(Folders, "carpeta", "carpetas") + ", " + Count(Files, "archivo", "archivos");
}

namespace {

/// Each order's word in the address, the direction it takes without a suffix, and the
/// control that asks for it.
struct TOrderWord {
  TListingOrder Order;
  std::string_view Word;
  bool UsualDown;   // the plain word asks for the larger, later or Z end first
  std::string_view Label;
};
constexpr TOrderWord OrderWords[] = {{TListingOrder::Name, "nombre", false, "Nombre"},
                                     {TListingOrder::Size, "tamano", true, "Tamaño"},
                                     {TListingOrder::Date, "fecha", true, "Fecha"}};

} // namespace

TListingSort ListingSortFrom(std::string_view Query) {
  while (!Query.empty()) {
    std::string_view Piece = Query.substr(0, Query.find('&'));
    Query.remove_prefix(std::min(Query.size(), Piece.size() + 1));
    if (!Piece.starts_with("orden=")) continue;
    Piece.remove_prefix(6);
    for (const TOrderWord& W : OrderWords) {
      if (!Piece.starts_with(W.Word)) continue;
      const std::string_view Rest = Piece.substr(W.Word.size());
      if (Rest.empty()) return {W.Order, false};
      if (Rest == "-asc" || Rest == "-desc") return {W.Order, (Rest == "-desc") != W.UsualDown};
    }
  }
  return {};
}

TListingOrder ListingOrderFrom(std::string_view Query) { return ListingSortFrom(Query).Order; }

namespace {

/// Blocks of a listing's size (a large folder's take a few MiB) straight from the kernel
/// and back to it when the listing ends: from malloc's heaps, twenty slow clients of large
/// folders left tens of MiB held after them. Small ones come from malloc as usual.
template <typename T>
struct TListingAllocator {
  using value_type = T;
  TListingAllocator() = default;
  template <typename U>
  TListingAllocator(const TListingAllocator<U>&) {}

  T* allocate(size_t N) {
    const size_t Bytes = N * sizeof(T);
    if (Bytes < Large) {
      if (void* P = std::malloc(Bytes)) return static_cast<T*>(P);
      throw std::bad_alloc();
    }
    void* P = ::mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (P == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(P);
  }
  void deallocate(T* P, size_t N) {
    const size_t Bytes = N * sizeof(T);
    if (Bytes < Large) std::free(P);
    else ::munmap(P, Bytes);
  }
  template <typename U>
  bool operator==(const TListingAllocator<U>&) const { return true; }

  static constexpr size_t Large = 64 * 1024;
};

using TListingText = std::basic_string<char, std::char_traits<char>, TListingAllocator<char>>;

/// The part of NaturalCompare that decides almost every pair, as bytes that compare the
/// same way: each character's base letter in UTF-8 (whose byte order is the order of code
/// points), and each run of digits as a '0', its count of digits without leading zeros and
/// those digits. A run and a letter differ at their first byte, as no letter is a '0'.
/// Keys that are equal leave the tie (case, accents, leading zeros) to NaturalCompare.
/// Made once per entry, appended to `Key`: folding while comparing made the order of a
/// large folder cost more than reading it.
void AppendSortKey(TListingText& Key, std::string_view Name) {
  auto PutUtf8 = [&Key](uint32_t Cp) {
    if (Cp < 0x80) {
      Key += char(Cp);
    } else if (Cp < 0x800) {
      const char U[2] = {char(0xC0 | Cp >> 6), char(0x80 | (Cp & 0x3F))};
      Key.append(U, 2);
    } else if (Cp < 0x10000) {
      const char U[3] = {char(0xE0 | Cp >> 12), char(0x80 | (Cp >> 6 & 0x3F)), char(0x80 | (Cp & 0x3F))};
      Key.append(U, 3);
    } else {
      const char U[4] = {char(0xF0 | Cp >> 18), char(0x80 | (Cp >> 12 & 0x3F)), char(0x80 | (Cp >> 6 & 0x3F)),
                         char(0x80 | (Cp & 0x3F))};
      Key.append(U, 4);
    }
  };
  for (size_t I = 0; I < Name.size();) {
    const char C = Name[I];
    if (IsDigit(C)) {
      // Against a letter a run weighs as its first digit; against a run, by its value.
      while (I < Name.size() && Name[I] == '0') ++I;
      size_t From = I;
      while (I < Name.size() && IsDigit(Name[I])) ++I;
      const size_t Count = I - From;
      const char Head[5] = {'0', char(Count >> 24), char(Count >> 16), char(Count >> 8), char(Count)};
      Key.append(Head, 5);
      Key.append(Name.substr(From, Count));
      continue;
    }
    if (static_cast<unsigned char>(C) < 0x80) {
      Key += (C >= 'A' && C <= 'Z') ? char(C + 32) : C;
      ++I;
      continue;
    }
    PutUtf8(BaseLetter(NextCodePoint(Name, I)));
  }
}

/// One entry kept for the page. Its name and sort key lie in the listing's one text buffer,
/// so a large folder costs no allocation per entry.
struct TEntry {
  uint32_t NameAt = 0, NameSize = 0;
  uint32_t KeyAt = 0, KeySize = 0;
  /// Eight bytes of the key from where the keys of the folder start to differ, big-endian:
  /// most pairs are told apart by comparing it alone.
  uint64_t KeyHead = 0;
  int64_t Size = 0;
  int64_t Modified = 0;
  bool Folder = false;
};

class TEntries {
public:
  std::vector<TEntry, TListingAllocator<TEntry>> List;

  std::string_view Name(const TEntry& E) const { return {Text.data() + E.NameAt, E.NameSize}; }
  std::string_view Key(const TEntry& E) const { return {Text.data() + E.KeyAt, E.KeySize}; }

  void Add(std::string_view AName, bool AFolder, const struct stat& St) {
    TEntry E;
    E.NameAt = uint32_t(Text.size());
    E.NameSize = uint32_t(AName.size());
    Text.append(AName);
    E.KeyAt = uint32_t(Text.size());
    AppendSortKey(Text, AName);
    E.KeySize = uint32_t(Text.size() - E.KeyAt);
    E.Folder = AFolder;
    E.Size = int64_t(St.st_size);
    E.Modified = int64_t(St.st_mtim.tv_sec);
    List.push_back(E);
  }

  /// Sets every KeyHead past the prefix all keys share; needed before any ordering.
  void PrepareHeads() {
    Shared = List.empty() ? 0 : List.front().KeySize;
    for (const TEntry& E : List) {
      std::string_view A = Key(List.front()), B = Key(E);
      size_t N = std::min<size_t>(Shared, B.size());
      size_t I = 0;
      while (I < N && A[I] == B[I]) ++I;
      Shared = I;
    }
    for (TEntry& E : List) {
      std::string_view K = Key(E);
      uint64_t Head = 0;
      for (size_t I = 0; I < 8; ++I) Head = Head << 8 | (Shared + I < K.size() ? uint8_t(K[Shared + I]) : 0);
      E.KeyHead = Head;
    }
  }

  /// Keeps the first `Count` in the order `Before`, the text of the others dropped with them.
  template <typename TOrder>
  void KeepFirst(size_t Count, const TOrder& Before) {
    PrepareHeads();
    std::nth_element(List.begin(), List.begin() + std::ptrdiff_t(Count), List.end(), Before);
    List.resize(Count);
    TListingText Kept;
    Kept.reserve(Text.size());
    for (TEntry& E : List) {
      const uint32_t NameAt = uint32_t(Kept.size());
      Kept.append(Name(E));
      const uint32_t KeyAt = uint32_t(Kept.size());
      Kept.append(Key(E));
      E.NameAt = NameAt;
      E.KeyAt = KeyAt;
    }
    Text.swap(Kept);
  }

  /// Lets go of every entry and of their text.
  void Clear() {
    decltype(List)().swap(List);
    TListingText().swap(Text);
  }

  /// The length of the prefix PrepareHeads found.
  size_t SharedPrefix() const { return Shared; }

private:
  TListingText Text;
  size_t Shared = 0;
};

/// The kept entries in page order, packed for the time the page is sent: a slow reader takes
/// minutes over a large page, and the entries with their sort keys and the room they grew
/// into held over a MiB for each one. The block comes straight from the kernel, and the
/// pages of it that are written out go back as the page is sent.
class TPackedRows {
public:
  struct TRow {
    std::string_view Name;
    int64_t Size = 0;
    int64_t Modified = 0;
    bool Folder = false;
  };

  explicit TPackedRows(const TEntries& Entries) {
    size_t Bytes = 0;
    for (const TEntry& E : Entries.List) Bytes += HeadSize + E.NameSize;
    if (Bytes == 0) return;
    const size_t Page = size_t(::sysconf(_SC_PAGESIZE));
    Mapped = (Bytes + Page - 1) / Page * Page;
    void* P = ::mmap(nullptr, Mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (P == MAP_FAILED) throw std::bad_alloc();
    Block = static_cast<char*>(P);
    char* At = Block;
    for (const TEntry& E : Entries.List) {
      const uint32_t Head = E.NameSize | (E.Folder ? FolderBit : 0);
      std::memcpy(At, &E.Size, 8);
      std::memcpy(At + 8, &E.Modified, 8);
      std::memcpy(At + 16, &Head, 4);
      std::memcpy(At + HeadSize, Entries.Name(E).data(), E.NameSize);
      At += HeadSize + E.NameSize;
    }
    End = size_t(At - Block);
  }
  TPackedRows(const TPackedRows&) = delete;
  TPackedRows& operator=(const TPackedRows&) = delete;
  ~TPackedRows() {
    if (Block && Released < Mapped) ::munmap(Block + Released, Mapped - Released);
  }

  /// The next row, in page order; false past the last.
  bool Next(TRow& Row) {
    if (Read >= End) return false;
    const char* At = Block + Read;
    uint32_t Head = 0;
    std::memcpy(&Row.Size, At, 8);
    std::memcpy(&Row.Modified, At + 8, 8);
    std::memcpy(&Head, At + 16, 4);
    Row.Folder = Head & FolderBit;
    Row.Name = {At + HeadSize, Head & ~FolderBit};
    Read += HeadSize + Row.Name.size();
    return true;
  }

  /// Gives back the whole pages of rows already read: they are written out by now.
  void ReleaseRead() {
    const size_t Page = size_t(::sysconf(_SC_PAGESIZE));
    const size_t Upto = Read / Page * Page;
    if (Upto <= Released) return;
    ::munmap(Block + Released, Upto - Released);
    Released = Upto;
  }

private:
  static constexpr size_t HeadSize = 20;   // size, time, name length with the folder bit
  static constexpr uint32_t FolderBit = 1u << 31;
  char* Block = nullptr;
  size_t Mapped = 0, End = 0, Read = 0, Released = 0;
};

/// Folders first; then by name, or largest or newest first (name breaking ties), or all of
/// it the other way. Folders have no size of their own: by size they stay in name order.
struct TBefore {
  TListingOrder Order;
  bool Reversed;
  const TEntries& Entries;
  bool operator()(const TEntry& A, const TEntry& B) const {
    if (A.Folder != B.Folder) return A.Folder;
    if (Order == TListingOrder::Size && A.Folder) return ByName(A, B);
    return Reversed ? Forward(B, A) : Forward(A, B);
  }
  bool Forward(const TEntry& A, const TEntry& B) const {
    if (Order == TListingOrder::Size && A.Size != B.Size) return A.Size > B.Size;
    if (Order == TListingOrder::Date && A.Modified != B.Modified) return A.Modified > B.Modified;
    return ByName(A, B);
  }
  bool ByName(const TEntry& A, const TEntry& B) const {
    if (A.KeyHead != B.KeyHead) return A.KeyHead < B.KeyHead;
    const size_t From = Entries.SharedPrefix();
    if (int C = Entries.Key(A).substr(From).compare(Entries.Key(B).substr(From)); C != 0) return C < 0;
    return NaturalCompare(Entries.Name(A), Entries.Name(B)) < 0;
  }
};

/// Collects what it is given and hands it on in pieces of about PieceSize bytes.
class TPieceWriter {
public:
  explicit TPieceWriter(const std::function<void(std::string_view)>& ASend) : Send(ASend) { Held.reserve(PieceSize + 4096); }
  TPieceWriter& operator<<(std::string_view Text) {
    Held += Text;
    if (Held.size() >= PieceSize) Flush();
    return *this;
  }
  void Flush() {
    if (!Held.empty()) Send(Held);
    Held.clear();
  }
  /// The piece itself, for a caller that appends to it; Flushed() once it has.
  std::string& Room() { return Held; }
  /// Whether a piece went out.
  bool Flushed() {
    if (Held.size() < PieceSize) return false;
    Flush();
    return true;
  }

private:
  static constexpr size_t PieceSize = 32 * 1024;
  const std::function<void(std::string_view)>& Send;
  std::string Held;
};

/// The class of a file's row, which picks its icon, from the type it is served as: 'i'mage,
/// 'v'ideo, 'a'udio, 't'ext, 'p'df, archi'z'e; 0 for anything else (the plain page).
char FileKind(std::string_view Name) {
  const std::string& Type = ContentTypeFor(Name);
  if (Type.starts_with("image/")) return 'i';
  if (Type.starts_with("video/")) return 'v';
  if (Type.starts_with("audio/")) return 'a';
  if (Type == "application/pdf") return 'p';
  static constexpr std::string_view Archives[] = {"application/zip", "application/gzip", "application/x-tar",
                                                  "application/x-7z-compressed", "application/x-bzip2", "application/x-xz",
                                                  "application/vnd.rar", "application/x-rar-compressed", "application/zstd"};
  for (std::string_view A : Archives)
    if (Type == A) return 'z';
  if (Type.starts_with("text/") || Type == "application/json" || Type == "application/xml") return 't';
  return 0;
}

std::string DateText(int64_t Seconds) {
  time_t T = time_t(Seconds);
  struct tm Tm {};
  localtime_r(&T, &Tm);
  char Text[32];
  std::strftime(Text, sizeof Text, "%Y-%m-%d %H:%M", &Tm);
  return Text;
}

/// DateText of the last minute asked for: the files of a folder often share one.
class TDateCache {
public:
  const std::string& Text(int64_t Seconds) {
    const int64_t Minute = Seconds >= 0 ? Seconds / 60 : (Seconds - 59) / 60;
    if (!Known || Minute != LastMinute) {
      Last = DateText(Seconds);
      LastMinute = Minute;
      Known = true;
    }
    return Last;
  }

private:
  bool Known = false;
  int64_t LastMinute = 0;
  std::string Last;
};

/// Bytes that HTML text or a quoted attribute needs escaped (1), and bytes a link's path
/// carries as they are (2).
constexpr std::string_view PageStyle = R"(<style>
:root{--dir:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'%3E%3Cpath d='M10 4H4a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h16a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-8z'/%3E%3C/svg%3E");--file:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'%3E%3Cpath d='M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8zm-1 7V3.5L18.5 9z'/%3E%3C/svg%3E");--img:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'%3E%3Cpath fill-rule='evenodd' d='M5 3h14a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2zm0 14h14l-4.5-6-3.5 4.5-2.5-3zm3.5-10a2 2 0 1 0 0 4 2 2 0 0 0 0-4z'/%3E%3C/svg%3E");--vid:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'%3E%3Cpath fill-rule='evenodd' d='M3 5h18v14H3zm7 4v6l5-3z'/%3E%3C/svg%3E");--aud:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'%3E%3Cpath fill-rule='evenodd' d='M9 4h11v12a3 3 0 1 1-2-2.8V8h-7v10a3 3 0 1 1-2-2.8z'/%3E%3C/svg%3E");--txt:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'%3E%3Cpath fill-rule='evenodd' d='M6 2h8l6 6v12a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zm1 10h10v1.5H7zm0 4h10v1.5H7zm0-8h5v1.5H7z'/%3E%3C/svg%3E");--pdf:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'%3E%3Cpath fill-rule='evenodd' d='M6 2h8l6 6v12a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zm0 10h12v5H6z'/%3E%3C/svg%3E");--zip:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'%3E%3Cpath fill-rule='evenodd' d='M4 3h16v18H4zm7 0v2h2V3zm0 4v2h2V7zm0 4v2h2v-2zm-1 4v4h4v-4z'/%3E%3C/svg%3E")}
:root{--bad:#b3261e;--onbad:#fff}
@media (prefers-color-scheme:dark){:root{--bad:#f2b8b5;--onbad:#601410}}
:root{color-scheme:light dark;--bg:#fff;--fg:#1b1f24;--mute:#5b6470;--line:#e3e6ea;--link:#0b57d0;--hover:#f1f4f8;--bar:#0b57d0}
@media (prefers-color-scheme:dark){:root{--bg:#15181c;--fg:#e6e9ed;--mute:#9aa4af;--line:#2b3036;--link:#8ab4f8;--hover:#20252b;--bar:#8ab4f8}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--fg);font:16px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
main{max-width:960px;margin:0 auto;padding:12px}
h1{font-size:20px;margin:4px 0 8px;word-break:break-word}
h1 a{color:var(--link);text-decoration:none}
nav.o,.acc{display:flex;flex-wrap:wrap;gap:6px;align-items:center;margin:0 0 8px}
nav.o a,.acc a,.acc label{display:inline-flex;align-items:center;min-height:44px;padding:0 12px;border:1px solid var(--line);border-radius:22px;color:var(--link);text-decoration:none;white-space:nowrap;cursor:pointer}
@media (max-width:699px){.acc{flex-wrap:nowrap;overflow-x:auto;scrollbar-width:none;white-space:nowrap}.acc>*{flex:none}.acc :focus-visible{outline-offset:-3px}}
nav.o a[aria-current]{background:var(--hover);color:var(--fg);font-weight:600}
nav.o i{font-style:normal;margin-left:6px}
ul{list-style:none;margin:0;padding:0}
li a{display:grid;grid-template-columns:28px 1fr auto;grid-template-areas:"i n s" "i d d";column-gap:12px;align-items:center;min-height:56px;padding:6px 8px;border-bottom:1px solid var(--line);color:var(--fg);text-decoration:none}
li a:hover,li a:focus{background:var(--hover)}
li a::before{content:"";grid-area:i;width:24px;height:24px;background:var(--mute);-webkit-mask:var(--file) center/contain no-repeat;mask:var(--file) center/contain no-repeat}
li a.d::before{background:#e0a526;-webkit-mask-image:var(--dir);mask-image:var(--dir)}
li a.i::before{background:#1e8e3e;-webkit-mask-image:var(--img);mask-image:var(--img)}
li a.v::before{background:#9334e6;-webkit-mask-image:var(--vid);mask-image:var(--vid)}
li a.a::before{background:#e8710a;-webkit-mask-image:var(--aud);mask-image:var(--aud)}
li a.t::before{background:var(--mute);-webkit-mask-image:var(--txt);mask-image:var(--txt)}
li a.p::before{background:#d93025;-webkit-mask-image:var(--pdf);mask-image:var(--pdf)}
li a.z::before{background:#8d6e63;-webkit-mask-image:var(--zip);mask-image:var(--zip)}
li span{grid-area:n;word-break:break-word;color:var(--link)}
li small{grid-area:s;font-size:inherit;color:var(--mute);white-space:nowrap}
time{grid-area:d;color:var(--mute)}
@media (min-width:700px){li a{grid-template-columns:28px 1fr 110px 150px;grid-template-areas:"i n s d";min-height:48px}small,time{text-align:right}}
p.m,p.n{color:var(--mute)}
p.n{margin:4px 0}
#z{border:2px dashed var(--line);border-radius:12px;padding:12px;margin:8px 0 16px}
@media (hover:none) and (pointer:coarse){#z{border:0;padding:0;margin:0}#z>span{display:none}}
#z.h{border-color:var(--bar)}
#z input{position:absolute;width:1px;height:1px;opacity:0}
#q div{margin:8px 0}
progress{width:100%;height:12px;accent-color:var(--bar)}
#q .r{color:var(--mute);font-size:15px}
#q .no{color:var(--bad)}
#q .no progress{accent-color:var(--bad)}
#q .no .r{color:var(--bad)}
li.new a{background:var(--hover)}
li.new span::after{content:" · nuevo";color:var(--mute)}
</style>)";

// Sends each chosen or dropped file as a resumable upload, one after another, with a bar
// each: in slices, asking the server where it stands after any cut, retrying with longer
// waits (at once when the network comes back), and after a reload going on from the upload
// kept in the browser's storage for that file. A refusal turns its bar red with the reason in
// Spanish (the server's own words when it sent some) and stays on screen: once all are done
// the list is fetched afresh and put in place, never by reloading the page, and the files
// that arrived are marked under the names they got.
constexpr std::string_view UploadScript = R"(<script>
(function(){
var z=document.getElementById('z'),f=document.getElementById('f'),q=document.getElementById('q');
var why={0:'Se perdió la conexión con el servidor.',400:'El servidor no acepta ese nombre de archivo.',
 401:'Hace falta iniciar sesión para subir archivos.',403:'No tiene permiso para subir archivos aquí.',
 404:'La carpeta ya no existe; recargue la página.',
 405:'El servidor no permite subir archivos.',409:'La carpeta ya no existe; recargue la página.',
 413:'El archivo es demasiado grande para el servidor.',429:'El servidor está ocupado; inténtelo más tarde.',
 503:'El servidor está ocupado; inténtelo más tarde.',507:'No queda espacio libre en el disco del servidor.'};
var slice=8388608,passing={0:1,423:1,429:1,502:1,503:1,504:1};
function kept(k,v){try{if(v===undefined)return localStorage.getItem(k);if(v)localStorage.setItem(k,v);else localStorage.removeItem(k);}catch(e){}return null;}
function one(file,done){
  var row=document.createElement('div'),t=document.createElement('div'),b=document.createElement('progress'),r=document.createElement('div');
  t.textContent=file.name;b.max=1;b.value=0;r.className='r';row.appendChild(t);row.appendChild(b);row.appendChild(r);q.appendChild(row);
  var key='subida '+document.baseURI+' '+file.name+' '+file.size+' '+file.lastModified,at=kept(key),tries=0;
  function ask(method,to,heads){
    var x=new XMLHttpRequest();x.open(method,to);x.setRequestHeader('Tus-Resumable','1.0.0');
    for(var h in heads)x.setRequestHeader(h,heads[h]);x.onerror=again;return x;
  }
  function fail(x){
    var s=x.status,said=s&&/^text\/plain/i.test(x.getResponseHeader('Content-Type')||'')?x.responseText.trim():'';
    row.className='no';row.dataset.end='no';b.value=1;t.textContent=file.name+': no se subió'+(s?' (error '+s+')':'');
    r.textContent=said&&said.length<400?said:why[s]||'El servidor respondió de forma inesperada.';done(null);
  }
  // The network or the server is away for now: the upload waits, longer each time.
  function again(){
    var wait=Math.min(30000,1000*Math.pow(2,tries++)),timer;
    r.textContent='Se perdió la conexión; se vuelve a intentar en '+Math.round(wait/1000)+' s.';
    function go(){clearTimeout(timer);removeEventListener('online',go);r.textContent='';where();}
    timer=setTimeout(go,wait);addEventListener('online',go);
  }
  function arrived(x){
    var name=file.name;try{name=decodeURIComponent((x.getResponseHeader('Location')||file.name).split('/').pop());}catch(e){}
    kept(key,null);row.className='ok';row.dataset.end='ok';b.value=1;t.textContent='Subido: '+name;
    if(name!=file.name)r.textContent='Ya había un archivo con ese nombre: se guardó como «'+name+'».';
    done(name);
  }
  function make(){
    var x=ask('POST','./',{'Upload-Length':String(file.size),'Upload-Metadata':'filename '+btoa(unescape(encodeURIComponent(file.name)))});
    x.onload=function(){
      if((x.status==405||x.status==501)&&!x.getResponseHeader('Tus-Resumable'))return whole();
      if(x.status!=201)return passing[x.status]?again():fail(x);
      at=new URL(x.getResponseHeader('Location'),document.baseURI).href;kept(key,at);where();
    };
    x.send();
  }
  // Where resumable uploads are not answered (a share link's page): the file in one PUT.
  function whole(){
    var x=new XMLHttpRequest();x.open('PUT',encodeURIComponent(file.name));
    x.upload.onprogress=function(e){if(e.lengthComputable)b.value=e.loaded/e.total;};
    x.onload=function(){if(x.status!=201&&x.status!=204)return fail(x);arrived(x);};
    x.onerror=function(){fail(x);};
    x.send(file);
  }
  // How many bytes the server has, then the rest from there.
  function where(){
    if(!at)return make();
    var x=ask('HEAD',at,{});
    x.onload=function(){
      if(x.status==404||x.status==403||x.status==410||Number(x.getResponseHeader('Upload-Length'))!=file.size){at=null;kept(key,null);return make();}
      if(x.status!=200)return passing[x.status]?again():fail(x);
      var from=Number(x.getResponseHeader('Upload-Offset'));
      if(from>=file.size)return arrived(x);
      send(from);
    };
    x.send();
  }
  function send(from){
    var x=ask('PATCH',at,{'Upload-Offset':String(from),'Content-Type':'application/offset+octet-stream'});
    b.value=from/file.size;
    x.upload.onprogress=function(e){b.value=(from+e.loaded)/file.size;};
    x.onload=function(){
      if(x.status==409)return where();
      if(x.status==404){at=null;kept(key,null);return make();}
      if(x.status!=204)return passing[x.status]?again():fail(x);
      tries=0;var to=Number(x.getResponseHeader('Upload-Offset'));
      if(to>=file.size)return arrived(x);
      send(to);
    };
    x.send(file.slice(from,Math.min(file.size,from+slice)));
  }
  where();
}
// The folder's list, counts and notes as the server has them now, in place of the shown ones.
function refresh(arrived){
  var x=new XMLHttpRequest();x.open('GET',location.href);x.responseType='document';
  x.onload=function(){
    var d=x.response,ul=document.querySelector('ul'),nu=d&&d.querySelector('ul');if(x.status!=200||!nu)return;
    document.querySelectorAll('main > p.n, main > p.m').forEach(function(p){p.remove();});
    d.querySelectorAll('main > p.n').forEach(function(p){ul.before(document.importNode(p,true));});
    d.querySelectorAll('main > p.m').forEach(function(p){ul.after(document.importNode(p,true));});
    ul.replaceChildren.apply(ul,Array.prototype.map.call(nu.childNodes,function(n){return document.importNode(n,true);}));
    ul.querySelectorAll('li').forEach(function(li){var s=li.querySelector('span');if(s&&arrived.indexOf(s.textContent)>=0)li.className='new';});
  };
  x.send();
}
function all(files){var i=0,arrived=[];(function next(){if(i>=files.length){if(arrived.length)refresh(arrived);return;}
  one(files[i++],function(name){if(name!=null)arrived.push(name);next();});})();}
f.addEventListener('change',function(){all(Array.prototype.slice.call(f.files));f.value='';});
z.addEventListener('dragover',function(e){e.preventDefault();z.className='h';});
z.addEventListener('dragleave',function(){z.className='';});
z.addEventListener('drop',function(e){e.preventDefault();z.className='';all(Array.prototype.slice.call(e.dataTransfer.files));});
})();
</script>)";

// Added to PageStyle while writes are on; the page without them stays as it was.
constexpr std::string_view WriteStyle = R"(<style>
.acc button,dialog button,#av button{display:inline-flex;align-items:center;justify-content:center;min-height:44px;padding:0 12px;border:1px solid var(--line);border-radius:22px;background:none;color:var(--link);font:inherit;cursor:pointer}
button{-webkit-tap-highlight-color:transparent}
button:active{filter:brightness(.9)}
li{display:flex;align-items:stretch}
li a{flex:1;min-width:0}
li button.x{flex:none;width:44px;min-height:44px;padding:0;border:0;border-bottom:1px solid var(--line);background:none;color:var(--mute);font:inherit;font-size:24px;line-height:1;cursor:pointer}
li button.x:hover,li button.x:focus{background:var(--hover)}
dialog{width:min(92vw,440px);border:1px solid var(--line);border-radius:12px;background:var(--bg);color:var(--fg);padding:16px}
dialog::backdrop{background:rgba(0,0,0,.5)}
dialog p{margin:0 0 12px;word-break:break-word}
dialog input{width:100%;min-height:44px;padding:0 10px;border:1px solid var(--line);border-radius:8px;background:var(--bg);color:var(--fg);font:inherit}
dialog div{display:flex;flex-wrap:wrap;gap:8px;justify-content:flex-end;margin-top:16px}
dialog button.p{background:var(--bar);border-color:var(--bar);color:var(--bg)}
dialog button.r{background:var(--bad);border-color:var(--bad);color:var(--onbad)}
dialog [hidden]{display:none}
#av{position:fixed;left:8px;right:8px;bottom:8px;max-width:944px;margin:0 auto;display:flex;gap:8px;align-items:center;padding:8px 8px 8px 14px;border-radius:12px;background:var(--bad);color:var(--onbad)}
#av[hidden]{display:none}
#av span{flex:1;word-break:break-word}
#av button{color:inherit;border-color:currentColor}
</style>)";

// One dialog for the menu of a row, a new name and the confirmation of a delete, and the
// bar that says why the server refused a change.
constexpr std::string_view WriteControls =
    "<dialog id=\"dw\"><p id=\"dt\"></p><input id=\"dn\" type=\"text\" autocomplete=\"off\" autocapitalize=\"off\" "
    "spellcheck=\"false\" aria-labelledby=\"dt\"><div><button type=\"button\" id=\"d0\">Cancelar</button>"
    "<button type=\"button\" id=\"d2\"></button><button type=\"button\" id=\"d1\"></button></div></dialog>\n"
    "<div id=\"av\" role=\"alert\" hidden><span></span><button type=\"button\">Cerrar</button></div>\n";

// Makes folders, renames and deletes with MKCOL, MOVE (never over a name that exists) and
// DELETE on this server, then shows the folder afresh; a refusal is told in Spanish with
// its status, in the server's own words when it sent some. Names are only ever text.
constexpr std::string_view WriteScript = R"(<script>
(function(){
function el(i){return document.getElementById(i);}
var dw=el('dw'),dt=el('dt'),dn=el('dn'),d0=el('d0'),d1=el('d1'),d2=el('d2'),av=el('av'),stale=false;
var why={0:'Se perdió la conexión con el servidor.',400:'El servidor no acepta ese nombre.',
 401:'Hace falta iniciar sesión de nuevo.',403:'El servidor no permite este cambio.',
 404:'Ya no existe; recargue la página.',405:'El servidor ya no permite cambios.',
 409:'La carpeta ya no existe; recargue la página.',412:'Ya existe un elemento con ese nombre.',
 423:'Está bloqueado: otro programa lo está usando.',502:'El destino está en otro servidor.',
 507:'No queda espacio libre en el disco del servidor.'};
function show(text){av.firstChild.textContent=text;av.hidden=false;}
av.lastChild.onclick=function(){av.hidden=true;if(stale)location.reload();};
function say(what,x,own){
  var s=x.status,type=s?x.getResponseHeader('Content-Type')||'':'',said=/^text\/plain/i.test(type)?x.responseText.trim():'';
  var off=s==405&&!/\bMKCOL\b/.test(x.getResponseHeader('Allow')||'');
  show(what+(s?' (error '+s+')':'')+': '+(said&&said.length<400?said:!off&&own&&own[s]||why[s]||'El servidor respondió de forma inesperada.'));
}
// The members a delete left behind, from its multi-status answer.
function left(x){
  var out=[],doc=x.responseXML,h=doc?doc.getElementsByTagNameNS('DAV:','href'):[];
  for(var i=0;i<h.length&&i<5;i++){var p=h[i].textContent.replace(/\/$/,'');try{p=decodeURIComponent(p);}catch(e){}out.push('«'+p.slice(p.lastIndexOf('/')+1)+'»');}
  return out.join(', ')+(h.length>5?'…':'');
}
function send(method,url,headers,what,own){
  var x=new XMLHttpRequest();x.open(method,url);
  for(var k in headers)x.setRequestHeader(k,headers[k]);
  x.onload=function(){
    if(x.status==207){stale=true;show(what+': quedan '+left(x)+', que no se pudieron eliminar.');}
    else if(x.status>=200&&x.status<300)location.reload();
    else say(what,x,own);
  };
  x.onerror=function(){say(what,x);};
  x.send();
}
function ask(o){
  dt.textContent=o.text;
  dn.hidden=o.value==null;dn.value=o.value||'';
  d1.textContent=o.yes;d1.className=o.bad?'r':'p';
  d2.hidden=!o.alt;d2.textContent=o.alt||'';
  d1.onclick=function(){var v=dn.value;if(!dn.hidden&&!v){dn.focus();return;}dw.close();o.go(v);};
  d2.onclick=function(){dw.close();o.other();};
  if(!dw.open)dw.showModal();
  if(!dn.hidden){var dot=o.value.lastIndexOf('.');dn.focus();dn.setSelectionRange(0,o.stem&&dot>0?dot:dn.value.length);}
}
d0.onclick=function(){dw.close();};
dn.addEventListener('keydown',function(e){if(e.key=='Enter'){e.preventDefault();d1.click();}});
// A name is one part of the path: the URL would read these as another place.
function fits(v){
  if(v=='.'||v=='..'||v.indexOf('/')>=0){show('«'+v+'» no sirve como nombre: no puede ser «.» ni «..» ni llevar «/».');return false;}
  return true;
}
// The page's address may carry the user's credentials: a Destination never does.
function here(v,folder){return location.origin+new URL(encodeURIComponent(v)+(folder?'/':''),document.baseURI).pathname;}
function rename(name,href,folder){
  ask({text:'Nuevo nombre para «'+name+'»:',value:name,stem:!folder,yes:'Cambiar nombre',go:function(v){
    if(v==name||!fits(v))return;
    send('MOVE',href,{'Destination':here(v,folder),'Overwrite':'F'},'No se pudo cambiar el nombre de «'+name+'» a «'+v+'»');
  }});
}
function remove(name,href,folder){
  ask({text:folder?'¿Eliminar la carpeta «'+name+'» y todo lo que contiene?':'¿Eliminar «'+name+'»?',yes:'Eliminar',bad:true,
    go:function(){send('DELETE',href,{},'No se pudo eliminar «'+name+'»');}});
}
el('nc').onclick=function(){
  ask({text:'Nombre de la carpeta nueva:',value:'',yes:'Crear',go:function(v){
    if(!fits(v))return;
    send('MKCOL',here(v,true),{},'No se pudo crear la carpeta «'+v+'»',{405:'Ya existe un elemento con ese nombre.'});
  }});
};
document.querySelector('ul').addEventListener('click',function(e){
  var b=e.target.closest('button.x');if(!b)return;
  var a=b.previousElementSibling,folder=a.className=='d',name=a.querySelector('span').textContent,href=a.getAttribute('href');
  if(folder)name=name.slice(0,-1);
  ask({text:name,yes:'Cambiar nombre',alt:'Eliminar',go:function(){rename(name,href,folder);},other:function(){remove(name,href,folder);}});
});
})();
</script>)";

} // namespace

TFd OpenListedFolder(const std::string& Folder, const std::string& Shown) {
  TFd Fd(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (const int Error = errno; Fd.Fd < 0) throw EFOpenError(HtmlEscape(Shown), Error);
  return Fd;
}

void WriteFolderListing(const std::string& Folder, const std::string& Document, const TListingOptions& Options,
                        const std::function<void(std::string_view)>& Send) {
  WriteFolderListing(OpenListedFolder(Folder, Document), Document, Options, Send);
}

void WriteFolderListing(TFd Folder, const std::string& Document, const TListingOptions& Options,
                        const std::function<void(std::string_view)>& Send) {
  std::string Base = Document;
  if (Base.empty() || Base.back() != '/') Base += '/';
  if (Base.front() != '/') Base.insert(Base.begin(), '/');

  std::unique_ptr<DIR, int (*)(DIR*)> Dir(::fdopendir(Folder.Fd), ::closedir);
  if (const int Error = errno; !Dir) throw EFOpenError(HtmlEscape(Document), Error);
  const int Fd = Folder.Release();   // the stream closes it now

  // The best MaxEntries in page order. Entries gather up to a quarter more; then only the
  // best are kept, so memory stays bounded and each entry is ordered a few times at most.
  TEntries Entries;
  TBefore Before{Options.Order, Options.Reversed, Entries};
  uint64_t Dropped = 0, Folders = 0, Files = 0;
  const size_t Cap = std::max<size_t>(Options.MaxEntries, 1);
  auto KeepBest = [&] {
    if (Entries.List.size() <= Cap) return;
    Dropped += Entries.List.size() - Cap;
    Entries.KeepFirst(Cap, Before);
  };
  while (struct dirent* D = Options.Entries ? ::readdir(Dir.get()) : nullptr) {
    if (!EntryShown(D->d_name, Options.ShowHidden)) continue;
    struct stat St {};
    if (::fstatat(Fd, D->d_name, &St, 0) != 0) continue;   // a broken link
    const bool Folder = S_ISDIR(St.st_mode);
    // Sockets, pipes and devices are nothing a browser could fetch.
    if (!Folder && !S_ISREG(St.st_mode)) continue;
    if (!Folder && Options.Leave && Options.Leave(St)) continue;
    Entries.Add(D->d_name, Folder, St);
    ++(Folder ? Folders : Files);
    if (Entries.List.size() >= Cap + Cap / 4 + 1) KeepBest();
  }
  Dir.reset();
  KeepBest();
  Entries.PrepareHeads();
  std::sort(Entries.List.begin(), Entries.List.end(), Before);
  TPackedRows Rows(Entries);
  const bool Empty = Entries.List.empty();
  Entries.Clear();

  // Links are relative to the folder, named once as the page's base: the page is then the
  // same whichever way the folder was asked for, and shorter.
  TPieceWriter Out(Send);
  const std::string EncodedBase = PercentEncodePath(Base);
  std::string Title = HtmlEscape(FormatText(SListingTitle, Base.c_str()));
  Out << "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<meta name=\"color-scheme\" content=\"light dark\"><base href=\""
      << EncodedBase << "\"><title>" << Title << "</title>" << PageStyle;
  if (Options.Writes) Out << WriteStyle;
  Out << ChooseStyle();
  Out << "</head>\n<body><main>\n";

  // Breadcrumbs: each folder of the path links to its own listing.
  const std::string Top = Base.starts_with(Options.Top) && Options.Top.ends_with('/') ? Options.Top : "/";
  Out << "<h1><a href=\"" << HtmlEscape(PercentEncodePath(Top)) << "\">Inicio</a>";
  for (size_t From = Top.size(), Slash; (Slash = Base.find('/', From)) != std::string::npos; From = Slash + 1) {
    std::string Name = Base.substr(From, Slash - From);
    Out << " / <a href=\"" << HtmlEscape(PercentEncodePath(Base.substr(0, Slash + 1))) << "\">" << HtmlEscape(Name)
        << "</a>";
  }
  Out << "</h1>\n";
  if (Options.Entries) Out << "<nav class=\"o\" aria-label=\"Ordenar\">";
  // The control of the order shown asks for it the other way and points the way it goes now.
  for (const TOrderWord& W : Options.Entries ? OrderWords : std::span<const TOrderWord>()) {
    const bool Shown = W.Order == Options.Order;
    const bool Down = Shown && (Options.Reversed != W.UsualDown);
    std::string Query = std::string(W.Word);
    if (Shown && !Options.Reversed) Query += W.UsualDown ? "-asc" : "-desc";
    Out << "<a href=\"?orden=" << Query << "\"" << (Shown ? " aria-current=\"true\"" : "") << ">" << W.Label;
    if (Shown) Out << (Down ? " <i aria-hidden=\"true\">↓</i>" : " <i aria-hidden=\"true\">↑</i>");
    Out << "</a>";
  }
  if (Options.Entries)
    Out << "</nav>\n" << SearchBox() << "<div class=\"acc\"><a href=\"?zip\" download>Descargar todo (.zip)</a>";
  else
    Out << "<div class=\"acc\">";
  if (!Empty && Options.Entries) Out << ChooseButton();
  if (Options.Uploads) Out << "<label for=\"f\">Subir archivos</label>";
  if (Options.Writes) Out << "<button type=\"button\" id=\"nc\">Nueva carpeta</button>";
  Out << "</div>\n";
  if (Options.Uploads)
    Out << "<div id=\"z\"><input id=\"f\" type=\"file\" multiple><span>Elija archivos o suéltelos aquí.</span>"
           "<div id=\"q\"></div></div>\n";

  if (!Empty) Out << "<p class=\"n\">" << ListingCounts(Folders, Files) << "</p>\n";
  if (Options.Entries) Out << "<ul>\n";
  if (Base != Top && Options.Entries) Out << "<li><a class=\"d\" href=\"../\"><span>../</span></a>\n";
  // Rows are written straight into the piece: no strings of their own. A percent-encoded
  // path holds nothing HTML would need escaped. A row ends where the next begins.
  TDateCache Dates;
  uint64_t Media = 0;
  for (TPackedRows::TRow E; Rows.Next(E);) {
    const std::string_view Name = E.Name;
    std::string& Row = Out.Room();
    const char Kind = E.Folder ? 0 : FileKind(Name);
    if (E.Folder) {
      Row += "<li><a class=\"d\" href=\"";
    } else if (Kind) {
      Media += Kind == 'i' || Kind == 'v' || Kind == 'a';
      Row += "<li><a class=\"";
      Row += Kind;
      Row += "\" href=\"";
    } else {
      Row += "<li><a href=\"";
    }
    AppendPercentEncoded(Row, Name);
    if (Kind == 'i') {
      // The thumbnail's address carries the exact size and second, so an edited picture gets
      // a new one even where the shown size and minute stay the same.
      char Version[40];
      char* End = std::to_chars(Version, Version + 20, uint64_t(E.Size), 16).ptr;
      *End++ = '-';
      End = std::to_chars(End, Version + sizeof Version, uint64_t(E.Modified), 16).ptr;
      Row += "\" data-v=\"";
      Row.append(Version, End);
    }
    Row += E.Folder ? "/\"><span>" : "\"><span>";
    AppendHtmlEscaped(Row, Name);
    if (E.Folder) {
      Row += "/</span>";
    } else {
      Row += "</span><small>";
      Row += HumanSize(E.Size);
      Row += "</small>";
    }
    Row += "<time>";
    Row += Dates.Text(E.Modified);
    Row += Options.Writes ? "</time></a><button class=\"x\" aria-label=\"Cambiar nombre o eliminar\">⋮</button>\n"
                          : "</time></a>\n";
    if (Out.Flushed()) Rows.ReleaseRead();
  }
  if (Options.Entries) Out << "</ul>\n";
  if (Empty && Options.Entries) Out << "<p class=\"m\">Carpeta vacía.</p>\n";
  if (Dropped > 0)
    Out << "<p class=\"m\">" << std::to_string(Dropped)
        << (Dropped == 1 ? " elemento más no se muestra" : " elementos más no se muestran")
        << "; descargue la carpeta como .zip para tenerlos todos.</p>\n";
  if (Options.Writes) Out << WriteControls;
  Out << "</main>";
  if (!Empty) Out << ChooseScript();
  if (Media > 0) Out << GalleryPart();
  if (Options.Uploads) Out << UploadScript;
  if (Options.Writes) Out << WriteScript;
  Out << "</body></html>\n";
  Out.Flush();
}

std::string FolderListingPage(const std::string& Folder, const std::string& Document, const TListingOptions& Options) {
  std::string Page;
  WriteFolderListing(Folder, Document, Options, [&Page](std::string_view Piece) { Page += Piece; });
  return Page;
}

std::string_view ListingStyle() { return PageStyle; }
char ListingFileKind(std::string_view Name) { return FileKind(Name); }
std::string ListingDate(int64_t Seconds) { return DateText(Seconds); }
