// Buffered connection I/O: line, block and stream reads over an input queue, and text, byte
// and stream writes, optionally collected and sent in one go. Receiving and sending raw bytes
// is left to subclasses (TIdIOHandlerStack; a test may supply its own over memory). Owned by a connection; used by the connection's thread
// only, except CloseIO, which the server's stop may call from its own thread.
#pragma once

#include "IdBuffer.h"
#include "IdExceptionCore.h"
#include "IdGlobal.h"
#include "IdStack.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum TIdMaxLineAction { maException, maSplit };

/// How long a client may take to deliver a request (its line and header block altogether,
/// or between two bytes of its body).
constexpr int IdDefaultRequestTimeoutMs = 60000;
/// How long a write may make no progress before the connection is given up.
constexpr int IdDefaultWriteTimeoutMs = 60000;
/// The longest a single blocking send waits on a plain socket: a sixth of the write limit,
/// so the limit is kept to within about two slices.
constexpr int WriteSendSlice(int AWriteLimitMs) { return AWriteLimitMs > 0 ? std::max(1, AWriteLimitMs / 6) : 0; }

class TIdIOHandler {
public:
  TIdIOHandler();
  virtual ~TIdIOHandler();
  TIdIOHandler(const TIdIOHandler&) = delete;
  TIdIOHandler& operator=(const TIdIOHandler&) = delete;

  /// Stream counts above 2147483647 allowed with a count prefix (written/read as 64 bits).
  bool LargeStreams = false;
  /// The peer has closed its side.
  bool PeerClosed = false;
  std::string Destination;
  std::string Host;
  int Port = 0;
  /// Received bytes not yet consumed.
  std::unique_ptr<TIdBuffer> InputData;
  /// Line limit of CaptureLines; <= 0 means none.
  int CaptureLineLimit = -1;
  TIdMaxLineAction MaxLineAction = maException;
  int MaxLineLength = 16384;
  /// Set by OpenIO, cleared by CloseIO (which may run on another thread).
  std::atomic<bool> IsOpen{false};
  bool LastLineSplit = false;
  bool LastLineTimedOut = false;
  /// Default wait for data in milliseconds; -1 and 0 mean no limit.
  int ReadTimeout = -1;

  /// Every read from now on fails with EIdReadTimeout once AMilliseconds have passed, however
  /// the bytes trickle in; <= 0 lifts the limit. A client that never finishes its request
  /// must not hold a thread and a descriptor for ever.
  void SetReadDeadline(int AMilliseconds);
  /// From now on a read fails with EIdReadTimeout when no byte arrives for AMilliseconds;
  /// <= 0 lifts the limit.
  void SetReadStallLimit(int AMilliseconds) { ReadStallLimit = AMilliseconds; }
  /// From now on a read fails with EIdReadTimeout once, after AGraceMs, fewer bytes have
  /// arrived than ABytesPerSecond for every second since this call (bytes already buffered
  /// count as arrived); ABytesPerSecond <= 0 lifts the rule. A trickle that never stalls
  /// long enough for the stall limit must not hold a connection for ever.
  void SetReadMinimumRate(int ABytesPerSecond, int AGraceMs);
  /// Bytes that ReadLine may still take, line ends included; < 0: no limit. A line that
  /// would pass it fails with EIdMaxCaptureLineExceeded, as a block of too many lines does.
  /// Each line read takes its bytes off.
  int64_t LineBudget = -1;
  /// A write that makes no progress for this many milliseconds fails with EIdSocketError
  /// 10060; <= 0: no limit. A plain socket waits in slices of WriteSendSlice(limit), the send
  /// time-out of its listening socket (SO_SNDTIMEO is inherited by accept).
  int WriteStallLimit = 0;
  /// Present only while opened.
  std::unique_ptr<TIdBuffer> ReceiveBuffer;
  /// Bytes asked for in one receive; piece size of ReadIntoStream.
  int RecvBufferSize = 32768;
  /// Piece size in which WriteFromStream reads its source.
  int SendBufferSize = 32768;
  /// The output buffer while buffering is on.
  std::unique_ptr<TIdBuffer> PendingOutput;
  /// Automatic flush size while buffering; <= 0 never flushes by itself.
  int FlushThreshold = -1;
  /// More bytes are written at once after these: the next sends may wait for them and
  /// leave in the same segment. The writer clears it before its last send.
  bool MoreFollows = false;
  /// Most bytes of a stream held in memory at once by WriteFromStream; a caller's open
  /// buffering is flushed when it reaches this size during a stream write.
  static constexpr int StreamPieceLimit = 256 * 1024;
  /// Most bytes of a file handed to one sendfile: they stay in the page cache, so the piece
  /// costs no memory; smaller pieces left a loopback download a fifth slower.
  static constexpr int64_t SendFilePieceLimit = 2 * 1024 * 1024;

  // -- lines
  /// Takes each line of a block up to ADelimiter (not stored). Raises EIdObjectTypeNotSupported
  /// for an empty sink, EIdMaxCaptureLineExceeded past CaptureLineLimit + 1 lines.
  using TLineSink = std::function<void(const std::string& ALine)>;
  virtual int CaptureLines(const TLineSink& ATarget, const std::string& ADelimiter, bool ADotTransparency);
  int CaptureLines(std::vector<std::string>& ATarget, const std::string& ADelimiter, bool ADotTransparency);
  /// Writes each line followed by CR LF.
  int CaptureLines(TStream& ATarget, const std::string& ADelimiter, bool ADotTransparency);

  // -- raw input
  /// The only place bytes are received. ATimeout -1 means ReadTimeout. Returns the count
  /// received, 0 when closed (without raising), -1 on time-out (without raising).
  virtual int FillInput(bool ARaiseIfClosed = true, int ATimeout = -1, bool ARaiseOnTimeout = true) = 0;
  virtual void AcceptedHook() {}
  virtual bool IsConnected();
  /// Raises EIdConnClosedGracefully when closed and (AIgnoreBuffered or nothing buffered).
  virtual void CheckPeerClosed(bool ARaise = true, bool AIgnoreBuffered = true) = 0;
  virtual void PollInput(int ATimeout) = 0;
  virtual void CloseIO();
  virtual void MarkPeerClosed() { PeerClosed = true; }
  virtual void OpenIO();
  virtual bool WaitReadable(int ATimeout) { return false; }
  bool InputIsEmpty() const { return !InputData || InputData->Used() == 0; }

  // -- writes
  virtual void WriteBytes(const void* ABytes, int64_t ACount);
  void WriteBytes(const TIdBytes& ABytes) { WriteBytes(ABytes.data(), int64_t(ABytes.size())); }
  /// Hands bytes to the connection at once, looping over partial sends.
  virtual void SendNow(const void* ABytes, int64_t ACount) = 0;
  virtual void WriteText(std::string_view AText);
  /// The text followed by CR LF.
  virtual void WriteTextLine(std::string_view AText = {});
  virtual void WriteLines(const std::vector<std::string>& ALines);
  /// ACount < 0: from the position to the end; 0: the whole stream from position 0.
  /// Sent in bounded pieces (a file descriptor stream with sendfile when nothing is pending),
  /// so the stream is never held in memory whole. EIdNoDataToRead when the stream runs dry.
  /// A TFileStream sent whole (ACount 0) by sendfile goes by offset: its position is neither
  /// set nor moved.
  virtual void WriteFromStream(TStream& AStream, int64_t ACount = -1, bool AWriteCount = false);
  virtual void WriteFileContents(const std::string& AFileName);

  // -- reads
  virtual std::string ReadAllAvailable();
  /// Up to AMax bytes into ATarget (replaced): what is buffered, else what one receive brings
  /// (within the read limits). 0 when the peer has closed and nothing is left.
  int ReadAvailable(TIdBytes& ATarget, int AMax);
  /// Lets the input queue gather bytes for a caller that takes them from InputData itself:
  /// when it is empty, one receive within the read limits; then, while it holds fewer than
  /// AWant bytes, whatever more has already arrived, without waiting. Returns the count
  /// queued; 0 when the peer has closed and nothing is left.
  int GatherInput(int AWant);
  /// Appends exactly ACount bytes to ATarget (or overwrites from its start without AAppend);
  /// -1 takes what one receive brings. Raises EIdConnClosedGracefully when the peer closes first.
  virtual void ReadExact(int ACount, TIdBytes& ATarget, bool AAppend = true);
  TIdBytes ReadExact(int ACount);
  /// ATerminator empty means LF; a CR before a LF is dropped. ATimeout -1: ReadTimeout.
  /// AMaxLength < 0: MaxLineLength.
  virtual std::string ReadLine(std::string_view ATerminator = "\n", int ATimeout = -1, int AMaxLength = -1);
  virtual std::string ReadNonEmptyLine();
  /// ACount -1 without AUntilClosed reads a count prefix first (4 bytes, 8 with LargeStreams).
  virtual void ReadIntoStream(TStream& AStream, int64_t ACount = -1, bool AUntilClosed = false);

  // -- output buffering
  virtual void BeginBuffering(int AThreshold = -1);
  virtual void FlushPending(int ACount = -1);
  virtual void EndBuffering();
  virtual void DiscardPending();
  virtual void CancelBuffering();
  bool Buffering() const { return PendingOutput != nullptr; }

protected:
  /// sendfile of up to ACount bytes of AFile from *AOffset, which it advances (the file's
  /// position is left alone), or from AFile's position, which it advances, when AOffset is
  /// null; -1 when this handler cannot.
  virtual int64_t SendFileNow(int AFile, int64_t ACount, int64_t* AOffset) { return -1; }
  /// FillInput within the read deadline and stall limit: raises EIdReadTimeout when either
  /// passes. Every read of this class receives through here.
  int ReceiveMore(bool ARaiseIfClosed, int ATimeout, bool ARaiseOnTimeout);

private:
  void WriteCountPrefix(int64_t ACount);
  void WriteStreamPieces(TStream& AStream, int64_t ARemaining);

  std::chrono::steady_clock::time_point ReadDeadline{};   // none when it is the epoch
  int ReadStallLimit = 0;
  int MinimumRate = 0;   // bytes per second; 0: none
  int RateGraceMs = 0;
  std::chrono::steady_clock::time_point RateStart{};
  int64_t RateBytes = 0;   // arrived since RateStart

  TIdStackUser StackUser;
};
