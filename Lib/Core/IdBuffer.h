// The growable byte queue behind every connection buffer: append at the back, take from the
// front, compact only once enough consumed bytes pile up in front.
// Owned by an I/O handler (or a test); used by one thread at a time, no lock.
#pragma once

#include "IdExceptionCore.h"
#include "IdGlobal.h"
#include "IdStack.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using TIdBytes = std::vector<uint8_t>;

inline TIdBytes ToBytes(std::string_view AText) { return TIdBytes(AText.begin(), AText.end()); }
inline std::string BytesToString(const TIdBytes& ABytes) { return std::string(ABytes.begin(), ABytes.end()); }

class TIdBuffer {
public:
  /// Told how many bytes left the front.
  using TRemovalNotify = std::function<void(TIdBuffer& ABuffer, int ACount)>;

  explicit TIdBuffer(TRemovalNotify ARemovalNotify = {});
  ~TIdBuffer();
  TIdBuffer(const TIdBuffer&) = delete;
  TIdBuffer& operator=(const TIdBuffer&) = delete;

  int GrowthStep = 2048;

  int Head() const { return FHead; }
  int Used() const { return FUsed; }
  /// The length of the storage.
  int64_t Capacity() const { return FCapacity; }
  /// The first unconsumed byte (Used() bytes follow); null when empty.
  const uint8_t* Data() const { return FStorage ? FStorage.get() + FHead : nullptr; }
  /// The unconsumed byte at AIndex (0 is the front).
  uint8_t Peek(int AIndex) const { return FStorage.get()[FHead + AIndex]; }

  /// Releases the storage.
  void MakeEmpty();
  /// Raises EIdTooMuchDataInBuffer when Used would pass 2147483647.
  void Append(const void* ABytes, int64_t ACount);
  void Append(const TIdBytes& ABytes) { Append(ABytes.data(), int64_t(ABytes.size())); }
  void Append(std::string_view AText) { Append(AText.data(), int64_t(AText.size())); }

  /// -1 takes all; below 1 takes nothing; more than Used raises EIdNotEnoughDataInBuffer.
  /// Appends to ATarget with AAppend, otherwise writes from its start (it keeps a longer length).
  void TakeBytes(int ACount, TIdBytes& ATarget, bool AAppend = false);
  std::string TakeText(int ACount = -1);
  void TakeToStream(TStream& AStream, int ACount = -1);
  void DropFront(int ACount);
  /// Position (from the front) of AText at or after AStart, or -1. Raises for an empty
  /// text or a start outside 0 .. Used-1; -1 at once when the buffer is empty.
  int FindSequence(std::string_view AText, int AStart = 0) const;

  /// Receiving straight into the queue: room for up to AMaxCount bytes behind the data.
  /// EndDirectAppend(N) then leaves the queue exactly as Append of those N bytes would
  /// (N = 0: as if nothing had been appended).
  uint8_t* BeginDirectAppend(int AMaxCount);
  void EndDirectAppend(int ACount);

  /// While held, the storage stays as large as it has grown, however much is taken out, so
  /// a run of large receives reuses memory already touched instead of fresh pages each time.
  /// Letting go shrinks it as usual.
  void HoldStorage(bool AHold);

private:
  struct TFree {
    void operator()(uint8_t* P) const { std::free(P); }
  };
  void Resize(int64_t ANewCapacity);
  void Compact(bool AShrink);
  void CheckCount(int ACount) const;

  TIdStackUser StackUser;
  TRemovalNotify RemovalNotify;
  std::unique_ptr<uint8_t, TFree> FStorage;
  int64_t FCapacity = 0;
  int FHead = 0;
  int FUsed = 0;
  int64_t DirectCapacity = -1;   // capacity before BeginDirectAppend, -1 outside
  bool FHold = false;
};
