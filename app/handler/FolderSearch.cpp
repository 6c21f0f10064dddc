/*
 * Answers a "buscar=" query on a folder with a page of the files and folders below it whose names
 * hold all the words asked for. AnswerFolderSearch reads the text from the query and leaves the
 * work to a body producer, which runs SearchFolder and then WriteSearchPage. Names and search
 * words pass through the same folding, so matching is a plain substring test. One TSearchWalk
 * serves one search: its recursion shares the result, the deadline, the set of folders entered and
 * a folding buffer. The bounds that cut a walk short are recorded in the result, and the page
 * turns them into notices.
 */
#include "FolderSearch.h"

#include "FolderListing.h"
#include "IdGlobal.h"
#include "IdHTTPHeaderInfo.h"
#include "ServerState.h"
#include "IdURI.h"
#include "OwnedFd.h"
#include "PathGate.h"
#include "WebText.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <unistd.h>
#include <utility>

namespace {

// What U+00C0..U+00FF fold to; "" keeps the character (the signs of multiplication and
// division).
constexpr std::string_view Latin1Folded[64] = {
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "",  "o", "u", "u", "u", "u", "y", "th", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "",  "o", "u", "u", "u", "u", "y", "th", "y"};
// Base letters of U+0100..U+017F, in pairs of capital and small letter mostly.
constexpr std::string_view LatinExtABases = "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiiiiijjkkklllllll"
                                            "lllnnnnnnnnnoooooooorrrrrrssssssssttttttuuuuuuuuuuuuwwyyyzzzzzzs";
// The table is indexed by Cp - 0x100 for the 128 characters up to U+017F, so its length must be
// exact: U+0142 takes index 66, an "l". A letter lost or added in the literal would shift those
// after it.
static_assert(LatinExtABases.size() == 128);

/// The code point at `I` and its length; length 0 for a byte that starts no well-formed
/// sequence.
std::pair<char32_t, size_t> CodePointAt(std::string_view S, size_t I) {
  const auto B = static_cast<unsigned char>(S[I]);
  // The high bits of the first byte give the length; a continuation byte (10xxxxxx) fits no case
  // and gives 0. A sequence cut short by the end of the text is refused on the next line, before
  // any read past it.
  const size_t Len = B < 0x80 ? 1 : (B >> 5) == 6 ? 2 : (B >> 4) == 14 ? 3 : (B >> 3) == 30 ? 4 : 0;
  if (Len == 0 || I + Len > S.size()) return {0, 0};
  // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // The bytes C3 91 give 3, then 3 << 6 | 0x11 = 0xD1.
  char32_t Cp = Len == 1 ? B : B & (0x7F >> Len);
  for (size_t K = 1; K < Len; ++K) {
    const auto C = static_cast<unsigned char>(S[I + K]);
    if ((C & 0xC0) != 0x80) return {0, 0};
    Cp = (Cp << 6) | (C & 0x3F);
  }
  return {Cp, Len};
}

// Shifts bind tighter than "|", so each byte is its marker joined to six bits or fewer of the code
// point: 0x439 becomes D0 B9.
void PutUtf8(std::string& Out, char32_t Cp) {
  if (Cp < 0x80) {
    Out += char(Cp);
  } else if (Cp < 0x800) {
    Out += char(0xC0 | Cp >> 6);
    Out += char(0x80 | (Cp & 0x3F));
  } else if (Cp < 0x10000) {
    Out += char(0xE0 | Cp >> 12);
    Out += char(0x80 | (Cp >> 6 & 0x3F));
    Out += char(0x80 | (Cp & 0x3F));
  } else {
    Out += char(0xF0 | Cp >> 18);
    Out += char(0x80 | (Cp >> 12 & 0x3F));
    Out += char(0x80 | (Cp >> 6 & 0x3F));
    Out += char(0x80 | (Cp & 0x3F));
  }
}

/// FoldForSearch into `Out`, which is emptied first: the walk folds every name it meets into
/// one buffer.
void FoldInto(std::string& Out, std::string_view Text) {
  // Text must not be a view into Out, which is emptied before Text is read.
  Out.clear();
  for (size_t I = 0; I < Text.size();) {
    const char C = Text[I];
    if (static_cast<unsigned char>(C) < 0x80) {
      Out += (C >= 'A' && C <= 'Z') ? char(C + 32) : C;
      ++I;
      continue;
    }
    const auto [Cp, Len] = CodePointAt(Text, I);
    // A byte that is not valid UTF-8 is copied as it is and the loop moves on by one, so a name in
    // another encoding is still found by its plain letters and the loop always advances.
    if (Len == 0) {
      Out += C;
      ++I;
      continue;
    }
    const std::string_view Sequence = Text.substr(I, Len);
    I += Len;
    // Dropping it makes both spellings of an accented letter equal: "e" followed by U+0301 folds
    // to "e", just as U+00E9 does through the table.
    if (Cp >= 0x300 && Cp <= 0x36F) continue;   // a combining accent
    if (Cp >= 0xC0 && Cp <= 0xFF) {
      const std::string_view F = Latin1Folded[Cp - 0xC0];
      Out += F.empty() ? Sequence : F;
    } else if (Cp >= 0x100 && Cp <= 0x17F) {
      // The two ligatures are handled ahead of the table, which can give only one letter for each
      // character.
      if (Cp == 0x132 || Cp == 0x133) Out += "ij";
      else if (Cp == 0x152 || Cp == 0x153) Out += "oe";
      else Out += LatinExtABases[Cp - 0x100];
    } else if ((Cp >= 0x391 && Cp <= 0x3A9 && Cp != 0x3A2) || (Cp >= 0x410 && Cp <= 0x42F)) {
      // Greek and Cyrillic capitals lie 0x20 below their small letters: U+0419 becomes U+0439.
      // U+03A2 is left out because no letter is assigned there.
      PutUtf8(Out, Cp + 0x20);
    } else if (Cp >= 0x400 && Cp <= 0x40F) {
      // This block of Cyrillic capitals has its small letters 0x50 further on: U+0401 becomes
      // U+0451.
      PutUtf8(Out, Cp + 0x50);
    } else {
      Out += Sequence;
    }
  }
}

using TId = std::pair<dev_t, ino_t>;

/// One search's walk, by the rules of the listing and of the .zip.
class TSearchWalk {
public:
  // The words and options are kept by reference, and Limits refers into the options, so both must
  // outlive the walk. The time allowed runs from construction, not from the first entry read.
  TSearchWalk(std::string ARealRoot, const std::vector<std::string>& AWords, const TSearchOptions& AOptions)
      : RealRoot(std::move(ARealRoot)), Words(AWords), Options(AOptions), Limits(AOptions.Limits),
        Deadline(std::chrono::steady_clock::now() + AOptions.Limits.MaxTime) {}

  TSearchResult Result;

  /// Walks the folder open as `AFolder`, whose path below the searched one is `APrefix`,
  /// at `ADepth` folders below it.
  void Walk(TFd AFolder, const std::string& APrefix, size_t ADepth) {
    // On success the stream owns the descriptor, hence the Release below, without which it would
    // be closed twice. On failure it stays with AFolder. Each level of the recursion keeps its
    // stream open, so MaxDepth also bounds the descriptors in use.
    std::unique_ptr<DIR, int (*)(DIR*)> Dir(::fdopendir(AFolder.Fd), ::closedir);
    if (!Dir) return;
    const int DirFd = AFolder.Release();   // closed with Dir
    while (struct dirent* D = ::readdir(Dir.get())) {
      // Tested before the entry is counted, so no more than MaxVisited entries are looked at.
      // Entries that are not shown do not count towards the bound.
      if (Stopped()) return;
      if (!EntryShown(D->d_name, Options.ShowHidden)) continue;
      ++Result.Visited;
      Look(DirFd, D, APrefix, ADepth);
    }
  }

  /// Marks the searched folder itself as entered, so no link leads back into it.
  void Entered(const struct stat& ASt) { Folders.insert({ASt.st_dev, ASt.st_ino}); }

private:
  /// Whether a bound stops the walk; the clock is read every few hundred entries.
  bool Stopped() {
    // Once a bound is hit the flag stays set, so each outer level of the recursion also returns at
    // its next entry.
    if (Result.StoppedAtVisited || Result.StoppedAtTime) return true;
    // The assignment is meant: it records the reason for the page and returns true in one step.
    if (Result.Visited >= Limits.MaxVisited) return Result.StoppedAtVisited = true;
    if (Result.Visited % 256 == 0 && std::chrono::steady_clock::now() >= Deadline) return Result.StoppedAtTime = true;
    return false;
  }

  void Look(int ADirFd, const struct dirent* D, const std::string& APrefix, size_t ADepth) {
    // Most entries are files whose names do not match: those cost no status at all.
    const bool Matches = Match(D->d_name);
    const unsigned char Type = D->d_type;
    // Only a regular file can be dropped on its name alone: a folder that does not match may hold
    // matches, and a link or an entry of unknown type may turn out to be a folder.
    if (Type == DT_REG && !Matches) return;
    if (Type != DT_REG && Type != DT_DIR && Type != DT_LNK && Type != DT_UNKNOWN) return;   // sockets, devices

    struct stat St {};
    // Stays empty unless the entry is a link. The target's descriptor is then used for both the
    // status and the walk, so the folder examined is the folder entered.
    TFd Opened;
    if (Type == DT_LNK || Type == DT_UNKNOWN) {
      struct stat Link {};
      if (::fstatat(ADirFd, D->d_name, &Link, AT_SYMLINK_NOFOLLOW) != 0) return;
      if (S_ISLNK(Link.st_mode)) {
        // Followed only into the real root, as the .zip follows them.
        Opened.Fd = OpenLinkTarget(ADirFd, D->d_name);
        if (Opened.Fd < 0 || ::fstat(Opened.Fd, &St) != 0) return;
      } else {
        St = Link;
      }
    } else if (::fstatat(ADirFd, D->d_name, &St, AT_SYMLINK_NOFOLLOW) != 0) {
      return;
    }

    if (S_ISREG(St.st_mode)) {
      // Leave may be empty, and calling an empty std::function throws, so it is tested first. It
      // is asked about files only.
      if (Matches && !(Options.Leave && Options.Leave(St))) Keep(APrefix, D->d_name, false, St);
      return;
    }
    if (!S_ISDIR(St.st_mode)) return;
    // Kept before the depth and repeat checks, so a matching folder is listed even when it is not
    // entered, and a link to a folder already walked is a hit of its own.
    if (Matches) Keep(APrefix, D->d_name, true, St);
    // ADepth is that of the containing folder. With MaxDepth 2, the folders a/ and a/b/ are
    // walked, while a/b/c is only listed if it matches and sets DepthReached.
    if (ADepth + 1 > Limits.MaxDepth) {
      Result.DepthReached = true;
      return;
    }
    // Each folder once: no loop, and no match twice through a link to a folder walked anyway.
    // Remembered are at most as many as the entries looked at.
    if (!Folders.insert({St.st_dev, St.st_ino}).second) return;
    // Still closed here unless it came from a link. O_NOFOLLOW makes the open fail if the folder
    // has been replaced by a link in the meantime.
    if (Opened.Fd < 0) Opened.Fd = ::openat(ADirFd, D->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Opened.Fd < 0) return;
    // The prefix is either empty or ends with "/": "docs/" and "2024" give "docs/2024/". The page
    // relies on this when it joins folder and name.
    Walk(std::move(Opened), APrefix + D->d_name + "/", ADepth + 1);
  }

  bool Match(const char* AName) {
    // The buffer is overwritten by the next name, so Look takes the answer as a bool before it
    // recurses.
    FoldInto(Folded, AName);
    return NameMatches(Folded, Words);
  }

  void Keep(const std::string& APrefix, const char* AName, bool AFolder, const struct stat& St) {
    // Found goes on counting after Hits is full; the difference tells the page that results were
    // left out. The hits kept are the first met by the walk, not the first in sorted order.
    ++Result.Found;
    if (Result.Hits.size() >= Limits.MaxResults) return;
    Result.Hits.push_back({APrefix, AName, AFolder, int64_t(St.st_size), int64_t(St.st_mtim.tv_sec)});
  }

  /// A link's target opened for reading when it lies within the root; -1 otherwise.
  int OpenLinkTarget(int ADirFd, const char* AName) const {
    // Going through the open descriptor lets realpath resolve the link relative to its folder
    // without knowing that folder's path. If /proc cannot be used, realpath fails and the link is
    // skipped.
    const std::string Link = "/proc/self/fd/" + std::to_string(ADirFd) + "/" + AName;
    std::unique_ptr<char, decltype(&std::free)> Real(::realpath(Link.c_str(), nullptr), &std::free);
    if (!Real || !PathWithin(RealRoot, Real.get())) return -1;
    // O_NONBLOCK matters when the target is a FIFO: a plain open for reading would wait for a
    // writer and hang the search.
    return ::open(Real.get(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  }

  // Already resolved by realpath, as link targets are resolved before being compared with it.
  std::string RealRoot;
  const std::vector<std::string>& Words;
  const TSearchOptions& Options;
  const TSearchLimits& Limits;
  std::chrono::steady_clock::time_point Deadline;
  // Device and inode together, since an inode number is unique only within its file system.
  std::set<TId> Folders;
  std::string Folded;
};

std::string Thousands(uint64_t N) {
  std::string Digits = std::to_string(N), Out;
  for (size_t I = 0; I < Digits.size(); ++I) {
    if (I > 0 && (Digits.size() - I) % 3 == 0) Out += '.';
    Out += Digits[I];
  }
  return Out;
}

// Beside the listing's own style: each match's folder under its row.
constexpr std::string_view SearchStyle = R"(<style>
ul.r li{border-bottom:1px solid var(--line)}
ul.r li a{border-bottom:0}
ul.r li a.f{display:block;min-height:0;padding:0 8px 8px 48px;color:var(--mute);font-size:15px;word-break:break-word}
ul.r li a.f::before{content:none}
</style>)";

// The box brings its style along, so a listing carries it with one insertion.
constexpr std::string_view Box =
    "<style>form.b{display:flex;gap:8px;margin:0 0 8px}"
    "form.b input{flex:1;min-width:0;min-height:44px;padding:0 14px;border:1px solid var(--line);border-radius:22px;"
    "background:var(--bg);color:var(--fg);font:inherit}"
    "form.b button{min-height:44px;padding:0 16px;border:1px solid var(--bar);border-radius:22px;background:var(--bar);"
    "color:var(--bg);font:inherit;cursor:pointer}</style>\n"
    "<form class=\"b\" role=\"search\" method=\"get\" action=\"\"><input type=\"search\" name=\"buscar\" "
    "placeholder=\"Buscar en esta carpeta\" title=\"Busca en esta carpeta y en las que contiene\" aria-label=\"Buscar\" autocomplete=\"off\" "
    "enterkeyhint=\"search\" maxlength=\"256\" required><button type=\"submit\">Buscar</button></form>\n";

} // namespace

std::string FoldForSearch(std::string_view Text) {
  std::string Out;
  FoldInto(Out, Text);
  return Out;
}

std::vector<std::string> SearchWords(std::string_view Text) {
  // The text is cut by bytes before folding. A character split by the cut leaves stray bytes,
  // which folding copies unchanged. Words past MaxSearchWords are ignored.
  const std::string Folded = FoldForSearch(Text.substr(0, MaxSearchText));
  std::vector<std::string> Words;
  for (size_t From = 0; From < Folded.size() && Words.size() < MaxSearchWords;) {
    const size_t Start = Folded.find_first_not_of(" \t\r\n", From);
    if (Start == std::string::npos) break;
    size_t End = Folded.find_first_of(" \t\r\n", Start);
    if (End == std::string::npos) End = Folded.size();
    Words.push_back(Folded.substr(Start, End - Start));
    From = End;
  }
  return Words;
}

bool NameMatches(std::string_view FoldedName, const std::vector<std::string>& Words) {
  // Without this, an empty list would match every name, as the loop would find nothing to refuse.
  if (Words.empty()) return false;
  // The words may appear in any order and inside longer ones: "ano" and "inf" both match
  // "informe-ano.pdf".
  for (const std::string& W : Words)
    if (FoldedName.find(W) == std::string_view::npos) return false;
  return true;
}

std::optional<std::string> SearchTextFrom(std::string_view Query) {
  while (!Query.empty()) {
    std::string Piece(Query.substr(0, Query.find('&')));
    // The extra one skips the "&". The last piece has none, and removing more than the view holds
    // is undefined, hence the min.
    Query.remove_prefix(std::min(Query.size(), Piece.size() + 1));
    if (!Piece.starts_with("buscar=")) continue;
    Piece.erase(0, 7);
    // Done before decoding, so that an encoded plus survives: "c%2B%2B+notas" becomes "c++ notas".
    std::replace(Piece.begin(), Piece.end(), '+', ' ');
    std::string Text = TIdURI::PercentDecode(Piece);
    // The first "buscar=" decides: if it is blank there is no search, even when a later one has
    // text.
    if (Text.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    return Text;
  }
  return std::nullopt;
}

TSearchResult SearchFolder(const std::string& Root, const std::string& Folder, std::string_view Text,
                           const TSearchOptions& Options, const std::string& Shown) {
  std::unique_ptr<char, decltype(&std::free)> RealRoot(::realpath(Root.c_str(), nullptr), &std::free);
  TFd Opened(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // errno is copied before building the exception can change it. The message carries Shown, never
  // the path on disk.
  if (const int Error = errno; !RealRoot || Opened.Fd < 0) throw EFOpenError(HtmlEscape(Shown), Error);
  const std::vector<std::string> Words = SearchWords(Text);
  TSearchWalk Walk(RealRoot.get(), Words, Options);
  struct stat St {};
  if (::fstat(Opened.Fd, &St) == 0) Walk.Entered(St);
  // Text without words gives an empty result, and the folder is not read at all.
  if (!Words.empty()) Walk.Walk(std::move(Opened), "", 0);
  TSearchResult Result = std::move(Walk.Result);
  // Hits are grouped by containing folder, with sub-folders before files in each group.
  std::sort(Result.Hits.begin(), Result.Hits.end(), [](const TSearchHit& A, const TSearchHit& B) {
    if (A.Folder != B.Folder) return NaturalCompare(A.Folder, B.Folder) < 0;
    if (A.IsFolder != B.IsFolder) return A.IsFolder;
    return NaturalCompare(A.Name, B.Name) < 0;
  });
  return Result;
}

std::string_view SearchBox() { return Box; }

void WriteSearchPage(const std::string& Document, std::string_view Text, const TSearchResult& Result,
                     const TSearchLimits& Limits, const std::function<void(std::string_view)>& Send) {
  // Base must begin and end with "/" for the relative links and the breadcrumbs: "docs" becomes
  // "/docs/". An empty document becomes "/" first, which makes the call to front() valid.
  std::string Base = Document;
  if (Base.empty() || Base.back() != '/') Base += '/';
  if (Base.front() != '/') Base.insert(Base.begin(), '/');
  // Holds the visitor's text unescaped, so each use of it must go through AppendHtmlEscaped.
  const std::string Quoted = "«" + std::string(Text) + "»";

  std::string Out;
  auto Flush = [&] {
    if (!Out.empty()) Send(Out);
    Out.clear();
  };
  Out += "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<meta name=\"color-scheme\" content=\"light dark\"><base href=\"";
  Out += PercentEncodePath(Base);
  Out += "\"><title>";
  AppendHtmlEscaped(Out, "Búsqueda de " + Quoted + " en " + Base);
  Out += "</title>";
  Out += ListingStyle();
  Out += SearchStyle;
  Out += "</head>\n<body><main>\n<h1><a href=\"/\">Inicio</a>";
  // Starts after the leading slash and makes one link for each later slash: "/docs/2024/" gives
  // "docs" to "/docs/" and "2024" to "/docs/2024/". For "/" the loop does not run.
  for (size_t From = 1, Slash; (Slash = Base.find('/', From)) != std::string::npos; From = Slash + 1) {
    Out += " / <a href=\"";
    AppendHtmlEscaped(Out, PercentEncodePath(Base.substr(0, Slash + 1)));
    Out += "\">";
    AppendHtmlEscaped(Out, Base.substr(From, Slash - From));
    Out += "</a>";
  }
  Out += "</h1>\n";
  // The box again, holding what was asked, so a phone can change a word and search again.
  std::string Filled(Box);
  std::string Value = " value=\"";
  AppendHtmlEscaped(Value, Text);
  Value += "\"";
  // Depends on Box containing this exact text: if it were changed there, find would return npos
  // and insert would throw.
  Filled.insert(Filled.find(" placeholder="), Value);
  Out += Filled;
  Out += "<div class=\"acc\"><a href=\"./\">Volver a la carpeta</a></div>\n<p class=\"n\">";
  if (Result.Found == 0) {
    AppendHtmlEscaped(Out, "Nada coincide con " + Quoted + " en esta carpeta ni en las de dentro.");
  } else {
    AppendHtmlEscaped(Out, Thousands(Result.Found) + (Result.Found == 1 ? " resultado" : " resultados") + " para " +
                               Quoted);
  }
  Out += "</p>\n<ul class=\"r\">\n";
  for (const TSearchHit& H : Result.Hits) {
    const std::string Path = H.Folder + H.Name;
    const char Kind = H.IsFolder ? 'd' : ListingFileKind(H.Name);
    // A kind of 0 means the plain icon, so no class is written; appending it would put a NUL byte
    // in the page.
    Out += Kind ? "<li><a class=\"" + std::string(1, Kind) + "\" href=\"" : std::string("<li><a href=\"");
    AppendPercentEncoded(Out, Path);
    Out += H.IsFolder ? "/\"><span>" : "\"><span>";
    AppendHtmlEscaped(Out, H.Name);
    if (H.IsFolder) {
      Out += "/</span>";
    } else {
      Out += "</span><small>" + HumanSize(H.Size) + "</small>";
    }
    Out += "<time>" + ListingDate(H.Modified) + "</time></a><a class=\"f\" href=\"";
    if (H.Folder.empty()) {
      Out += "./\">en esta carpeta</a>\n";
    } else {
      AppendPercentEncoded(Out, H.Folder);
      Out += "\">en ";
      AppendHtmlEscaped(Out, H.Folder);
      Out += "</a>\n";
    }
    // Checked after each row, so a piece exceeds 32 KiB by less than one row and memory does not
    // grow with the page.
    if (Out.size() >= 32 * 1024) Flush();
  }
  Out += "</ul>\n";
  if (Result.Found > Result.Hits.size())
    Out += "<p class=\"m\">Se muestran los primeros " + Thousands(Result.Hits.size()) +
           " resultados; añada palabras a la búsqueda para ver los demás.</p>\n";
  if (Result.StoppedAtVisited)
    Out += "<p class=\"m\">La búsqueda se detuvo tras revisar " + Thousands(Limits.MaxVisited) +
           " elementos, así que puede haber más resultados: busque dentro de una carpeta más concreta.</p>\n";
  // MaxTime counts milliseconds and is shown in whole seconds: 1500 reads as "1 segundo".
  if (Result.StoppedAtTime)
    Out += "<p class=\"m\">La búsqueda se detuvo al cabo de " + Thousands(uint64_t(Limits.MaxTime.count() / 1000)) +
           (Limits.MaxTime.count() / 1000 == 1 ? " segundo" : " segundos") +
           ", así que puede haber más resultados: busque dentro de una carpeta más concreta.</p>\n";
  if (Result.DepthReached)
    Out += "<p class=\"m\">No se buscó en las carpetas a más de " + Thousands(Limits.MaxDepth) +
           " niveles por debajo de esta.</p>\n";
  Out += "</main></body></html>\n";
  // Sends what remains since the last full piece; without it the end of the page, or all of a
  // short one, would be lost.
  Flush();
}

bool AnswerFolderSearch(TServerState& State, const TServingOptions& Serving, const TIdHTTPRequestInfo& ARequestInfo,
                        TIdHTTPResponseInfo& AResponseInfo, const std::string& Root, const std::string& Folder,
                        const std::string& Document, TAddressSlots::TSlot& Slot) {
  std::optional<std::string> Text = SearchTextFrom(ARequestInfo.QueryParams);
  // False leaves the response and Slot untouched, so the caller can still give another answer.
  if (!Text) return false;
  // A folder that cannot be read is a proper error answer, as for its listing.
  OpenListedFolder(Folder, ARequestInfo.Document);
  TSearchOptions Options;
  Options.ShowHidden = Serving.ServeHidden;
  Options.Leave = State.ProtectedNow();
  AResponseInfo.ContentType = "text/html; charset=utf-8";
  // The producer may run after this function has returned, so it holds its own copies and refers
  // to neither State, Serving nor the request. Slot is moved in and so stays held as long as the
  // producer exists. The search itself runs when the body is written.
  AResponseInfo.ContentProducer = MakeBodyProducer(
      [Root, Folder, Document, Text = std::move(*Text), Options = std::move(Options),
       Slot = std::move(Slot)](const TIdBodyWriter& Write) {
        const TSearchResult Result = SearchFolder(Root, Folder, Text, Options, Document);
        WriteSearchPage(Document, Text, Result, Options.Limits,
                        [&Write](std::string_view Piece) { Write(Piece.data(), Piece.size()); });
      });
  return true;
}
