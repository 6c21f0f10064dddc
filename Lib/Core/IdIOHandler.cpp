/*
 * Moves bytes between a connection and its callers through two queues. Reads take from the front
 * of InputData and, when it holds too little, call ReceiveMore, which narrows the wait to the
 * tightest limit in force before FillInput runs. Writes go straight to SendNow, or collect in
 * PendingOutput while buffering is on and leave through FlushPending. OpenIO has to run first,
 * since the block and stream reads raise "Not Connected" without InputData. Stream sends use
 * sendfile where it works and otherwise read pieces directly into PendingOutput.
 */
#include "IdIOHandler.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

TIdIOHandler::TIdIOHandler() = default;

// Any derived part is already destroyed here, so this runs this class's own CloseIO. Exceptions
// are swallowed because one leaving a destructor would end the process.
TIdIOHandler::~TIdIOHandler() {
  try {
    CloseIO();
  } catch (...) {
  }
}

// Starts with fresh queues, so nothing left from an earlier connection can be read. IsOpen turns
// true only after both exist; a failed allocation leaves the handler closed.
void TIdIOHandler::OpenIO() {
  IsOpen = false;
  PeerClosed = false;
  ReceiveBuffer = std::make_unique<TIdBuffer>();
  InputData = std::make_unique<TIdBuffer>();
  IsOpen = true;
}

// InputData is kept, so bytes already queued can still be taken after the close.
void TIdIOHandler::CloseIO() { IsOpen = false; }

// Negative arguments become 0, and a rate of 0 switches the check off. Bytes already queued count
// towards the new measurement, which starts now.
void TIdIOHandler::SetReadMinimumRate(int ABytesPerSecond, int AGraceMs) {
  MinimumRate = std::max(0, ABytesPerSecond);
  RateGraceMs = std::max(0, AGraceMs);
  RateStart = std::chrono::steady_clock::now();
  RateBytes = InputData ? InputData->Used() : 0;
}

// Sets one fixed moment that all later reads share, not a wait per read. Zero or less clears it:
// the default time_point stands for no deadline.
void TIdIOHandler::SetReadDeadline(int AMilliseconds) {
  ReadDeadline = AMilliseconds > 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds)
                                   : std::chrono::steady_clock::time_point{};
}

// Waits for input under the caller's timeout and the handler's own limits (stall, deadline,
// minimum rate), whichever ends first. When one of the handler's limits decides, running out
// raises EIdReadTimeout even if the caller asked for a quiet timeout; otherwise the caller gets -1
// or the exception it chose.
int TIdIOHandler::ReceiveMore(bool ARaiseIfClosed, int ATimeout, bool ARaiseOnTimeout) {
  using Clock = std::chrono::steady_clock;
  const bool HasDeadline = ReadDeadline != Clock::time_point{};
  if (!HasDeadline && ReadStallLimit <= 0 && MinimumRate <= 0)
    return FillInput(ARaiseIfClosed, ATimeout, ARaiseOnTimeout);
  // The caller's own wait, in milliseconds; negative waits without limit.
  int Wait = ATimeout == -1 ? (ReadTimeout > 0 ? ReadTimeout : IdTimeoutInfinite) : ATimeout;
  int Limit = ReadStallLimit > 0 ? ReadStallLimit : IdTimeoutInfinite;
  // Narrows Limit to the time left before AEnd, raising at once if that has passed. Rounding up
  // keeps a remainder of 0.4 ms as a 1 ms wait instead of treating it as expired.
  auto Until = [&Limit](Clock::time_point AEnd) {
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(AEnd - Clock::now());
    if (Left.count() <= 0) throw EIdReadTimeout();
    const int LeftMs = int(std::min<int64_t>(Left.count(), INT_MAX));
    Limit = Limit < 0 ? LeftMs : std::min(Limit, LeftMs);
  };
  if (HasDeadline) Until(ReadDeadline);
  if (MinimumRate > 0) {
    // The moment the bytes so far stop being enough: the end of the grace, or when the
    // count falls behind the rate, whichever is later.
    constexpr int64_t Far = int64_t(1) << 40;   // milliseconds: decades, and no overflow
    // At 500 bytes per second, 10,000 bytes earn 20,000 ms from RateStart; with a grace of 5,000
    // ms the read may wait until 20 s. Both caps keep the multiplication and the time sum from
    // overflowing.
    const int64_t EarnedMs = std::min(RateBytes, Far) * 1000 / MinimumRate;
    Until(RateStart + std::chrono::milliseconds(std::max<int64_t>(RateGraceMs, std::min(EarnedMs, Far))));
  }
  // At least one limit is set here, so Limit is positive. With a caller's wait of 5,000 and a
  // limit of 30,000 the caller's timeout rules; with an unlimited wait the limit does.
  const bool Ours = Wait < 0 || Limit < Wait;
  if (Ours) Wait = Limit;
  const int N = FillInput(ARaiseIfClosed, Wait, Ours ? false : ARaiseOnTimeout);
  if (N == -1 && Ours) throw EIdReadTimeout();
  if (N > 0) RateBytes += N;
  return N;
}

// A connection whose peer has closed still counts as connected while received bytes are unread, so
// callers looping on this get to the last of the data.
bool TIdIOHandler::IsConnected() {
  CheckPeerClosed(false, false);
  return IsOpen && !((PeerClosed || !InputData) && InputIsEmpty());
}

// ---------------------------------------------------------------------------
// Lines

int TIdIOHandler::CaptureLines(const TLineSink& ATarget, const std::string& ADelimiter, bool ADotTransparency) {
  if (!ATarget) throw EIdObjectTypeNotSupported();
  int Count = 0;
  for (;;) {
    std::string Line = ReadLine();
    // Tested before the dots are reduced: with "." as delimiter, a line ".." is content that
    // becomes ".", not the end.
    if (Line == ADelimiter) break;
    // Compared before counting the new line: a limit of N lets N + 1 lines through.
    if (CaptureLineLimit > 0 && CaptureLineLimit < Count) throw EIdMaxCaptureLineExceeded();
    // Only a doubled leading dot loses one: "..a" becomes ".a", while ".a" stays as it is.
    if (ADotTransparency && Line.size() >= 2 && Line[0] == '.' && Line[1] == '.') Line.erase(0, 1);
    ATarget(Line);
    ++Count;
  }
  return Count;
}

int TIdIOHandler::CaptureLines(std::vector<std::string>& ATarget, const std::string& ADelimiter,
                               bool ADotTransparency) {
  return CaptureLines([&ATarget](const std::string& L) { ATarget.push_back(L); }, ADelimiter, ADotTransparency);
}

int TIdIOHandler::CaptureLines(TStream& ATarget, const std::string& ADelimiter, bool ADotTransparency) {
  return CaptureLines(
      [&ATarget](const std::string& L) {
        std::string Out = L + "\r\n";
        ATarget.WriteBuffer(Out.data(), int64_t(Out.size()));
      },
      ADelimiter, ADotTransparency);
}

// Returns the line without its terminator. An empty result may be an empty line or a timeout;
// LastLineTimedOut tells which. After a timeout the bytes received so far stay in InputData for
// the next call.
std::string TIdIOHandler::ReadLine(std::string_view ATerminator, int ATimeout, int AMaxLength) {
  using Clock = std::chrono::steady_clock;
  if (AMaxLength < 0) AMaxLength = MaxLineLength;
  if (ATerminator.empty()) ATerminator = "\n";
  LastLineSplit = false;
  LastLineTimedOut = false;
  const auto Start = Clock::now();
  int Scanned = 0;
  int Found = -1;
  for (;;) {
    if (InputData && InputData->Used() > 0) {
      // The search resumes where the last one ended.
      Found = InputData->Used() > Scanned ? InputData->FindSequence(ATerminator, Scanned) : -1;
      Scanned = InputData->Used();
    }
    // A line of exactly AMaxLength passes, and 0 means no limit. With "\n" as terminator a "\r"
    // before it counts too: 10 characters and "\r\n" give Found = 11, which exceeds a limit of 10.
    if (AMaxLength > 0 && (Found > AMaxLength || (Found == -1 && Scanned > AMaxLength))) {
      if (MaxLineAction == maException) throw EIdReadLnMaxLineLengthExceeded();
      LastLineSplit = true;
      // The rest of the line stays queued and comes back from the next call; LastLineSplit marks
      // this part as incomplete.
      return InputData->TakeText(AMaxLength);
    }
    // The line with its terminator would take more than the budget left.
    if (LineBudget >= 0 && (Found == -1 ? Scanned : Found + int64_t(ATerminator.size())) > LineBudget)
      throw EIdMaxCaptureLineExceeded();
    if (Found == -1) {
      CheckPeerClosed(true, true);
      LastLineTimedOut = ReceiveMore(true, ATimeout, false) == -1;
      // Checks the time since the call began after each receive, so a peer sending a few bytes at
      // a time cannot renew the timeout for ever.
      if (!LastLineTimedOut && ATimeout >= 0) {
        auto Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count();
        LastLineTimedOut = Elapsed >= ATimeout;
      }
      if (LastLineTimedOut) return {};
      continue;
    }
    std::string Line = InputData->TakeText(Found + int(ATerminator.size()));
    // The budget is shared by successive lines and charged with the terminator included; a
    // negative budget means no limit and is left untouched.
    if (LineBudget >= 0) LineBudget -= int64_t(Line.size());
    size_t Length = size_t(Found);
    // For "abc\r\n" Found is 4, five bytes are taken and Length drops to 3. With any other
    // terminator a "\r" before it is kept as content.
    if (ATerminator == "\n" && Found > 0 && Line[size_t(Found) - 1] == '\r') --Length;
    Line.resize(Length);
    return Line;
  }
}

// The timeout test is what ends the loop when nothing arrives, since ReadLine then returns an
// empty text as well.
std::string TIdIOHandler::ReadNonEmptyLine() {
  for (;;) {
    std::string Line = ReadLine();
    if (!Line.empty() || LastLineTimedOut) return Line;
  }
}

// ---------------------------------------------------------------------------
// Blocks and streams

void TIdIOHandler::ReadExact(int ACount, TIdBytes& ATarget, bool AAppend) {
  // -1 asks for whatever is there after one receive; 0 and other negative counts leave ATarget
  // unchanged.
  if (ACount != -1 && ACount <= 0) return;
  if (!InputData) throw EIdException(RSNotConnected.Text());
  if (ACount > 0) {
    // When enough is queued already, the socket is not touched, so such bytes can be read even
    // after the peer has closed.
    while (InputData->Used() < ACount) {
      ReceiveMore(false, -1, true);
      CheckPeerClosed(true, true);
    }
    InputData->TakeBytes(ACount, ATarget, AAppend);
  } else {
    ReceiveMore(false, ReadTimeout, false);
    CheckPeerClosed(true, true);
    InputData->TakeBytes(-1, ATarget, AAppend);
  }
}

int TIdIOHandler::ReadAvailable(TIdBytes& ATarget, int AMax) {
  if (!InputData) throw EIdException(RSNotConnected.Text());
  // Needed because TakeBytes without appending keeps a longer target's length, which would leave
  // old bytes behind the new ones.
  ATarget.clear();
  if (AMax <= 0) return 0;
  if (InputData->Used() == 0) {
    if (PeerClosed) return 0;
    ReceiveMore(false, -1, true);
  }
  const int N = std::min(InputData->Used(), AMax);
  if (N > 0) InputData->TakeBytes(N, ATarget, false);
  return N;
}

// Waits only for the first bytes, then adds what has already arrived until AWant is reached. The
// bytes stay in InputData, and the result may be below or above AWant.
int TIdIOHandler::GatherInput(int AWant) {
  if (!InputData) throw EIdException(RSNotConnected.Text());
  if (InputData->Used() == 0) {
    if (PeerClosed) return 0;
    ReceiveMore(false, -1, true);
  }
  while (InputData->Used() > 0 && InputData->Used() < AWant && !PeerClosed) {
    const int N = FillInput(false, 0, false);
    if (N <= 0) break;
    // FillInput is called directly here, so the bytes have to be added to the minimum-rate count
    // that ReceiveMore otherwise keeps.
    RateBytes += N;
  }
  return InputData->Used();
}

TIdBytes TIdIOHandler::ReadExact(int ACount) {
  TIdBytes Out;
  ReadExact(ACount, Out, true);
  return Out;
}

std::string TIdIOHandler::ReadAllAvailable() {
  if (!InputData) throw EIdException(RSNotConnected.Text());
  FillInput(false, 0, false);
  return InputData->TakeText(-1);
}

void TIdIOHandler::ReadIntoStream(TStream& AStream, int64_t ACount, bool AUntilClosed) {
  if (!InputData) throw EIdException(RSNotConnected.Text());
  if (ACount == -1 && !AUntilClosed) {
    TIdBytes Prefix = ReadExact(LargeStreams ? 8 : 4);
    uint64_t Value = 0;
    // The prefix is big-endian: 00 00 01 00 gives 256. Four bytes are read as a signed number, so
    // FF FF FF FF becomes -1 and no content is read.
    for (uint8_t B : Prefix) Value = Value << 8 | B;
    ACount = LargeStreams ? int64_t(Value) : int64_t(int32_t(uint32_t(Value)));
  }
  if (ACount >= 0) {
    int64_t Pos = AStream.Position();
    // Sizes the stream in one step instead of letting it grow with each piece; whatever is not
    // filled is cut off at the end.
    AStream.SetSize(Pos + ACount);
    AStream.SetPosition(Pos);
  }
  int64_t Remaining = AUntilClosed ? INT64_MAX : ACount;
  try {
    if (Remaining > 0 && InputData->Used() > 0) {
      int N = int(std::min<int64_t>(InputData->Used(), Remaining));
      InputData->TakeToStream(AStream, N);
      Remaining -= N;
    }
    while (Remaining > 0 && IsConnected()) {
      int Piece = int(std::min<int64_t>(RecvBufferSize, Remaining));
      // What ReadExact(Piece) does, without copying the piece out of the queue first.
      auto Collect = [&] {
        // Saves the part of a piece that arrived before a failure, so the stream holds everything
        // received up to then.
        int N = std::min(InputData->Used(), Piece);
        if (N > 0) InputData->TakeToStream(AStream, N);
        Remaining -= N;
      };
      try {
        while (InputData->Used() < Piece) {
          ReceiveMore(false, -1, true);
          CheckPeerClosed(true, true);
        }
      } catch (const EIdConnClosedGracefully&) {
        Collect();
        // The peer's close is the normal end when reading until closed; with a count it means the
        // data is incomplete and goes on to the caller.
        if (AUntilClosed) break;
        throw;
      } catch (...) {
        Collect();
        throw;
      }
      InputData->TakeToStream(AStream, Piece);
      Remaining -= Piece;
    }
  } catch (...) {
    // Removes the reserved but unwritten tail, so the stream ends at the last byte received.
    if (AStream.Size() > AStream.Position()) AStream.SetSize(AStream.Position());
    throw;
  }
  if (AStream.Size() > AStream.Position()) AStream.SetSize(AStream.Position());
}

// ---------------------------------------------------------------------------
// Writes

void TIdIOHandler::WriteBytes(const void* ABytes, int64_t ACount) {
  if (ACount <= 0) return;
  if (PendingOutput) {
    PendingOutput->Append(ABytes, ACount);
    // Sends exactly FlushThreshold bytes and keeps the rest: with a threshold of 1,000 and 1,200
    // pending, 200 stay. A threshold of 0 or less collects until an explicit flush.
    if (FlushThreshold > 0 && PendingOutput->Used() >= FlushThreshold) FlushPending(FlushThreshold);
  } else {
    SendNow(ABytes, ACount);
  }
}

void TIdIOHandler::WriteText(std::string_view AText) {
  if (AText.empty()) return;
  WriteBytes(AText.data(), int64_t(AText.size()));
}

void TIdIOHandler::WriteTextLine(std::string_view AText) {
  // Text and line end are joined first, so an unbuffered line goes out in one SendNow call rather
  // than two.
  std::string Line;
  Line.reserve(AText.size() + 2);
  Line.append(AText).append("\r\n");
  WriteText(Line);
}

void TIdIOHandler::WriteLines(const std::vector<std::string>& ALines) {
  for (const auto& L : ALines) WriteTextLine(L);
}

namespace {

/// Whether the stream's descriptor is a regular file, which sendfile can take; a file
/// stream answers from the status it already holds.
bool SendableFile(TStream& AStream) {
  const int File = AStream.Handle();
  if (File < 0) return false;
  struct stat St;
  auto* FileStream = dynamic_cast<TFileStream*>(&AStream);
  return (FileStream ? FileStream->Status(St) : ::fstat(File, &St) == 0) && S_ISREG(St.st_mode);
}

} // namespace

void TIdIOHandler::WriteCountPrefix(int64_t ACount) {
  uint8_t Prefix[8];
  int N = LargeStreams ? 8 : 4;
  uint64_t Value = LargeStreams ? uint64_t(ACount) : uint64_t(uint32_t(int32_t(ACount)));
  // Fills from the last byte backwards, giving the big-endian order ReadIntoStream expects: 256
  // becomes 00 00 01 00.
  for (int I = N - 1; I >= 0; --I, Value >>= 8) Prefix[I] = uint8_t(Value);
  WriteBytes(Prefix, N);
}

// A count of 0 sends the whole stream from its start, a negative one everything from the current
// position, a positive one that many bytes from there.
void TIdIOHandler::WriteFromStream(TStream& AStream, int64_t ACount, bool AWriteCount) {
  // A file stream sent whole goes by an explicit offset when sendfile takes it: no seek to
  // its start, and none to learn where it stands.
  int64_t Offset = 0;
  const bool ByOffset = ACount == 0 && dynamic_cast<TFileStream*>(&AStream) && SendableFile(AStream);
  if (ByOffset) {
    ACount = SendSize(AStream);
  } else if (ACount < 0) {
    ACount = SendSize(AStream) - AStream.Position();
  } else if (ACount == 0) {
    AStream.SetPosition(0);
    ACount = SendSize(AStream);
  }
  // Only a 32-bit count prefix limits the size; the bytes themselves go in pieces.
  if (AWriteCount && !LargeStreams && ACount > INT_MAX) throw EIdIoHandlerRequiresLargeStream();

  if (PendingOutput) {
    // The caller's buffering: the bytes join it, flushed whenever it holds a piece's worth.
    if (AWriteCount) WriteCountPrefix(ACount);
    WriteStreamPieces(AStream, ACount);
    return;
  }

  // Buffering of our own, sent piece by piece instead of being collected whole.
  BeginBuffering(-1);
  PendingOutput->GrowthStep = StreamPieceLimit;   // fewer resizes while a piece fills
  try {
    if (AWriteCount) WriteCountPrefix(ACount);
    if (ACount > 0 && SendableFile(AStream)) {
      const int File = AStream.Handle();
      // SendFileNow bypasses PendingOutput, so the count prefix has to leave before the first file
      // byte.
      FlushPending(-1);
      while (ACount > 0) {
        // In pieces, so a stall is noticed between them; large ones, so the socket's buffer
        // is refilled in few calls and seldom runs dry while the thread wakes up.
        int64_t Sent = SendFileNow(File, std::min<int64_t>(ACount, SendFilePieceLimit), ByOffset ? &Offset : nullptr);
        if (Sent < 0) break;   // not possible here after all: read the rest
        // The file ended before its announced count, for example because it was shortened during
        // the send.
        if (Sent == 0) throw EIdNoDataToRead();
        ACount -= Sent;
      }
    }
    // Sending by offset leaves the stream's own position alone, so it has to be moved past the
    // bytes already sent before the remainder is read.
    if (ByOffset && ACount > 0) AStream.SetPosition(Offset);
    WriteStreamPieces(AStream, ACount);
    EndBuffering();
  } catch (...) {
    CancelBuffering();
    throw;
  }
}

// Needs PendingOutput to exist.
void TIdIOHandler::WriteStreamPieces(TStream& AStream, int64_t ARemaining) {
  // At least 1, because a read of zero bytes would return 0 and be taken for a stream that ran
  // dry.
  const int ReadSize = std::max(1, SendBufferSize);
  while (ARemaining > 0) {
    int Want = int(std::min<int64_t>(ReadSize, ARemaining));
    // Read straight into the pending bytes; Append's sizing rules stay as they are.
    uint8_t* Into = PendingOutput->BeginDirectAppend(Want);
    int64_t N = 0;
    try {
      N = AStream.Read(Into, Want);
    } catch (...) {
      // Ends the reservation with nothing added, so the queue is as it was before the failed read.
      PendingOutput->EndDirectAppend(0);
      throw;
    }
    PendingOutput->EndDirectAppend(int(std::max<int64_t>(N, 0)));
    if (N <= 0) throw EIdNoDataToRead();
    ARemaining -= N;
    if (FlushThreshold > 0 && PendingOutput->Used() >= FlushThreshold) FlushPending(FlushThreshold);
    // Bounds the memory held when the threshold is off or larger than a piece.
    if (PendingOutput->Used() >= StreamPieceLimit) FlushPending(-1);
  }
}

void TIdIOHandler::WriteFileContents(const std::string& AFileName) {
  TFileStream Stream(AFileName, TFileStream::fmOpenRead);
  WriteFromStream(Stream, 0, false);
}

// ---------------------------------------------------------------------------
// Output buffering

void TIdIOHandler::BeginBuffering(int AThreshold) {
  // Buffering does not nest: a second call throws away bytes still pending and replaces the
  // threshold.
  if (PendingOutput)
    PendingOutput->MakeEmpty();
  else
    PendingOutput = std::make_unique<TIdBuffer>();
  FlushThreshold = AThreshold;
}

// -1 sends everything pending; 0 and other negative counts send nothing.
void TIdIOHandler::FlushPending(int ACount) {
  if (!PendingOutput || PendingOutput->Used() == 0) return;
  if (ACount == -1) ACount = PendingOutput->Used();
  if (ACount < 1) return;
  if (ACount > PendingOutput->Used()) {
    TIdBytes Unused;
    PendingOutput->TakeBytes(ACount, Unused);   // raises EIdNotEnoughDataInBuffer
  }
  // Sent from the queue itself; the bytes leave it even when the send fails.
  struct TDrop {
    TIdBuffer& Buffer;
    int Count;
    // Runs only after SendNow has returned or thrown, because the send reads directly from the
    // queue's storage.
    ~TDrop() { Buffer.DropFront(Count); }
  } Drop{*PendingOutput, ACount};
  SendNow(PendingOutput->Data(), ACount);
}

void TIdIOHandler::EndBuffering() {
  try {
    FlushPending(-1);
  } catch (...) {
    // Buffering ends even when the flush fails, so later writes go directly to SendNow.
    PendingOutput.reset();
    throw;
  }
  PendingOutput.reset();
}

// Buffering itself stays on; only the bytes collected so far are lost.
void TIdIOHandler::DiscardPending() {
  if (PendingOutput) PendingOutput->MakeEmpty();
}

void TIdIOHandler::CancelBuffering() {
  // Discarding first leaves EndBuffering nothing to send, so it cannot fail and hide the exception
  // WriteFromStream is about to rethrow.
  DiscardPending();
  EndBuffering();
}
