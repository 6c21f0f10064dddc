#include "FolderAnswer.h"

#include "AddressSlots.h"
#include "FolderArchive.h"
#include "FolderChoice.h"
#include "FolderListing.h"
#include "FolderSearch.h"
#include "IdHTTPHeaderInfo.h"
#include "OwnedFd.h"
#include "RequestRights.h"
#include "ServerState.h"

#include <filesystem>

namespace {

// Nothing but the page itself: styles and the upload script inline, requests only to here;
// the page's base names its own folder, the links being relative to it.
constexpr const char* ListingPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src 'self' data:; media-src 'self'; "
    "connect-src 'self'; form-action 'self'; base-uri 'self'; frame-ancestors 'self'";

// A slow reader holds its listing or its archive's buffers for as long as it reads; a few
// at once from one address are plenty for one household behind it, and the rest wait a
// moment for a slot, then are told to come back. Listings and archives count apart, so a
// long download never stops the browsing.
constexpr int FolderAnswersPerAddress = 4;
constexpr auto SlotWait = std::chrono::seconds(1);

TAddressSlots& ArchiveSlots() {
  static TAddressSlots Slots(FolderAnswersPerAddress, SlotWait);
  return Slots;
}

void AnswerBusy(TIdHTTPResponseInfo& AResponseInfo, bool AArchive) {
  AResponseInfo.AssignStatus(503);
  AResponseInfo.CustomHeaders.SetHeaderValue("Retry-After", std::to_string(FolderBusyRetryAfter));
  AResponseInfo.ContentType = "text/html; charset=utf-8";
  AResponseInfo.ContentText = std::string("<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\">"
                                          "<title>Servidor ocupado</title></head><body><p>") +
                              (AArchive ? "Ya se están descargando varias carpetas desde su dirección."
                                        : "Ya se están enviando varios listados de carpetas a su dirección.") +
                              " Vuelva a intentarlo dentro de unos segundos.</p></body></html>\n";
  // No second request on this connection until the wait is over.
  AResponseInfo.AssignCloseConnection(true);
}

/// The name the archive gets: the folder's own, or "carpeta" for a root without one.
std::string ArchiveName(const std::string& Folder) {
  std::string Name = std::filesystem::path(Folder).lexically_normal().parent_path().filename().string();
  if (!Folder.ends_with('/')) Name = std::filesystem::path(Folder).filename().string();
  return Name.empty() ? "carpeta" : Name;
}

} // namespace

bool WantsArchive(const TIdHTTPRequestInfo& ARequestInfo) {
  return ARequestInfo.QueryParams == "zip" || ChosenMembersFrom(ARequestInfo.QueryParams).Asked;
}

bool WantsSearch(const TIdHTTPRequestInfo& ARequestInfo) {
  return SearchTextFrom(ARequestInfo.QueryParams).has_value();
}

TAddressSlots& ListingSlots() {
  static TAddressSlots Slots(FolderAnswersPerAddress, SlotWait);
  return Slots;
}

void AnswerFolder(TServerState& State, const TServingOptions& Serving, const TIdHTTPRequestInfo& ARequestInfo,
                  TIdHTTPResponseInfo& AResponseInfo, const std::string& Root, const std::string& Folder,
                  const std::string& Document, const std::function<void(TListingOptions&)>& Shape) {
  // Long values on one line: a folded line is obsolete and some clients refuse it.
  AResponseInfo.CustomHeaders.FoldOnWrite = false;
  AResponseInfo.CustomHeaders.SetHeaderValue("X-Content-Type-Options", "nosniff");

  const bool Archive = WantsArchive(ARequestInfo);
  // Held until the whole body is out: for a slow reader that is the longest part. The
  // producer holds it, and the record holds the producer.
  TAddressSlots::TSlot Slot = (Archive ? ArchiveSlots() : ListingSlots()).Take(ARequestInfo.RemoteIP);
  if (!Slot) {
    AnswerBusy(AResponseInfo, Archive);
    return;
  }
  const bool ShowHidden = Serving.ServeHidden;

  if (Archive && AnswerChosenArchive(State, Serving, ARequestInfo, AResponseInfo, Root, Folder, Document,
                                     ArchiveName(Folder), Slot))
    return;
  if (Archive) {
    AResponseInfo.ContentType = "application/zip";
    AResponseInfo.CustomHeaders.SetHeaderValue("Content-Disposition", ArchiveDisposition(ArchiveName(Folder)));
    // An archive takes long: each file is checked against the program's files of the
    // moment it is reached.
    auto Leave = [&State](const struct stat& St) { return State.IsProtected(St); };
    // Stored entries: the length follows from the names and sizes, so a client can show
    // how far it is. Should the folder change between this walk and the send, the engine
    // cuts an archive that comes out of another length.
    AResponseInfo.ContentLength = int64_t(FolderArchiveSize(Root, Folder, Leave, ShowHidden));
    AResponseInfo.ContentProducer = MakeBodyProducer(
        [Leave, Root, Folder, ShowHidden, Slot = std::move(Slot)](const TIdBodyWriter& Write) {
          WriteFolderArchive(Root, Folder, Leave, Write, ShowHidden);
        });
    return;
  }

  if (AnswerFolderSearch(State, Serving, ARequestInfo, AResponseInfo, Root, Folder, Document, Slot)) {
    AResponseInfo.CustomHeaders.SetHeaderValue("Content-Security-Policy", ListingPolicy);
    return;
  }
  TListingOptions Options;
  const TListingSort Sort = ListingSortFrom(ARequestInfo.QueryParams);
  Options.Order = Sort.Order;
  Options.Reversed = Sort.Reversed;
  const TPageRights Offered = PageRights(State, ARequestInfo, Document);
  Options.Uploads = Offered.Uploads;
  Options.Writes = Offered.Writes;
  Options.ShowHidden = ShowHidden;
  Options.Leave = State.ProtectedNow();   // a listing is quick: the files are looked up once
  if (Shape) Shape(Options);
  // Before anything of the answer is chosen, so a folder that cannot be read is a proper
  // error answer, for HEAD as for GET; named as asked for, like a file.
  TFd Opened = OpenListedFolder(Folder, ARequestInfo.Document);
  AResponseInfo.ContentType = "text/html; charset=utf-8";
  AResponseInfo.CustomHeaders.SetHeaderValue("Content-Security-Policy", ListingPolicy);
  AResponseInfo.ContentProducer = MakeBodyProducer(
      [Opened = std::move(Opened), Document, Options = std::move(Options),
       Slot = std::move(Slot)](const TIdBodyWriter& Write) mutable {
        WriteFolderListing(std::move(Opened), Document, Options,
                           [&Write](std::string_view Piece) { Write(Piece.data(), Piece.size()); });
      });
}
