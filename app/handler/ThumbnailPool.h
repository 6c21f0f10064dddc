// Thumbnails are made off the connection threads by a few workers of their own, so that a
// gallery of hundreds of photos asked for by many phones never decodes more than a few at
// once, and a slow or hostile file holds one worker, never the server. The decoder itself is
// given from outside (it needs an image library the request handler does not link). Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

enum class TThumbnailFailure { None, NotImage, TooLarge, Damaged, TimedOut, Busy };

/// What a decoder made of a file: the thumbnail as JPEG, or why there is none.
struct TThumbnailImage {
  std::string Jpeg;
  TThumbnailFailure Failure = TThumbnailFailure::None;
  /// The decoder's own words for a failure, for the server's log; never shown to a client.
  std::string Reason;
};

struct TThumbnailLimits {
  /// The long side of a thumbnail; a smaller picture keeps its own size.
  int LongSide = 320;
  /// Pixels a picture may claim when its decoder reads it already shrunk (JPEG: an eighth of
  /// each side), and when it must be decoded whole first (the others: at four bytes a
  /// pixel, within the 128 MiB that Qt's reader allows one picture). Checked from the
  /// header, before anything is decoded.
  int64_t MaxScaledPixels = 120'000'000;
  int64_t MaxWholePixels = 32'000'000;
  int Quality = 82;
};

/// Makes the thumbnail of the open regular file `Fd` (read with pread; not closed).
using TThumbnailDecoder = std::function<TThumbnailImage(int Fd, const TThumbnailLimits& Limits)>;

class TThumbnailPool {
public:
  /// `AWorkers` threads, started at once; at most `AQueued` jobs wait for one.
  TThumbnailPool(int AWorkers, size_t AQueued);
  /// Lets running jobs end and drops the waiting ones (their waiters get Busy).
  ~TThumbnailPool();
  TThumbnailPool(const TThumbnailPool&) = delete;
  TThumbnailPool& operator=(const TThumbnailPool&) = delete;

  /// Runs `Work` on a worker and waits up to `Limit` for its end. Jobs of the same `Key`
  /// asked for at once run once, and every asker gets the one result. A full queue answers
  /// Busy at once; past the limit the answer is TimedOut, while the job goes on (its
  /// `Done` still runs, so a slow file's thumbnail is kept for the next ask). A job whose
  /// askers have all given up before it started is dropped unrun.
  TThumbnailImage Make(const std::string& Key, std::function<TThumbnailImage()> Work,
                       std::chrono::milliseconds Limit, std::function<void(const TThumbnailImage&)> Done = {});

  int Workers() const { return int(Threads.size()); }
  /// Jobs waiting or running now, and the askers waiting for them (for tests).
  size_t Pending() const;
  int Asking() const;

private:
  struct TJob {
    std::string Key;
    std::function<TThumbnailImage()> Work;
    std::function<void(const TThumbnailImage&)> Done;
    TThumbnailImage Result;
    bool Finished = false;
    int Waiting = 0;
  };
  void Run();

  const size_t Queued;
  mutable std::mutex Lock;   // guards Waiters, InFlight, Stopping and every job's fields
  std::condition_variable Ready, Ended;
  std::deque<std::shared_ptr<TJob>> Waiters;
  std::unordered_map<std::string, std::shared_ptr<TJob>> InFlight;
  bool Stopping = false;
  int Askers = 0;
  std::vector<std::thread> Threads;
};

/// Worker threads for this machine: the processors this process may run on, one to four.
int ThumbnailWorkersHere();
