// The answer to FILE?miniatura: a small JPEG of a picture of the share, for the listing's
// grid. Made once per version of the file by the thumbnail workers and then sent from the
// cache, with validators and a long lifetime so a phone asks once. Connection threads.
#pragma once

#include "ThumbnailPool.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class TFileStream;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

/// How thumbnails are made and kept. The program sets it once at its start; with no decoder
/// a thumbnail is asked for in vain (404).
struct TThumbnailSetup {
  TThumbnailDecoder Decoder;
  /// Where thumbnails are kept; empty: nowhere (each is made anew).
  std::string CacheFolder;
  uint64_t CacheCapBytes = 256ull << 20;
  int Workers = 0;   // 0: ThumbnailWorkersHere()
  size_t Queued = 128;
  /// How long a request waits for its thumbnail, its turn included.
  std::chrono::milliseconds Limit{15000};
  TThumbnailLimits Limits;
};

/// Replaces the setup; workers and cache of the one before are let go once no request uses
/// them (running jobs end first). Any thread, but meant for the start, and for the end with
/// an empty setup: the workers end while the libraries they decode with are still there.
void SetThumbnailSetup(TThumbnailSetup ASetup);

/// The usual setup around `Decoder`: kept in the user's cache folder ("miniaturas" in it).
TThumbnailSetup DefaultThumbnailSetup(TThumbnailDecoder Decoder);

/// Whether the request asks for the thumbnail of the file: the query "miniatura", alone or
/// with a value (the page adds the file's version, so a changed file has a new address).
bool WantsThumbnail(const TIdHTTPRequestInfo& ARequestInfo);

/// Answers the thumbnail of the open regular file `File` (at `Path`, below `Root`): 200 with
/// the JPEG, 304 when the client has it; 415 with a Spanish reason for a file that is no
/// picture we can show, one too large or damaged; 503 with Retry-After when the workers are
/// busy or the picture took too long. The cache is never used when it lies inside the root.
void AnswerThumbnail(const std::string& Root, std::unique_ptr<TFileStream> File, const std::string& Path,
                     const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo);
