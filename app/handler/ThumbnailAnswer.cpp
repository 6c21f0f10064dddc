/*
 * Answers a request for the thumbnail of one file, from the client's own copy, from the cache on
 * disk or by having a worker decode the picture. The setup, its cache and its worker pool travel
 * together in one shared object: a request takes hold of it once at its start, so a new setup can
 * replace it while older requests go on with theirs. One key, made from the open file's status and
 * the wanted size, names the thumbnail in the cache, in the ETag and in the pool. The cheap
 * answers come first, and the decoder runs only when none of them fits.
 */
#include "ThumbnailAnswer.h"

#include "AppFolder.h"
#include "EntityTag.h"
#include "FileRequestHandler.h"
#include "IdGlobal.h"
#include "IdGlobalProtocols.h"
#include "IdHTTPHeaderInfo.h"
#include "OwnedFd.h"
#include "ThumbnailCache.h"

#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <unistd.h>

inline const TResourceString SThumbnailNotImage{"SThumbnailNotImage",
                                                "Este archivo no es una imagen de la que se pueda hacer una miniatura."};
inline const TResourceString SThumbnailTooLarge{"SThumbnailTooLarge",
                                                "La imagen es demasiado grande para hacer una miniatura."};
inline const TResourceString SThumbnailDamaged{"SThumbnailDamaged",
                                               "La imagen está dañada o incompleta: no se puede hacer una miniatura."};
inline const TResourceString SThumbnailSlow{"SThumbnailSlow", "La miniatura tarda demasiado; inténtelo más tarde."};
inline const TResourceString SThumbnailBusy{"SThumbnailBusy",
                                            "El servidor está ocupado haciendo miniaturas; inténtelo más tarde."};

namespace {

// One setup with what was built from it. Setup, Cache and CacheCanonical are filled before the
// object is published in Current and only read afterwards, so requests use them without a lock;
// the pool, made later, has its own guard.
struct TThumbnails {
  TThumbnailSetup Setup;
  std::shared_ptr<TThumbnailCache> Cache;
  std::string CacheCanonical;
  /// Made at the first ask, on a connection thread: the workers take its signal mask, so a
  /// stop signal still goes where the program waits for it.
  TThumbnailPool& Pool() {
    // Several requests may ask first at the same moment: call_once lets one build the pool while
    // the others wait for it. If building throws, the flag stays unset and the next ask tries
    // again.
    std::call_once(PoolMade, [this] {
      Workers = std::make_unique<TThumbnailPool>(Setup.Workers > 0 ? Setup.Workers : ThumbnailWorkersHere(), Setup.Queued);
    });
    return *Workers;
  }

private:
  std::once_flag PoolMade;
  std::unique_ptr<TThumbnailPool> Workers;
};

std::mutex SetupLock;   // guards Current
// Null until the first SetThumbnailSetup; AnswerThumbnail then answers 404.
std::shared_ptr<TThumbnails> Current;

// The lock covers just the copy of the pointer. The caller's copy keeps setup, cache and pool
// alive even if Current is replaced a moment later.
std::shared_ptr<TThumbnails> Thumbnails() {
  std::lock_guard Guard(SetupLock);
  return Current;
}

// Pictures whose decoders we have; the page asks only for these too.
bool ThumbnailKind(const std::string& Path) {
  const size_t Dot = Path.rfind('.');
  // A dot before the last slash belongs to a folder: "viaje.jpg/notas" has no extension of its
  // own.
  if (Dot == std::string::npos || Path.find('/', Dot) != std::string::npos) return false;
  const std::string Ext = LowerCase(Path.substr(Dot + 1));
  for (const char* Known : {"jpg", "jpeg", "jpe", "png", "webp", "gif", "heic", "heif"})
    if (Ext == Known) return true;
  return false;
}

// Folder must come already canonical; Root is resolved here. Both are compared with a slash at the
// end, so "/srv/fotos2" does not count as inside "/srv/fotos", while a folder equal to the root
// does.
bool InsideRoot(const std::string& Folder, const std::string& Root) {
  std::error_code Ignored;
  std::string R = std::filesystem::weakly_canonical(Root, Ignored).string();
  // A root that can't be resolved counts as holding the folder, so the cache is left unused rather
  // than perhaps shared.
  if (R.empty()) return true;
  if (R.back() != '/') R += '/';
  std::string F = Folder;
  if (F.back() != '/') F += '/';
  return F.starts_with(R);
}

// RetryAfter is in seconds; 0 sends no such header.
void AnswerText(TIdHTTPResponseInfo& AResponseInfo, int Status, const TResourceString& Text, int RetryAfter = 0) {
  AResponseInfo.AssignStatus(Status);
  AResponseInfo.ContentType = "text/plain; charset=utf-8";
  AResponseInfo.ContentText = Text.Text() + "\n";
  AResponseInfo.CacheControl = "no-store";
  if (RetryAfter > 0) AResponseInfo.CustomHeaders.SetHeaderValue("Retry-After", IntToStr(int64_t(RetryAfter)));
}

// The split matches Lasting: what the file itself causes is a 415, what another try may cure is a
// 503 with a time to wait.
void AnswerFailure(TIdHTTPResponseInfo& AResponseInfo, TThumbnailFailure Failure) {
  switch (Failure) {
    case TThumbnailFailure::None:
    case TThumbnailFailure::NotImage:
      return AnswerText(AResponseInfo, 415, SThumbnailNotImage);
    case TThumbnailFailure::TooLarge:
      return AnswerText(AResponseInfo, 415, SThumbnailTooLarge);
    case TThumbnailFailure::Damaged:
      return AnswerText(AResponseInfo, 415, SThumbnailDamaged);
    case TThumbnailFailure::TimedOut:
      return AnswerText(AResponseInfo, 503, SThumbnailSlow, 10);
    case TThumbnailFailure::Busy:
      return AnswerText(AResponseInfo, 503, SThumbnailBusy, 2);
  }
}

/// A failure that the same file would give again, so it is remembered.
bool Lasting(TThumbnailFailure Failure) {
  return Failure == TThumbnailFailure::NotImage || Failure == TThumbnailFailure::TooLarge ||
         Failure == TThumbnailFailure::Damaged;
}

bool NotModifiedSince(const TIdHTTPRequestInfo& ARequestInfo, int64_t AModified) {
  const TDateTime Since = HttpDateToGMT(ARequestInfo.RawHeaders.HeaderValue("If-Modified-Since"));
  // A TDateTime counts days in floating point, so a whole second may come back as 1699999999.9999;
  // cutting it off would make an unchanged file look one second newer than the client's copy.
  return Since != 0 && AModified <= std::llround(DateTimeToUnix(Since));
}

} // namespace

void SetThumbnailSetup(TThumbnailSetup ASetup) {
  auto Next = std::make_shared<TThumbnails>();
  if (!ASetup.CacheFolder.empty()) {
    Next->Cache = std::make_shared<TThumbnailCache>(ASetup.CacheFolder, ASetup.CacheCapBytes);
    std::error_code Ignored;
    Next->CacheCanonical = std::filesystem::weakly_canonical(ASetup.CacheFolder, Ignored).string();
  }
  Next->Setup = std::move(ASetup);
  // Declared outside the locked block, so the old setup is let go after SetupLock is free. Its end
  // may wait for running jobs, and requests would otherwise be held up in Thumbnails() meanwhile.
  std::shared_ptr<TThumbnails> Before;
  {
    std::lock_guard Guard(SetupLock);
    Before = std::exchange(Current, std::move(Next));
  }
}

TThumbnailSetup DefaultThumbnailSetup(TThumbnailDecoder Decoder) {
  TThumbnailSetup Setup;
  Setup.Decoder = std::move(Decoder);
  Setup.CacheFolder = CacheFolder() + "miniaturas/";
  return Setup;
}

// The query must begin with the word: "miniatura=5" matches, "miniaturas" and "a=1&miniatura" do
// not.
bool WantsThumbnail(const TIdHTTPRequestInfo& ARequestInfo) {
  const std::string& Query = ARequestInfo.QueryParams;
  return Query == "miniatura" || Query.starts_with("miniatura=");
}

void AnswerThumbnail(const std::string& Root, std::unique_ptr<TFileStream> File, const std::string& Path,
                     const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) {
  const auto Thumbs = Thumbnails();
  struct stat St {};
  if (!Thumbs || !Thumbs->Setup.Decoder || !File->Status(St)) {
    AResponseInfo.AssignStatus(404);
    AResponseInfo.ContentText = SFileNotFoundPage.Text();
    return;
  }
  AResponseInfo.CustomHeaders.SetHeaderValue("X-Content-Type-Options", "nosniff");
  if (!ThumbnailKind(Path)) return AnswerFailure(AResponseInfo, TThumbnailFailure::NotImage);

  const TThumbnailSetup& Setup = Thumbs->Setup;
  const std::string Key = TThumbnailCache::KeyOf(St, Setup.Limits.LongSide);
  // A cache inside the share would be listed and served: then nothing is kept.
  const std::shared_ptr<TThumbnailCache> Cache =
      Thumbs->Cache && !InsideRoot(Thumbs->CacheCanonical, Root) ? Thumbs->Cache : nullptr;
  if (Cache) {
    // 0 means no failure is remembered; another number is the TThumbnailFailure that StoreBad was
    // given below.
    if (const int Bad = Cache->KnownBad(Key)) return AnswerFailure(AResponseInfo, TThumbnailFailure(Bad));
  }

  const std::string Tag = "\"m" + Key + "\"";
  const int64_t Modified = St.st_mtim.tv_sec;
  // Called only for a 304 or a finished thumbnail. A failure must not carry these headers, or a
  // client could keep it for a day or a year.
  auto SetValidators = [&] {
    AResponseInfo.CustomHeaders.SetHeaderValue("ETag", Tag);
    AResponseInfo.LastModified = UnixToDateTime(double(Modified));
    // The page's addresses carry the file's version: those never change. A plain ask is
    // checked again after a day. Private: with access restricted, no shared cache keeps it.
    AResponseInfo.CacheControl = ARequestInfo.QueryParams.starts_with("miniatura=")
                                     ? "private, max-age=31536000, immutable"
                                     : "private, max-age=86400";
  };
  const TTagCondition Condition = CheckTagConditions(ARequestInfo, Tag, /*Safe=*/true);
  if (Condition == TTagCondition::Failed) {
    AResponseInfo.AssignStatus(412);
    AResponseInfo.ContentLength = 0;
    return;
  }
  // If-Modified-Since counts only without If-None-Match: a tag that differs asks for the new
  // picture, even when the date alone would say nothing changed.
  if (Condition == TTagCondition::NotModified ||
      (!HasIfNoneMatch(ARequestInfo) && NotModifiedSince(ARequestInfo, Modified))) {
    SetValidators();
    AResponseInfo.AssignStatus(304);
    AResponseInfo.ContentType.clear();
    return;
  }

  if (Cache) {
    if (auto Kept = Cache->Open(Key)) {
      SetValidators();
      AResponseInfo.ContentType = "image/jpeg";
      AResponseInfo.ContentStream = std::move(Kept);
      return;
    }
  }

  // The job has its own descriptor: the request may give up and close the file first.
  auto Own = std::make_shared<TFd>(::fcntl(File->Handle(), F_DUPFD_CLOEXEC, 0));
  File.reset();
  // No descriptor could be had, which may pass: the client is told to come back in 2 seconds.
  if (Own->Fd < 0) return AnswerFailure(AResponseInfo, TThumbnailFailure::Busy);
  TThumbnailDecoder Decoder = Setup.Decoder;
  const TThumbnailLimits Limits = Setup.Limits;
  // The job may outlive this request, and a new setup: it holds what it uses, but never the
  // setup itself, whose workers would then be let go by one of their own.
  TThumbnailImage Made = Thumbs->Pool().Make(
      Key, [Own, Decoder, Limits] { return Decoder(Own->Fd, Limits); }, Setup.Limit,
      [Cache, Key](const TThumbnailImage& Result) {
        if (!Cache) return;
        // TimedOut and Busy say nothing lasting about the file, so they are not stored and the
        // next ask tries anew.
        if (Result.Failure == TThumbnailFailure::None)
          Cache->Store(Key, Result.Jpeg);
        else if (Lasting(Result.Failure))
          Cache->StoreBad(Key, int(Result.Failure));
      });
  if (Made.Failure != TThumbnailFailure::None) return AnswerFailure(AResponseInfo, Made.Failure);
  SetValidators();
  AResponseInfo.ContentType = "image/jpeg";
  // Sent from memory, so the answer does not depend on a cache being there.
  AResponseInfo.ContentStream = std::make_unique<TMemoryStream>(Made.Jpeg);
}
