/*
 * Keeps the unread bytes as one contiguous run in a malloc block, beginning FHead bytes in and
 * FUsed bytes long. Bytes enter by copy through Append, or in place between BeginDirectAppend and
 * EndDirectAppend, which belong together with no other call on the queue between them. The Take
 * methods copy out from the front, then leave the bookkeeping to DropFront, which advances the
 * head and puts off moving memory. Resize and Compact may move the run, so pointers from Data do
 * not outlive a changing call.
 */
#include "IdBuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

TIdBuffer::TIdBuffer(TRemovalNotify ARemovalNotify) : RemovalNotify(std::move(ARemovalNotify)) {}

TIdBuffer::~TIdBuffer() { MakeEmpty(); }

void TIdBuffer::Resize(int64_t ANewCapacity) {
  if (ANewCapacity <= 0) {
    FStorage.reset();
    FCapacity = 0;
    return;
  }
  // On failure realloc leaves the old block intact and still owned here, so the queue survives the
  // throw. On success the old pointer is already dead and must be released, not freed again.
  void* P = std::realloc(FStorage.get(), size_t(ANewCapacity));
  if (!P) throw std::bad_alloc();
  (void)FStorage.release();
  FStorage.reset(static_cast<uint8_t*>(P));
  FCapacity = ANewCapacity;
}

void TIdBuffer::MakeEmpty() {
  FStorage.reset();
  FCapacity = 0;
  FHead = 0;
  FUsed = 0;
}

void TIdBuffer::Compact(bool AShrink) {
  if (FHead == 0) return;
  if (FUsed > 0) std::memmove(FStorage.get(), FStorage.get() + FHead, size_t(FUsed));
  FHead = 0;
  // Keeps one GrowthStep of spare room: with 100 bytes used and a step of 2048, a capacity of
  // 10000 becomes 2148.
  if (AShrink && !FHold && FCapacity - FUsed > GrowthStep) Resize(int64_t(FUsed) + GrowthStep);
}

void TIdBuffer::HoldStorage(bool AHold) {
  FHold = AHold;
  if (AHold) return;
  if (FUsed == 0)
    MakeEmpty();
  else if (FHead > 0)
    Compact(true);
  else if (FCapacity - FUsed > GrowthStep)
    Resize(int64_t(FUsed) + GrowthStep);
}

// ABytes must not point into this queue, whose storage may be moved or freed before the copy.
void TIdBuffer::Append(const void* ABytes, int64_t ACount) {
  if (ACount < 0) ACount = 0;
  if (int64_t(FUsed) + ACount > INT_MAX) throw EIdTooMuchDataInBuffer();
  if (FUsed == 0 && !FHold) {
    // An empty queue takes the bytes as its whole storage, without spare room.
    FHead = 0;
    FStorage.reset();
    FCapacity = 0;
    Resize(ACount);
    if (ACount > 0) std::memcpy(FStorage.get(), ABytes, size_t(ACount));
    FUsed = int(ACount);
    return;
  }
  Compact(false);
  if (FCapacity - FUsed < ACount) Resize(int64_t(FUsed) + ACount + GrowthStep);
  if (ACount > 0) std::memcpy(FStorage.get() + FUsed, ABytes, size_t(ACount));
  FUsed += int(ACount);
}

void TIdBuffer::CheckCount(int ACount) const {
  if (ACount > FUsed)
    throw EIdNotEnoughDataInBuffer(RSNotEnoughDataInBuffer.Text() + " (" + std::to_string(ACount) + "/" +
                                   std::to_string(FUsed) + ")");
}

void TIdBuffer::TakeBytes(int ACount, TIdBytes& ATarget, bool AAppend) {
  if (ACount == -1) ACount = FUsed;
  if (ACount < 1) return;
  CheckCount(ACount);
  const uint8_t* From = Data();
  if (AAppend) {
    ATarget.insert(ATarget.end(), From, From + ACount);
  } else {
    if (ATarget.size() < size_t(ACount)) ATarget.resize(size_t(ACount));
    std::memcpy(ATarget.data(), From, size_t(ACount));
  }
  DropFront(ACount);
}

std::string TIdBuffer::TakeText(int ACount) {
  if (ACount == -1) ACount = FUsed;
  if (ACount < 1) return {};
  CheckCount(ACount);
  std::string Out(reinterpret_cast<const char*>(Data()), size_t(ACount));
  DropFront(ACount);
  return Out;
}

void TIdBuffer::TakeToStream(TStream& AStream, int ACount) {
  if (ACount == -1) ACount = FUsed;
  Compact(true);
  CheckCount(ACount);
  if (ACount < 1) return;
  // The bytes are dropped only after the write returns, so a write that throws leaves them queued.
  AStream.WriteBuffer(Data(), ACount);
  DropFront(ACount);
}

void TIdBuffer::DropFront(int ACount) {
  if (ACount < FUsed) {
    FHead += ACount;
    FUsed -= ACount;
    if (FHead > GrowthStep && !FHold) Compact(true);   // held: compacted when room runs out
  } else if (FHold) {
    FHead = 0;
    FUsed = 0;
  } else {
    MakeEmpty();
  }
  // Runs last, so the callback sees the queue as it is after the removal.
  if (RemovalNotify) RemovalNotify(*this, ACount);
}

int TIdBuffer::FindSequence(std::string_view AText, int AStart) const {
  if (FUsed == 0) return -1;
  if (AText.empty()) throw EIdException(RSBufferMissingTerminator.Text());
  if (AStart < 0 || AStart >= FUsed) throw EIdException(RSBufferInvalidStartPos.Text());
  std::string_view Bytes(reinterpret_cast<const char*>(Data()), size_t(FUsed));
  size_t P = Bytes.find(AText, size_t(AStart));
  return P == std::string_view::npos ? -1 : int(P);
}

uint8_t* TIdBuffer::BeginDirectAppend(int AMaxCount) {
  // Sliding the run forward reuses the consumed space in front, which may spare the held storage
  // from growing.
  if (FHold && FHead > 0 && FCapacity - FHead - FUsed < AMaxCount) Compact(false);
  if (FUsed == 0 && !FHold) {
    FHead = 0;
    FStorage.reset();
    FCapacity = 0;
  }
  if (int64_t(FUsed) + AMaxCount > INT_MAX) AMaxCount = INT_MAX - FUsed;
  if (AMaxCount <= 0) throw EIdTooMuchDataInBuffer();
  DirectCapacity = FCapacity;
  // The consumed bytes in front count too, because without a hold the run is not moved here.
  int64_t Needed = int64_t(FHead) + FUsed + AMaxCount;
  if (FCapacity < Needed) {
    try {
      Resize(Needed);
    } catch (...) {
      DirectCapacity = -1;
      throw;
    }
  }
  return FStorage.get() + FHead + FUsed;
}

void TIdBuffer::EndDirectAppend(int ACount) {
  const int64_t OldCapacity = DirectCapacity;
  DirectCapacity = -1;
  if (FHold) {
    // Where the bytes were received is where they stay; the storage keeps its size.
    FUsed += std::max(ACount, 0);
    return;
  }
  if (ACount <= 0) {
    if (FCapacity != OldCapacity) Resize(OldCapacity);
    return;
  }
  if (FUsed == 0) {
    FUsed = ACount;
    Resize(ACount);
    return;
  }
  // As Append: compaction without shrinking, then room or growth by GrowthStep.
  if (FHead > 0) {
    std::memmove(FStorage.get(), FStorage.get() + FHead, size_t(FUsed) + size_t(ACount));
    FHead = 0;
  }
  // With 100 bytes used, an old capacity of 2148 and a step of 2048, receiving 500 returns to
  // 2148, while receiving 3000 gives 5148.
  int64_t Target = OldCapacity - FUsed >= ACount ? OldCapacity : int64_t(FUsed) + ACount + GrowthStep;
  FUsed += ACount;
  if (Target != FCapacity) Resize(Target);
}
