// Finding files by name below a listed folder (the listing's "?buscar=TEXT"): a bounded walk
// by the listing's own rules, and the page of what it found. Plain functions; any thread
// (the walk runs on the connection thread that sends the page).
#pragma once

#include "AddressSlots.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

class TServerState;
struct TServingOptions;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

/// `Text` as searches compare it: lower case, Latin letters without their accents ("Ñ" is
/// "n", "ß" is "ss", "Æ" is "ae"), combining accents (names written on a Mac) dropped, Greek
/// and Cyrillic capitals lowered; bytes that are not UTF-8 and other characters as they are.
std::string FoldForSearch(std::string_view Text);

/// The folded words of a query, split at spaces; at most MaxSearchWords of them, from at
/// most MaxSearchText bytes of text.
std::vector<std::string> SearchWords(std::string_view Text);
inline constexpr size_t MaxSearchWords = 16;
inline constexpr size_t MaxSearchText = 256;

/// Whether every word appears in `FoldedName` (a name folded by FoldForSearch); none is no
/// match.
bool NameMatches(std::string_view FoldedName, const std::vector<std::string>& Words);

/// The text a listing query searches for: its "buscar=" value, "+" as a space and then
/// percent-decoded; nothing when the query has no such piece or only spaces in it.
std::optional<std::string> SearchTextFrom(std::string_view Query);

/// How far one search goes. A phone waits for the page, and the walk holds one of the
/// address's listing places meanwhile: a few times the largest shares we expect (100,000
/// entries take a fraction of a second from the cache), then the page says where it stopped.
struct TSearchLimits {
  /// Entries looked at, in every folder together.
  size_t MaxVisited = 300000;
  /// Folders below the searched one that are entered; deeper ones are not.
  size_t MaxDepth = 32;
  /// Time spent walking, checked every few hundred entries.
  std::chrono::milliseconds MaxTime{4000};
  /// Matches kept for the page (the first found); the rest are counted.
  size_t MaxResults = 1000;
};

struct TSearchOptions {
  TSearchLimits Limits;
  /// Names that begin with a dot are looked at and entered too (the serving option).
  bool ShowHidden = false;
  /// Files left out besides hidden ones (given the entry's status, links followed).
  std::function<bool(const struct stat&)> Leave;
};

struct TSearchHit {
  /// The folder it lies in, below the searched one, "/"-separated with a trailing "/"
  /// (empty for the searched folder itself); the path that led there, links included.
  std::string Folder;
  std::string Name;
  bool IsFolder = false;
  int64_t Size = 0;
  int64_t Modified = 0;
};

struct TSearchResult {
  /// Folder by folder in natural order, sub-folders before files within each.
  std::vector<TSearchHit> Hits;
  /// Matches found, kept or not.
  uint64_t Found = 0;
  uint64_t Visited = 0;
  /// Which bounds stopped or shortened the walk.
  bool StoppedAtVisited = false;
  bool StoppedAtTime = false;
  bool DepthReached = false;
};

/// Looks for `Text`'s words in the names of everything below `Folder` (on disk, within
/// `Root`): names starting with "." are neither shown nor entered unless ShowHidden, files
/// Leave names are not shown, sockets and devices neither; a link is followed only when its
/// real target lies within the real `Root`, and no folder is entered twice. Raises
/// EFOpenError naming `Shown` when `Folder` cannot be opened.
TSearchResult SearchFolder(const std::string& Root, const std::string& Folder, std::string_view Text,
                           const TSearchOptions& Options, const std::string& Shown);

/// The page of a search in the folder of request path `Document` (its base, links relative
/// to it): the search box holding `Text`, the matches with each one's folder linked, and what
/// the limits cut, written through `Send` in pieces.
void WriteSearchPage(const std::string& Document, std::string_view Text, const TSearchResult& Result,
                     const TSearchLimits& Limits, const std::function<void(std::string_view)>& Send);

/// The search box a listing carries: it asks the folder it is on for "?buscar=".
std::string_view SearchBox();

/// When the listing query searches (SearchTextFrom), answers with the search's page for the
/// folder `Folder` on disk (below `Root`), request path `Document`, as AnswerFolder answers a
/// listing: the folder opened first (EFOpenError when it cannot be), the walk made while the
/// body is sent (never for HEAD), the producer holding `Slot`. False otherwise.
bool AnswerFolderSearch(TServerState& State, const TServingOptions& Serving, const TIdHTTPRequestInfo& ARequestInfo,
                        TIdHTTPResponseInfo& AResponseInfo, const std::string& Root, const std::string& Folder,
                        const std::string& Document, TAddressSlots::TSlot& Slot);
