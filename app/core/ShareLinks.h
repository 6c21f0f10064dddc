// Share links: addresses "/enlace/TOKEN/..." that give one folder or file below the root to
// whoever holds them, without credentials. Each link lives in our own section of the settings
// file under a short public id, its token only as a hash; its download count lives in a small
// file beside the settings file, so connection threads never write the settings file itself.
// The front ends make, list and revoke links on their own thread (free functions); connection
// threads find them through TShareLinks, which reads the file again whenever it changed.
#pragma once

#include "LoginQueue.h"
#include "SettingsFile.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

enum class TLinkKind {
  /// Files and, with the share's listing on, folders are read; nothing is written.
  ReadOnly,
  /// Files are sent into the folder (with the share's uploads on); nothing is read.
  UploadOnly,
};

struct TShareLink {
  /// Eight hex digits drawn at random, unrelated to the token: safe to show and to type.
  std::string Id;
  /// BLAKE2b-256 of the token's text, hex.
  std::string TokenHash;
  TLinkKind Kind = TLinkKind::ReadOnly;
  /// The folder or file, absolute and without symbolic links, as found when it was made.
  std::string Path;
  /// Seconds since 1970.
  int64_t Created = 0;
  /// The link serves while the time is before this.
  int64_t Expires = 0;
  /// Downloads allowed at most; 0 for no limit.
  int MaxDownloads = 0;
};

/// The address of every link begins so.
inline constexpr std::string_view LinkPrefix = "/enlace/";
/// A token: 128 random bits in base64url without padding.
inline constexpr size_t LinkTokenLength = 22;
/// Links a settings file holds at most; more are not made, and past it none are read.
inline constexpr size_t MaxShareLinks = 1000;

/// Refused input of a link command; what() is a Spanish sentence for the user.
class ELinkError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// When a link given `Text` ends: "1h", "1d", "7d", "30d" from `Now`, or "YYYY-MM-DD" at the
/// end of that day in local time. nullopt for anything else and for a day already over.
std::optional<int64_t> ParseLinkExpiry(std::string_view Text, int64_t Now);

/// A link just made, with the only copy of its token.
struct TNewLink {
  TShareLink Link;
  std::string Token;
};

/// Makes a link to `Path` (a folder or a regular file that lies, links resolved, below the
/// root folder `Root` and has no part that begins with a dot) and stores it. An upload-only
/// link needs a folder; `MaxDownloads` is 0 or more. Throws ELinkError naming what is wrong,
/// and ESettingsWriteError with the file left as it was.
TNewLink MakeShareLink(TSettingsFile& Settings, const std::string& Root, const std::string& Path, TLinkKind Kind,
                       int64_t Expires, int MaxDownloads);

/// The links stored, in the order they were made; damaged records are passed over.
std::vector<TShareLink> ReadShareLinks(const TSettingsFile& Settings);

/// Removes the link `Id` (and its count): false when there is none. Throws ESettingsWriteError.
bool RevokeShareLink(TSettingsFile& Settings, std::string_view Id);

/// The file that holds the download counts of the links of `SettingsFile`: its name with
/// ".enlaces" in place of its extension.
std::string LinkCountsFile(const std::string& SettingsFile);
/// Downloads counted so far for `Id`.
int DownloadsOf(const std::string& CountsFile, std::string_view Id);
/// Counts one download for `Id` unless `Max` (above 0) were passed by it: false then, and
/// nothing counted. Processes and threads count one at a time (a lock on the file).
bool CountDownload(const std::string& CountsFile, std::string_view Id, int Max);

/// The address path of a link: the prefix and the token, then for a file link its name.
std::string LinkAddress(const std::string& Token, const TShareLink& Link);

/// `Document` as a history line or log may show it: the token replaced by the link's id in
/// brackets, or by "[?]" when no link has it. Documents that are no link address stay as
/// they are.
std::string MaskLinkDocument(std::string_view Document, std::string_view Id = {});

/// Splits a link address into its token and the rest ("" or beginning with "/"); false
/// when `Document` does not begin with the prefix.
bool SplitLinkDocument(std::string_view Document, std::string_view& Token, std::string_view& Rest);

/// Where a link stands now.
enum class TLinkState { Serving, Expired, Exhausted };
TLinkState LinkStateOf(const TShareLink& Link, int Downloads, int64_t Now);

/// The links of a settings file as connection threads see them: the file is read again at
/// the first lookup after it changed (another size, date or file), so a revoke, even from
/// another process, holds from the next request on. Any thread.
class TShareLinks {
public:
  /// How a token was checked.
  struct TCheck {
    enum TResult { Found, Unknown, Throttled } Result = Unknown;
    TShareLink Link;
    /// Throttled: seconds after which a new try may be let through.
    int RetryAfter = 0;
  };

  /// The one check of a link token: a token that opens no link of `SettingsFile` counts as a
  /// failure of `ClientAddress` in `Throttle`, the password throttle, so guesses spread over
  /// links and passwords share one budget; an address over it is refused before any lookup.
  /// Tokens are compared by their hashes in constant time, against every link.
  TCheck Check(const std::string& SettingsFile, std::string_view Token, std::string_view ClientAddress,
               TLoginQueue& Throttle);

private:
  /// With Lock held: the links of `SettingsFile`, read again when it changed.
  const std::vector<TShareLink>& LinksOf(const std::string& SettingsFile);

  std::mutex Lock;  // guards everything below
  std::string File;
  dev_t Device = 0;
  ino_t Inode = 0;
  int64_t Size = -1;
  int64_t ModifiedNs = -1;
  std::vector<TShareLink> Links;
};

/// "solo lectura" or "solo para subir".
std::string LinkKindText(TLinkKind Kind);
/// A moment as the front ends show it, in local time: "2027-01-11 13:05".
std::string LinkTimeText(int64_t When);
/// Where a link stands, in words: "vigente", "caducado" or "agotado".
std::string LinkStateText(TLinkState State);
