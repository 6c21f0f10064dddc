/*
 * Stores share links in the settings file and answers lookups of their tokens. Making a link
 * validates the path, draws a random id and token, and writes one record plus the index of ids;
 * reading walks that index and parses each record. Connection threads go through a cache that
 * compares the file's identity, size and time before trusting its copy. Download counts take a
 * separate path through a locked file beside the settings, so counting never rewrites the
 * settings. A token lookup tells only whether a link exists: expiry and exhaustion are judged
 * separately from the link, its count and the time.
 */
#include "ShareLinks.h"

#include "IdAddressKey.h"
#include "SettingsKeys.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* IndexKey = settingskeys::Links;
constexpr std::string_view RecordPrefix = settingskeys::LinkPrefix;
/// The settings file keeps values up to 2047 characters.
constexpr size_t MaxRecordLength = 2000;

// The id is appended as given, so callers pass it in lower case: TSettingsSection holds its keys
// that way.
std::string RecordKey(std::string_view Id) { return std::string(RecordPrefix) + std::string(Id); }

// sodium_init gives 1 when the library is already set up, so only a negative result is a failure
// and repeated calls are harmless. It has to run before random bytes are drawn.
void EnsureSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
}

// The hash takes no key, so the same token always gives the same 64 hex digits and a stored hash
// can be matched later from the token alone.
std::string TokenHashOf(std::string_view Token) {
  unsigned char Hash[crypto_generichash_BYTES];
  crypto_generichash(Hash, sizeof Hash, reinterpret_cast<const unsigned char*>(Token.data()), Token.size(), nullptr, 0);
  char Hex[2 * sizeof Hash + 1];
  sodium_bin2hex(Hex, sizeof Hex, Hash, sizeof Hash);
  return Hex;
}

// The length test comes first, so a short or long text never reaches the decoder. With no end
// pointer passed, sodium_hex2bin fails on a character that is not hex instead of stopping there
// quietly.
bool HexToHash(std::string_view Hex, unsigned char (&Hash)[crypto_generichash_BYTES]) {
  size_t Length = 0;
  return Hex.size() == 2 * sizeof Hash &&
         sodium_hex2bin(Hash, sizeof Hash, Hex.data(), Hex.size(), nullptr, &Length, nullptr) == 0 &&
         Length == sizeof Hash;
}

bool IsTokenText(std::string_view Token) {
  return Token.size() == LinkTokenLength && std::all_of(Token.begin(), Token.end(), [](unsigned char C) {
           return std::isalnum(C) || C == '-' || C == '_';
         });
}

/// Bytes other than letters, digits and "/._-~" as %XX, so any path fits on one line.
std::string EncodePath(std::string_view Path) {
  // A semicolon becomes "%3B" and a line break "%0A", so a path can neither add a field to its
  // record nor break the settings line. The percent sign is encoded too, which keeps the decoding
  // unambiguous.
  static const char Digits[] = "0123456789ABCDEF";
  std::string Out;
  for (unsigned char C : Path) {
    if (std::isalnum(C) || C == '/' || C == '.' || C == '_' || C == '-' || C == '~') {
      Out += char(C);
    } else {
      Out += '%';
      Out += Digits[C >> 4];
      Out += Digits[C & 15];
    }
  }
  return Out;
}

// Gives nullopt for a cut or malformed escape: "%4" has too few characters and "%4G" stops the
// number parser one digit early.
std::optional<std::string> DecodePath(std::string_view Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] != '%') {
      Out += Text[I];
      continue;
    }
    unsigned Value = 0;
    if (I + 2 >= Text.size()) return std::nullopt;
    auto [End, Ec] = std::from_chars(Text.data() + I + 1, Text.data() + I + 3, Value, 16);
    if (Ec != std::errc() || End != Text.data() + I + 3) return std::nullopt;
    Out += char(Value);
    I += 2;
  }
  // A zero byte, which "%00" would yield, would cut the path short in system calls that take C
  // strings.
  if (Out.find('\0') != std::string::npos) return std::nullopt;
  return Out;
}

const char* KindWord(TLinkKind Kind) { return Kind == TLinkKind::UploadOnly ? "subida" : "lectura"; }

/// "HASH;KIND;CREATED;EXPIRES;MAX;PATH", the path last and encoded.
std::string RecordOf(const TShareLink& L) {
  return L.TokenHash + ";" + KindWord(L.Kind) + ";" + std::to_string(L.Created) + ";" + std::to_string(L.Expires) +
         ";" + std::to_string(L.MaxDownloads) + ";" + EncodePath(L.Path);
}

// The whole text must be the number: an empty text, a leading blank, "12x" or a value too large
// for T gives false.
template <typename T>
bool NumberOf(std::string_view Text, T& Value) {
  auto [End, Ec] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  return Ec == std::errc() && End == Text.data() + Text.size();
}

// Turns a record back into a link, or nullopt if one field is invalid. A missing record, read as
// an empty text, fails at the first semicolon search, so an id without a record is passed over.
std::optional<TShareLink> LinkOf(std::string_view Id, std::string_view Record) {
  std::vector<std::string_view> Parts;
  for (size_t From = 0; Parts.size() < 5;) {
    size_t Semi = Record.find(';', From);
    if (Semi == std::string_view::npos) return std::nullopt;
    Parts.push_back(Record.substr(From, Semi - From));
    From = Semi + 1;
    // After the fifth semicolon the remainder goes in whole as the sixth part, the path, and the
    // loop ends because the size is then 6.
    if (Parts.size() == 5) Parts.push_back(Record.substr(From));
  }
  TShareLink L;
  L.Id = std::string(Id);
  unsigned char Hash[crypto_generichash_BYTES];
  if (!HexToHash(Parts[0], Hash)) return std::nullopt;
  L.TokenHash = std::string(Parts[0]);
  if (Parts[1] == "lectura")
    L.Kind = TLinkKind::ReadOnly;
  else if (Parts[1] == "subida")
    L.Kind = TLinkKind::UploadOnly;
  else
    return std::nullopt;
  if (!NumberOf(Parts[2], L.Created) || !NumberOf(Parts[3], L.Expires) || !NumberOf(Parts[4], L.MaxDownloads) ||
      L.MaxDownloads < 0)
    return std::nullopt;
  auto Path = DecodePath(Parts[5]);
  if (!Path || !Path->starts_with('/')) return std::nullopt;
  L.Path = std::move(*Path);
  return L;
}

// Blanks around ids and empty items are dropped, so "a1, ,B2" gives "a1" and "b2". Lower case lets
// ids be compared directly with the wanted id in RevokeShareLink.
std::vector<std::string> SplitIds(const std::string& Text) {
  std::vector<std::string> Ids;
  for (size_t From = 0; From <= Text.size();) {
    // Without a further comma, find gives npos and the minimum turns it into the text's end; From
    // then passes the size and the loop stops.
    size_t Comma = std::min(Text.find(',', From), Text.size());
    std::string Id = Trim(std::string_view(Text).substr(From, Comma - From));
    if (!Id.empty()) Ids.push_back(LowerCase(Id));
    From = Comma + 1;
  }
  return Ids;
}

std::string JoinIds(const std::vector<std::string>& Ids) {
  std::string Text;
  for (const auto& Id : Ids) Text += (Text.empty() ? "" : ",") + Id;
  return Text;
}

std::string RandomId() {
  unsigned char Bytes[4];
  randombytes_buf(Bytes, sizeof Bytes);
  char Hex[2 * sizeof Bytes + 1];
  sodium_bin2hex(Hex, sizeof Hex, Bytes, sizeof Bytes);
  return Hex;
}

std::string RandomToken() {
  // 16 bytes are 128 bits, at 6 bits a character 22 characters without padding, which is the
  // length IsTokenText demands. The raw bytes are wiped once encoded.
  unsigned char Bytes[16];
  randombytes_buf(Bytes, sizeof Bytes);
  char Text[sodium_base64_ENCODED_LEN(sizeof Bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(Text, sizeof Text, Bytes, sizeof Bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(Bytes, sizeof Bytes);
  return Text;
}

/// The counts file's lines "ID COUNT", read and written with the file locked.
class TCounts {
public:
  // Create opens for writing under an exclusive lock, otherwise for reading under a shared one.
  // The lock is taken before the read and held until destruction, so a read, change and Save form
  // one step for other users of this class. When the file can't be opened, Entries stays empty and
  // Open() is false.
  explicit TCounts(const std::string& FileName, bool Create) {
    Fd = ::open(FileName.c_str(), (Create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0600);
    if (Fd < 0) return;
    while (::flock(Fd, Create ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
    std::string Text;
    char Block[4096];
    for (ssize_t Got; (Got = ::read(Fd, Block, sizeof Block)) > 0;) Text.append(Block, size_t(Got));
    for (size_t From = 0; From < Text.size();) {
      size_t End = std::min(Text.find('\n', From), Text.size());
      std::string_view Line = std::string_view(Text).substr(From, End - From);
      size_t Space = Line.find(' ');
      int Count = 0;
      // A line without a space or with an invalid number is not kept, so the next Save drops it
      // from the file.
      if (Space != std::string_view::npos && NumberOf(Line.substr(Space + 1), Count))
        Entries.emplace_back(std::string(Line.substr(0, Space)), Count);
      From = End + 1;
    }
  }
  ~TCounts() {
    if (Fd >= 0) ::close(Fd);   // the lock goes with it
  }
  TCounts(const TCounts&) = delete;
  TCounts& operator=(const TCounts&) = delete;

  bool Open() const { return Fd >= 0; }
  // Adds the id with count 0 when it is missing. The reference points into Entries, so a later Of
  // that adds an entry, or a Drop, can invalidate it.
  int& Of(std::string_view Id) {
    for (auto& [Name, Count] : Entries)
      if (Name == Id) return Count;
    return Entries.emplace_back(std::string(Id), 0).second;
  }
  int Find(std::string_view Id) const {
    for (const auto& [Name, Count] : Entries)
      if (Name == Id) return Count;
    return 0;
  }
  void Drop(std::string_view Id) {
    std::erase_if(Entries, [&](const auto& E) { return E.first == Id; });
  }
  // Rewrites the file in place, because the lock belongs to this open file: one renamed over it
  // would not carry the lock. Without an open file, ftruncate fails and the result is false.
  bool Save() {
    std::string Text;
    for (const auto& [Name, Count] : Entries) Text += Name + " " + std::to_string(Count) + "\n";
    if (::ftruncate(Fd, 0) != 0) return false;
    for (size_t Done = 0; Done < Text.size();) {
      // The constructor's reads left the file offset at the old end, so each write names its own
      // position, starting from 0. A partial write moves Done forward and the loop sends the rest.
      ssize_t Put = ::pwrite(Fd, Text.data() + Done, Text.size() - Done, off_t(Done));
      if (Put < 0 && errno == EINTR) continue;
      if (Put <= 0) return false;
      Done += size_t(Put);
    }
    return true;
  }

private:
  int Fd = -1;
  std::vector<std::pair<std::string, int>> Entries;
};

/// Whether a path below the root has a part that begins with a dot.
bool HasHiddenPart(std::string_view Below) {
  for (size_t From = 0; From < Below.size();) {
    size_t Slash = std::min(Below.find('/', From), Below.size());
    // Slash > From skips empty parts, such as the one before a leading slash, and keeps the index
    // in range. "/a/.b/c" is hidden by its second part; "/a.b/c" is not.
    if (Slash > From && Below[From] == '.') return true;
    From = Slash + 1;
  }
  return false;
}

} // namespace

std::optional<int64_t> ParseLinkExpiry(std::string_view Text, int64_t Now) {
  if (Text == "1h") return Now + 3600;
  if (Text == "1d") return Now + 86400;
  if (Text == "7d") return Now + 7 * 86400;
  if (Text == "30d") return Now + 30 * 86400;
  int Year = 0, Month = 0, Day = 0;
  if (Text.size() != 10 || Text[4] != '-' || Text[7] != '-' || !NumberOf(Text.substr(0, 4), Year) ||
      !NumberOf(Text.substr(5, 2), Month) || !NumberOf(Text.substr(8, 2), Day))
    return std::nullopt;
  if (Year < 1970 || Month < 1 || Month > 12 || Day < 1 || Day > 31) return std::nullopt;
  std::tm Tm{};
  Tm.tm_year = Year - 1900;
  Tm.tm_mon = Month - 1;
  Tm.tm_mday = Day;
  Tm.tm_isdst = -1;
  std::tm Check = Tm;
  // mktime normalises an impossible date instead of refusing it: 2027-04-31 becomes 1 May, so day
  // and month no longer match. The test works on a copy, leaving Tm as typed.
  if (std::mktime(&Check) == -1 || Check.tm_mday != Day || Check.tm_mon != Month - 1) return std::nullopt;  // 31 of April
  // The end is the next local midnight, exclusive. For 2027-12-31 the day becomes 32, which mktime
  // carries into 1 January 2028. Adding 86400 seconds instead would miss on days when the clocks
  // change.
  Tm.tm_mday = Day + 1;   // the whole day is included
  const std::time_t End = std::mktime(&Tm);
  if (End == -1 || int64_t(End) <= Now) return std::nullopt;
  return int64_t(End);
}

TNewLink MakeShareLink(TSettingsFile& Settings, const std::string& Root, const std::string& Path, TLinkKind Kind,
                       int64_t Expires, int MaxDownloads) {
  EnsureSodium();
  std::error_code Ec;
  // An empty root is swapped for a path expected not to exist, so canonical fails and the link is
  // refused.
  const fs::path RealRoot = fs::canonical(Root.empty() ? fs::path("/nonexistent-root") : fs::path(Root), Ec);
  if (Ec || !fs::is_directory(RealRoot)) throw ELinkError("La carpeta compartida no existe.");
  const fs::path RealPath = fs::canonical(Path, Ec);
  if (Ec) throw ELinkError("No existe «" + Path + "».");
  const std::string RootText = RealRoot.string(), PathText = RealPath.string();
  // Both paths are canonical here, so ".." and symbolic links can't disguise a place outside. The
  // slash after the root matters: with root "/srv/www", "/srv/www2/a" starts with the same text
  // but is refused.
  const bool Within = RootText == "/" || PathText == RootText ||
                      (PathText.starts_with(RootText) && PathText[RootText.size()] == '/');
  if (!Within) throw ELinkError("«" + Path + "» no está dentro de la carpeta compartida.");
  // Only the part below the root is examined, so a root that itself lies in a hidden folder can
  // still be shared from.
  if (HasHiddenPart(std::string_view(PathText).substr(RootText == "/" ? 0 : RootText.size())))
    throw ELinkError("«" + Path + "» es oculto o está en una carpeta oculta: no se comparte.");
  const fs::file_status Status = fs::status(RealPath, Ec);
  const bool Folder = fs::is_directory(Status);
  if (!Folder && !fs::is_regular_file(Status)) throw ELinkError("«" + Path + "» no es una carpeta ni un archivo.");
  if (Kind == TLinkKind::UploadOnly && !Folder)
    throw ELinkError("Un enlace solo para subir archivos tiene que ser de una carpeta.");
  if (MaxDownloads < 0) throw ELinkError("El número de descargas no puede ser negativo.");
  const int64_t Now = int64_t(std::time(nullptr));
  if (Expires <= Now) throw ELinkError("La fecha de caducidad ya pasó.");

  const TSettingsSection Section = Settings.ReadSection(settingskeys::OwnSection);
  std::vector<std::string> Ids = SplitIds(Section.ReadString(IndexKey, ""));
  if (Ids.size() >= MaxShareLinks) throw ELinkError("Ya hay demasiados enlaces; retire alguno antes.");
  TNewLink New;
  // The id is also checked against stored records, so a record absent from the index is not
  // overwritten by a new link.
  do New.Link.Id = RandomId();
  while (std::find(Ids.begin(), Ids.end(), New.Link.Id) != Ids.end() || Section.Has(RecordKey(New.Link.Id)));
  New.Token = RandomToken();
  New.Link.TokenHash = TokenHashOf(New.Token);
  New.Link.Kind = Kind;
  New.Link.Path = PathText;
  New.Link.Created = Now;
  New.Link.Expires = Expires;
  New.Link.MaxDownloads = MaxDownloads;
  const std::string Record = RecordOf(New.Link);
  // Checked on the encoded record, where an escaped byte takes three characters, so a path with
  // many accents reaches the limit sooner. A record cut on reading would lose the end of its path.
  if (Record.size() > MaxRecordLength) throw ELinkError("La ruta es demasiado larga para un enlace.");
  Ids.push_back(New.Link.Id);
  // Record and index go in one replacement of the file, so a refused write leaves neither an id
  // without its record nor a record without its id.
  Settings.WriteStrings(settingskeys::OwnSection, {{RecordKey(New.Link.Id), Record}, {IndexKey, JoinIds(Ids)}});
  return New;
}

std::vector<TShareLink> ReadShareLinks(const TSettingsFile& Settings) {
  const TSettingsSection Section = Settings.ReadSection(settingskeys::OwnSection);
  std::vector<TShareLink> Links;
  for (const std::string& Id : SplitIds(Section.ReadString(IndexKey, ""))) {
    // The cap counts links that parsed, so damaged records don't use up places.
    if (Links.size() >= MaxShareLinks) break;
    if (auto Link = LinkOf(Id, Section.ReadString(RecordKey(Id), ""))) Links.push_back(std::move(*Link));
  }
  return Links;
}

bool RevokeShareLink(TSettingsFile& Settings, std::string_view Id) {
  const std::string Wanted = LowerCase(Trim(Id));
  const TSettingsSection Section = Settings.ReadSection(settingskeys::OwnSection);
  std::vector<std::string> Ids = SplitIds(Section.ReadString(IndexKey, ""));
  const auto It = std::find(Ids.begin(), Ids.end(), Wanted);
  if (Wanted.empty() || It == Ids.end()) return false;
  Ids.erase(It);
  const std::string Key = RecordKey(Wanted);
  // Removes the record line and rewrites the index in the same replacement. The settings go first:
  // if that write throws, the link and its count both remain.
  Settings.WriteStrings(settingskeys::OwnSection, {{IndexKey, JoinIds(Ids)}},
                        [&Key](std::string_view Ident) { return SameText(Ident, Key); });
  // The count is only kept for links that exist; a failure here leaves a stray line.
  const std::string CountsFile = LinkCountsFile(Settings.FileName());
  // DownloadsOf opens without creating, so revoking a link never downloaded doesn't make a counts
  // file. Its shared lock is released on return; held any longer, it would block the exclusive
  // lock taken next.
  if (DownloadsOf(CountsFile, Wanted) != 0) {
    TCounts Counts(CountsFile, /*Create=*/true);
    Counts.Drop(Wanted);
    Counts.Save();
  }
  return true;
}

std::string LinkCountsFile(const std::string& SettingsFile) {
  // "Tarvelo.ini" gives "Tarvelo.enlaces" in the same folder.
  return fs::path(SettingsFile).replace_extension(".enlaces").string();
}

int DownloadsOf(const std::string& CountsFile, std::string_view Id) {
  TCounts Counts(CountsFile, /*Create=*/false);
  return Counts.Open() ? Counts.Find(Id) : 0;
}

// The limit is tested and the count raised under one exclusive lock, so two simultaneous requests
// can't both take the last download. With Max 3 and a count of 2 the call saves 3 and gives true;
// the next one gives false without saving.
bool CountDownload(const std::string& CountsFile, std::string_view Id, int Max) {
  TCounts Counts(CountsFile, /*Create=*/true);
  // A count that cannot be kept cannot limit: refused rather than given without limit.
  if (!Counts.Open()) return Max <= 0;
  int& Count = Counts.Of(Id);
  if (Max > 0 && Count >= Max) return false;
  ++Count;
  // When saving fails, a limited link is refused while one without a limit still serves.
  return Counts.Save() || Max <= 0;
}

std::string LinkAddress(const std::string& Token, const TShareLink& Link) {
  std::string Address = std::string(LinkPrefix) + Token + "/";
  std::error_code Ec;
  // A folder's address ends at the slash after the token; for a file its name follows.
  if (!fs::is_directory(Link.Path, Ec)) Address += fs::path(Link.Path).filename().string();
  return Address;
}

// "/enlace/abc/d/e" gives Token "abc" and Rest "/d/e". Both are views into Document, which must
// outlive them; when the prefix is missing they are left untouched.
bool SplitLinkDocument(std::string_view Document, std::string_view& Token, std::string_view& Rest) {
  if (!Document.starts_with(LinkPrefix)) return false;
  std::string_view After = Document.substr(LinkPrefix.size());
  const size_t Slash = After.find('/');
  Token = After.substr(0, Slash);
  Rest = Slash == std::string_view::npos ? std::string_view() : After.substr(Slash);
  return true;
}

std::string MaskLinkDocument(std::string_view Document, std::string_view Id) {
  std::string_view Token, Rest;
  if (!SplitLinkDocument(Document, Token, Rest)) return std::string(Document);
  return std::string(LinkPrefix) + "[" + (Id.empty() ? std::string("?") : std::string(Id)) + "]" + std::string(Rest);
}

// Expiry is tested first, so a link both over its time and used up reports Expired. At exactly
// Expires the link no longer serves.
TLinkState LinkStateOf(const TShareLink& Link, int Downloads, int64_t Now) {
  if (Now >= Link.Expires) return TLinkState::Expired;
  if (Link.MaxDownloads > 0 && Downloads >= Link.MaxDownloads) return TLinkState::Exhausted;
  return TLinkState::Serving;
}

const std::vector<TShareLink>& TShareLinks::LinksOf(const std::string& SettingsFile) {
  struct stat St {};
  const bool Present = !SettingsFile.empty() && ::stat(SettingsFile.c_str(), &St) == 0;
  // Nanoseconds tell apart two writes within one second. The inode in the comparison below catches
  // a file renamed over the old one even when size and time agree.
  const int64_t Ns = Present ? int64_t(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec : -2;
  if (SettingsFile != File || !Present || St.st_dev != Device || St.st_ino != Inode || St.st_size != Size ||
      Ns != ModifiedNs) {
    // The identity kept is the one from before the read. If the file is replaced in between, the
    // newer content is stored under the older identity, and the next lookup sees a difference and
    // reads again.
    File = SettingsFile;
    Device = Present ? St.st_dev : 0;
    Inode = Present ? St.st_ino : 0;
    Size = Present ? St.st_size : -1;
    ModifiedNs = Ns;
    if (Present) {
      TSettingsFile Settings(SettingsFile);
      Links = ReadShareLinks(Settings);
    } else {
      // A settings file that is gone leaves no links, so tokens stop opening anything.
      Links.clear();
    }
  }
  return Links;
}

TShareLinks::TCheck TShareLinks::Check(const std::string& SettingsFile, std::string_view Token,
                                       std::string_view ClientAddress, TLoginQueue& Throttle) {
  EnsureSodium();
  TCheck Result;
  const std::string Key = ClientAddress.empty() ? std::string() : AddressKey(ClientAddress);
  // Each StartCounted that lets the try through is paired with the EndCounted at the end, under
  // the same key; a throttled try returns before the settings are looked at. With an empty
  // ClientAddress neither call is made.
  if (!Key.empty() && !Throttle.StartCounted(Key, Result.RetryAfter)) {
    Result.Result = TCheck::Throttled;
    return Result;
  }
  unsigned char Given[crypto_generichash_BYTES];
  // A malformed token is still hashed and compared like a good one, then can't match, so it ends
  // as Unknown and counts as a failure.
  const bool Wellformed = IsTokenText(Token);
  crypto_generichash(Given, sizeof Given, reinterpret_cast<const unsigned char*>(Token.data()), Token.size(), nullptr,
                     0);
  {
    // Held across the whole loop because LinksOf returns a reference to the shared list, which
    // another thread's lookup could refill. The link found is copied out before the lock is
    // released.
    std::lock_guard Guard(Lock);
    for (const TShareLink& Link : LinksOf(SettingsFile)) {
      unsigned char Stored[crypto_generichash_BYTES];
      // The loop doesn't stop at a match, so the time taken doesn't show where in the list the
      // link stands. The last condition keeps the first match.
      if (HexToHash(Link.TokenHash, Stored) && sodium_memcmp(Given, Stored, sizeof Given) == 0 && Wellformed &&
          Result.Result != TCheck::Found) {
        Result.Result = TCheck::Found;
        Result.Link = Link;
      }
    }
  }
  if (!Key.empty()) Throttle.EndCounted(Key, Result.Result != TCheck::Found);
  return Result;
}

std::string LinkKindText(TLinkKind Kind) { return Kind == TLinkKind::UploadOnly ? "solo para subir" : "solo lectura"; }

std::string LinkTimeText(int64_t When) {
  const std::time_t T = std::time_t(When);
  std::tm Local{};
  localtime_r(&T, &Local);
  char Text[32];
  std::strftime(Text, sizeof Text, "%Y-%m-%d %H:%M", &Local);
  return Text;
}

std::string LinkStateText(TLinkState State) {
  switch (State) {
    case TLinkState::Expired: return "caducado";
    case TLinkState::Exhausted: return "agotado";
    case TLinkState::Serving: break;
  }
  return "vigente";
}
