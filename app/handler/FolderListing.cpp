#include "FolderListing.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {
void AppendHtmlEscaped(std::string& Out, std::string_view Text);
void AppendPercentEncoded(std::string& Out, std::string_view Path);
} // namespace

std::string HtmlEscape(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  AppendHtmlEscaped(Out, Text);
  return Out;
}

std::string PercentEncodePath(std::string_view Path) {
  std::string Out;
  Out.reserve(Path.size());
  AppendPercentEncoded(Out, Path);
  return Out;
}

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

TListingOrder ListingOrderFrom(std::string_view Query) {
  while (!Query.empty()) {
    std::string_view Piece = Query.substr(0, Query.find('&'));
    Query.remove_prefix(std::min(Query.size(), Piece.size() + 1));
    if (Piece == "orden=tamano") return TListingOrder::Size;
    if (Piece == "orden=fecha") return TListingOrder::Date;
  }
  return TListingOrder::Name;
}

namespace {

/// The part of NaturalCompare that decides almost every pair, as bytes that compare the
/// same way: each character's base letter in UTF-8 (whose byte order is the order of code
/// points), and each run of digits as a '0', its count of digits without leading zeros and
/// those digits. A run and a letter differ at their first byte, as no letter is a '0'.
/// Keys that are equal leave the tie (case, accents, leading zeros) to NaturalCompare.
/// Made once per entry: folding while comparing made the order of a large folder cost
/// more than reading it.
std::string SortKey(std::string_view Name) {
  std::string Key;
  Key.reserve(Name.size() + 8);
  auto PutUtf8 = [&Key](uint32_t Cp) {
    if (Cp < 0x80) {
      Key += char(Cp);
    } else if (Cp < 0x800) {
      Key += char(0xC0 | Cp >> 6);
      Key += char(0x80 | (Cp & 0x3F));
    } else if (Cp < 0x10000) {
      Key += char(0xE0 | Cp >> 12);
      Key += char(0x80 | (Cp >> 6 & 0x3F));
      Key += char(0x80 | (Cp & 0x3F));
    } else {
      Key += char(0xF0 | Cp >> 18);
      Key += char(0x80 | (Cp >> 12 & 0x3F));
      Key += char(0x80 | (Cp >> 6 & 0x3F));
      Key += char(0x80 | (Cp & 0x3F));
    }
  };
  for (size_t I = 0; I < Name.size();) {
    if (IsDigit(Name[I])) {
      // Against a letter a run weighs as its first digit; against a run, by its value.
      Key += '0';
      while (I < Name.size() && Name[I] == '0') ++I;
      size_t From = I;
      while (I < Name.size() && IsDigit(Name[I])) ++I;
      const size_t Count = I - From;
      for (int Shift = 24; Shift >= 0; Shift -= 8) Key += char(Count >> Shift);
      Key.append(Name.substr(From, Count));
      continue;
    }
    PutUtf8(BaseLetter(NextCodePoint(Name, I)));
  }
  return Key;
}

struct TEntry {
  std::string Name;
  std::string Key;   // SortKey(Name)
  bool Folder = false;
  int64_t Size = 0;
  int64_t Modified = 0;
};

/// Folders first; then by name, or largest or newest first (name breaking ties).
struct TBefore {
  TListingOrder Order;
  bool operator()(const TEntry& A, const TEntry& B) const {
    if (A.Folder != B.Folder) return A.Folder;
    if (Order == TListingOrder::Size && !A.Folder && A.Size != B.Size) return A.Size > B.Size;
    if (Order == TListingOrder::Date && A.Modified != B.Modified) return A.Modified > B.Modified;
    if (int C = A.Key.compare(B.Key); C != 0) return C < 0;
    return NaturalCompare(A.Name, B.Name) < 0;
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
  void Flushed() {
    if (Held.size() >= PieceSize) Flush();
  }

private:
  static constexpr size_t PieceSize = 32 * 1024;
  const std::function<void(std::string_view)>& Send;
  std::string Held;
};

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

void AppendHtmlEscaped(std::string& Out, std::string_view Text) {
  for (char C : Text) {
    switch (C) {
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '"': Out += "&quot;"; break;
      case '\'': Out += "&#39;"; break;
      default: Out += C;
    }
  }
}

void AppendPercentEncoded(std::string& Out, std::string_view Path) {
  static const char Hex[] = "0123456789ABCDEF";
  for (char C : Path) {
    auto B = static_cast<unsigned char>(C);
    if ((B >= 'A' && B <= 'Z') || (B >= 'a' && B <= 'z') || (B >= '0' && B <= '9') || B == '-' || B == '.' ||
        B == '_' || B == '~' || B == '/') {
      Out += C;
    } else {
      Out += '%';
      Out += Hex[B >> 4];
      Out += Hex[B & 15];
    }
  }
}

constexpr std::string_view PageStyle = R"(<style>
:root{color-scheme:light dark;--bg:#fff;--fg:#1b1f24;--mute:#5b6470;--line:#e3e6ea;--link:#0b57d0;--hover:#f1f4f8;--bar:#0b57d0}
@media (prefers-color-scheme:dark){:root{--bg:#15181c;--fg:#e6e9ed;--mute:#9aa4af;--line:#2b3036;--link:#8ab4f8;--hover:#20252b;--bar:#8ab4f8}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--fg);font:16px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
main{max-width:960px;margin:0 auto;padding:12px}
h1{font-size:20px;margin:8px 0 12px;word-break:break-word}
h1 a{color:var(--link);text-decoration:none}
nav.o,.acc{display:flex;flex-wrap:wrap;gap:8px;align-items:center;margin:0 0 8px}
nav.o a,.acc a,.acc label{display:inline-flex;align-items:center;min-height:44px;padding:0 14px;border:1px solid var(--line);border-radius:22px;color:var(--link);text-decoration:none;cursor:pointer}
nav.o a[aria-current]{background:var(--hover);color:var(--fg);font-weight:600}
ul{list-style:none;margin:0;padding:0}
li a{display:grid;grid-template-columns:28px 1fr auto;grid-template-areas:"i n s" "i d d";column-gap:12px;align-items:center;min-height:56px;padding:6px 8px;border-bottom:1px solid var(--line);color:var(--fg);text-decoration:none}
li a:hover,li a:focus{background:var(--hover)}
li svg{grid-area:i;width:24px;height:24px;fill:var(--mute)}
li svg.f{fill:#e0a526}
.n{grid-area:n;word-break:break-word;color:var(--link)}
.s{grid-area:s;color:var(--mute);white-space:nowrap}
time{grid-area:d;color:var(--mute)}
@media (min-width:700px){li a{grid-template-columns:28px 1fr 110px 150px;grid-template-areas:"i n s d";min-height:48px}.s,time{text-align:right}}
p.m{color:var(--mute)}
#z{border:2px dashed var(--line);border-radius:12px;padding:12px;margin:8px 0 16px}
#z.h{border-color:var(--bar)}
#z input{position:absolute;width:1px;height:1px;opacity:0}
#q div{margin:8px 0}
progress{width:100%;height:12px;accent-color:var(--bar)}
</style>)";

constexpr std::string_view Icons =
    R"(<svg style="display:none"><symbol id="d" viewBox="0 0 24 24"><path d="M10 4H4a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h16a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-8z"/></symbol>)"
    R"(<symbol id="a" viewBox="0 0 24 24"><path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8zm-1 7V3.5L18.5 9z"/></symbol></svg>)";

// Sends each chosen or dropped file with PUT, one after another, with a bar each.
constexpr std::string_view UploadScript = R"(<script>
(function(){
var z=document.getElementById('z'),f=document.getElementById('f'),q=document.getElementById('q');
function one(file,done){
  var row=document.createElement('div'),t=document.createElement('div'),b=document.createElement('progress');
  t.textContent=file.name;b.max=1;b.value=0;row.appendChild(t);row.appendChild(b);q.appendChild(row);
  var x=new XMLHttpRequest();x.open('PUT',location.pathname+encodeURIComponent(file.name));
  x.upload.onprogress=function(e){if(e.lengthComputable)b.value=e.loaded/e.total;};
  x.onload=function(){if(x.status==201){b.value=1;t.textContent='Subido: '+decodeURIComponent((x.getResponseHeader('Location')||file.name).split('/').pop());}
    else{t.textContent=file.name+': error '+x.status;}done(x.status==201);};
  x.onerror=function(){t.textContent=file.name+': conexión perdida';done(false);};
  x.send(file);
}
function all(files){var i=0,ok=0;(function next(){if(i>=files.length){if(ok)setTimeout(function(){location.reload();},800);return;}
  one(files[i++],function(g){if(g)ok++;next();});})();}
f.addEventListener('change',function(){all(Array.prototype.slice.call(f.files));f.value='';});
z.addEventListener('dragover',function(e){e.preventDefault();z.className='h';});
z.addEventListener('dragleave',function(){z.className='';});
z.addEventListener('drop',function(e){e.preventDefault();z.className='';all(Array.prototype.slice.call(e.dataTransfer.files));});
})();
</script>)";

} // namespace

void WriteFolderListing(const std::string& Folder, const std::string& Document, const TListingOptions& Options,
                        const std::function<void(std::string_view)>& Send) {
  std::string Base = Document;
  if (Base.empty() || Base.back() != '/') Base += '/';
  if (Base.front() != '/') Base.insert(Base.begin(), '/');

  int Fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) throw EFOpenError(Folder, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> Dir(::fdopendir(Fd), ::closedir);
  if (!Dir) {
    int Error = errno;
    ::close(Fd);
    throw EFOpenError(Folder, Error);
  }

  // The best MaxEntries in page order. Entries gather up to twice that many; then only the
  // best half is kept, so memory stays bounded and each entry is ordered about once.
  TBefore Before{Options.Order};
  std::vector<TEntry> Entries;
  uint64_t Dropped = 0;
  const size_t Cap = std::max<size_t>(Options.MaxEntries, 1);
  auto KeepBest = [&] {
    if (Entries.size() <= Cap) return;
    std::nth_element(Entries.begin(), Entries.begin() + std::ptrdiff_t(Cap), Entries.end(), Before);
    Dropped += Entries.size() - Cap;
    Entries.resize(Cap);
  };
  while (struct dirent* D = ::readdir(Dir.get())) {
    if (D->d_name[0] == '.') continue;   // hidden, and "." and ".."
    struct stat St {};
    if (::fstatat(Fd, D->d_name, &St, 0) != 0) continue;   // a broken link
    TEntry E{D->d_name, {}, S_ISDIR(St.st_mode), int64_t(St.st_size), int64_t(St.st_mtim.tv_sec)};
    // Sockets, pipes and devices are nothing a browser could fetch.
    if (!E.Folder && !S_ISREG(St.st_mode)) continue;
    if (!E.Folder && Options.Leave && Options.Leave(St)) continue;
    E.Key = SortKey(E.Name);
    Entries.push_back(std::move(E));
    if (Entries.size() >= 2 * Cap) KeepBest();
  }
  Dir.reset();
  KeepBest();
  std::sort(Entries.begin(), Entries.end(), Before);

  TPieceWriter Out(Send);
  std::string Title = HtmlEscape(Format(SListingTitle.Text().c_str(), Base.c_str()));
  Out << "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<meta name=\"color-scheme\" content=\"light dark\"><title>"
      << Title << "</title>" << PageStyle << "</head>\n<body>" << Icons << "<main>\n";

  // Breadcrumbs: each folder of the path links to its own listing.
  Out << "<h1><a href=\"/\">Inicio</a>";
  for (size_t From = 1, Slash; (Slash = Base.find('/', From)) != std::string::npos; From = Slash + 1) {
    std::string Name = Base.substr(From, Slash - From);
    Out << " / <a href=\"" << HtmlEscape(PercentEncodePath(Base.substr(0, Slash + 1))) << "\">" << HtmlEscape(Name)
        << "</a>";
  }
  Out << "</h1>\n<nav class=\"o\" aria-label=\"Ordenar\">";
  static const std::pair<TListingOrder, std::string_view> Orders[] = {
      {TListingOrder::Name, "<a href=\"?orden=nombre\"%s>Nombre</a>"},
      {TListingOrder::Size, "<a href=\"?orden=tamano\"%s>Tamaño</a>"},
      {TListingOrder::Date, "<a href=\"?orden=fecha\"%s>Fecha</a>"}};
  for (const auto& [Order, Link] : Orders)
    Out << Format(std::string(Link).c_str(), Order == Options.Order ? " aria-current=\"true\"" : "");
  Out << "</nav>\n<div class=\"acc\"><a href=\"?zip\" download>Descargar todo (.zip)</a>";
  if (Options.Uploads)
    Out << "<label for=\"f\">Subir archivos</label></div>\n<div id=\"z\"><input id=\"f\" type=\"file\" multiple>"
           "<span>Elija archivos o suéltelos aquí.</span><div id=\"q\"></div></div>\n";
  else
    Out << "</div>\n";

  Out << "<ul>\n";
  if (Base != "/") {
    std::string Parent = Base.substr(0, Base.rfind('/', Base.size() - 2) + 1);
    Out << "<li><a href=\"" << HtmlEscape(PercentEncodePath(Parent))
        << "\"><svg class=\"f\"><use href=\"#d\"/></svg><span class=\"n\">../</span></a></li>\n";
  }
  // Rows are written straight into the piece: no strings of their own. A percent-encoded
  // path holds nothing HTML would need escaped.
  const std::string EncodedBase = PercentEncodePath(Base);
  TDateCache Dates;
  for (const TEntry& E : Entries) {
    std::string& Row = Out.Room();
    Row += "<li><a href=\"";
    Row += EncodedBase;
    AppendPercentEncoded(Row, E.Name);
    if (E.Folder) Row += "/\"><svg class=\"f\"><use href=\"#d\"/></svg><span class=\"n\">";
    else Row += "\"><svg><use href=\"#a\"/></svg><span class=\"n\">";
    AppendHtmlEscaped(Row, E.Name);
    Row += E.Folder ? "/</span><span class=\"s\">" : "</span><span class=\"s\">";
    if (!E.Folder) Row += HumanSize(E.Size);
    Row += "</span><time>";
    Row += Dates.Text(E.Modified);
    Row += "</time></a></li>\n";
    Out.Flushed();
  }
  Out << "</ul>\n";
  if (Entries.empty()) Out << "<p class=\"m\">Carpeta vacía.</p>\n";
  if (Dropped > 0)
    Out << "<p class=\"m\">" << std::to_string(Dropped)
        << (Dropped == 1 ? " elemento más no se muestra" : " elementos más no se muestran")
        << "; descargue la carpeta como .zip para tenerlos todos.</p>\n";
  Out << "</main>";
  if (Options.Uploads) Out << UploadScript;
  Out << "</body></html>\n";
  Out.Flush();
}

std::string FolderListingPage(const std::string& Folder, const std::string& Document, const TListingOptions& Options) {
  std::string Page;
  WriteFolderListing(Folder, Document, Options, [&Page](std::string_view Piece) { Page += Piece; });
  return Page;
}
