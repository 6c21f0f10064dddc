#include "FolderAnswer.h"

#include "AddressSlots.h"
#include "FolderArchive.h"
#include "FolderListing.h"
#include "IdContext.h"
#include "IdHTTPHeaderInfo.h"
#include "IdIOHandler.h"
#include "IdStack.h"
#include "IdTCPConnection.h"
#include "ServerState.h"

#include <filesystem>

namespace {

// Nothing but the page itself: styles and the upload script inline, requests only to here;
// the page's base names its own folder, the links being relative to it.
constexpr const char* ListingPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; form-action 'none'; base-uri 'self'; frame-ancestors 'self'";

// A slow reader holds its listing or its archive's buffers for as long as it reads; a few
// at once from one address are plenty for one household behind it, and the rest wait a
// moment for a slot, then are told to come back. Listings and archives count apart, so a
// long download never stops the browsing.
constexpr int FolderAnswersPerAddress = 4;
constexpr auto SlotWait = std::chrono::seconds(1);
constexpr int RetryAfterSeconds = 5;

TAddressSlots& ListingSlots() {
  static TAddressSlots Slots(FolderAnswersPerAddress, SlotWait);
  return Slots;
}

TAddressSlots& ArchiveSlots() {
  static TAddressSlots Slots(FolderAnswersPerAddress, SlotWait);
  return Slots;
}

void AnswerBusy(TIdHTTPResponseInfo& AResponseInfo, bool AArchive) {
  AResponseInfo.AssignStatus(503);
  AResponseInfo.CustomHeaders.SetHeaderValue("Retry-After", std::to_string(RetryAfterSeconds));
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

/// Sends the header block now, so the body can follow in pieces; the length is not known,
/// so the close of the connection ends the body.
TIdIOHandler* StartStreamedAnswer(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                                  TIdHTTPResponseInfo& AResponseInfo) {
  AResponseInfo.AssignCloseConnection(true);
  AResponseInfo.ContentLength = -1;
  AResponseInfo.SendHeaderBlock();
  if (ARequestInfo.CommandType == CommandHead) return nullptr;
  return AContext.Connection().IOHandler();
}

/// Runs `Body` once the header block is out. Anything but the connection's own failure
/// would otherwise become a 500 page written into the middle of the body: the connection
/// is cut instead, so the client sees a truncated answer and not a wrong one.
template <typename F>
void StreamBody(TIdContext& AContext, F&& Body) {
  try {
    Body();
  } catch (const EIdSocketError&) {
    throw;
  } catch (...) {
    AContext.Connection().Hangup(false);
    throw EIdSocketError(Id_WSAECONNRESET, "");
  }
}

} // namespace

bool WantsArchive(const TIdHTTPRequestInfo& ARequestInfo) { return ARequestInfo.QueryParams == "zip"; }

void AnswerFolder(TServerState& State, TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                  TIdHTTPResponseInfo& AResponseInfo, const std::string& Root, const std::string& Folder,
                  const std::string& Document) {
  auto Leave = [&State](const struct stat& St) { return State.IsProtected(St); };
  const bool ShowHidden = State.Serving()->ServeHidden;
  // Long values on one line: a folded line is obsolete and some clients refuse it.
  AResponseInfo.CustomHeaders.FoldOnWrite = false;
  AResponseInfo.CustomHeaders.SetHeaderValue("X-Content-Type-Options", "nosniff");

  const bool Archive = WantsArchive(ARequestInfo);
  // Held until the whole body is out: for a slow reader that is the longest part.
  TAddressSlots::TSlot Slot = (Archive ? ArchiveSlots() : ListingSlots()).Take(ARequestInfo.RemoteIP);
  if (!Slot) {
    AnswerBusy(AResponseInfo, Archive);
    return;
  }

  if (Archive) {
    AResponseInfo.ContentType = "application/zip";
    AResponseInfo.CustomHeaders.SetHeaderValue("Content-Disposition", ArchiveDisposition(ArchiveName(Folder)));
    if (!AContext) {
      auto Bytes = std::make_unique<TMemoryStream>();
      WriteFolderArchive(
          Root, Folder, Leave, [&](const void* B, size_t N) { Bytes->WriteBuffer(B, int64_t(N)); }, ShowHidden);
      AResponseInfo.ContentStream = std::move(Bytes);
      return;
    }
    TIdIOHandler* IO = StartStreamedAnswer(*AContext, ARequestInfo, AResponseInfo);
    if (!IO) return;
    StreamBody(*AContext, [&] {
      WriteFolderArchive(
          Root, Folder, Leave, [IO](const void* B, size_t N) { IO->WriteBytes(B, int64_t(N)); }, ShowHidden);
    });
    return;
  }

  TListingOptions Options;
  Options.Order = ListingOrderFrom(ARequestInfo.QueryParams);
  Options.Uploads = State.Serving()->AllowUploads;
  Options.Writes = State.Serving()->AllowWrites;
  Options.ShowHidden = ShowHidden;
  Options.Leave = State.ProtectedNow();   // a listing is quick: the files are looked up once
  AResponseInfo.ContentType = "text/html; charset=utf-8";
  AResponseInfo.CustomHeaders.SetHeaderValue("Content-Security-Policy", ListingPolicy);
  if (!AContext) {
    AResponseInfo.ContentText = FolderListingPage(Folder, Document, Options);
    return;
  }
  // Read the folder before anything is sent, so a folder that cannot be read is still a
  // proper error answer; the page then goes out piece by piece.
  bool Started = false;
  TIdIOHandler* IO = nullptr;
  WriteFolderListing(Folder, Document, Options, [&](std::string_view Piece) {
    if (!Started) {
      Started = true;
      IO = StartStreamedAnswer(*AContext, ARequestInfo, AResponseInfo);
    }
    if (IO) IO->WriteText(Piece);
  });
}
