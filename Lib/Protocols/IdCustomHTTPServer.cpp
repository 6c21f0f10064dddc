#include "IdCustomHTTPServer.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "IdCoderMIME.h"
#include "IdExceptionCore.h"
#include "IdGlobalProtocols.h"
#include "IdIOHandler.h"
#include "IdStack.h"
#include "IdTCPConnection.h"
#include "IdURI.h"

namespace {

// Bodies are read in pieces of this size, so memory follows the bytes that really arrive,
// not the length a client declares.
constexpr int64_t BodyPieceSize = 256 * 1024;

/// Reads up to ACount bytes of a body that ends where the client closes its side; returns
/// how many arrived and sets AClosed when the close was seen.
int64_t ReadUntilClosedPiece(TIdIOHandler& AIO, TStream& AStream, int64_t ACount, bool& AClosed) {
  int64_t Before = AStream.Position();
  AClosed = false;
  try {
    AIO.ReadIntoStream(AStream, ACount, false);
  } catch (const EIdConnClosedGracefully&) {
    AClosed = true;   // what arrived before the close has been written
  }
  int64_t Got = AStream.Position() - Before;
  if (Got < ACount) AClosed = true;
  return Got;
}

bool IsBlank(char C) { return static_cast<unsigned char>(C) <= 32; }

std::string_view TrimLeftView(std::string_view S) {
  while (!S.empty() && IsBlank(S.front())) S.remove_prefix(1);
  return S;
}

/// Every ";"-piece of every Cookie line, up to IdMaximumRequestPieces. The rest after each
/// ";" is trimmed as a view: copying it per piece made a long line cost its square.
void ParseCookies(TIdHTTPRequestInfo& ARequestInfo) {
  auto& List = ARequestInfo.CookieList;
  auto AddCookie = [&List](std::string_view APiece) {
    TIdCookieRFC2109 Cookie;
    auto Eq = APiece.find('=');
    if (Eq != std::string_view::npos) {
      Cookie.CookieName = APiece.substr(0, Eq);
      Cookie.Value = APiece.substr(Eq + 1);
    }
    List.push_back(std::move(Cookie));
  };
  const TIdHeaderList& Headers = ARequestInfo.RawHeaders;
  for (int I = 0; I < Headers.Count() && List.size() < IdMaximumRequestPieces; ++I) {
    if (!SameText(Headers.NameAt(I), "cookie")) continue;
    std::string_view Value = Headers.ValueView(I);   // trimmed at both ends already
    for (auto Semi = Value.find(';'); Semi != std::string_view::npos && List.size() < IdMaximumRequestPieces;
         Semi = Value.find(';')) {
      AddCookie(Value.substr(0, Semi));
      Value = TrimLeftView(Value.substr(Semi + 1));
    }
    if (!Value.empty() && List.size() < IdMaximumRequestPieces) AddCookie(Value);
  }
}

/// A status or header line as it may go on the wire: a CR or LF inside it (from a
/// replaceable text, a custom line or a handler's field) becomes a space, so no text can
/// end the line early or add lines of its own.
void AppendDecimal(std::string& ATo, int AValue) {
  char Digits[12];
  const auto [End, Error] = std::to_chars(Digits, Digits + sizeof Digits, AValue);
  ATo.append(Digits, End);
}

TIdIOHandler& ConnectionIO(TIdTCPConnection* AConnection) {
  if (!AConnection || !AConnection->IOHandler()) throw EIdException(RSNotConnected.Text());
  return *AConnection->IOHandler();
}

/// Ends a connection whose answer cannot be finished. With a reset, not a close: a body
/// without a length ends where the connection closes, so a close would pass the half body
/// off as the whole one.
void CutConnection(TIdTCPConnection& AConnection) {
  if (auto* Socket = AConnection.SocketIOHandler(); Socket && Socket->SocketBinding)
    Socket->SocketBinding->AbortOnClose();
  AConnection.Hangup(false);
}

/// The answer to a handler that failed: 500 with the failure's message, and nothing it had
/// begun to make.
void AnswerFailure(TIdHTTPResponseInfo& AResponse, std::string AMessage) {
  AResponse.ContentProducer.reset();
  AResponse.ContentLength = -1;   // the length it announced was its body's, not this page's
  AResponse.AssignStatus(500);
  AResponse.ContentText = std::move(AMessage);
}

/// Runs a part of the answer the handler made (the handler itself, or a produced body
/// before its first byte): an ordinary failure becomes the 500 answer; the connection's own
/// failures, a handler ending the connection without an answer, and anything not an
/// exception pass on.
template <typename F>
void AnsweringFailures(TIdHTTPResponseInfo& AResponse, F&& AWork) {
  try {
    AWork();
  } catch (const EIdSocketError&) {
    throw;
  } catch (const EIdClosedSocket&) {
    throw;   // a handler ending the connection without an answer
  } catch (const Exception& E) {
    AnswerFailure(AResponse, E.Message);
  } catch (const std::exception& E) {
    AnswerFailure(AResponse, E.what());
  }
}

/// Whether the body hook hears of the request: it declares a body, or its method is one
/// that sends one.
bool MayCarryBody(const TIdHTTPRequestInfo& ARequestInfo) {
  if (ARequestInfo.CommandType == CommandPost || ARequestInfo.Command == "PUT" || ARequestInfo.Command == "PATCH")
    return true;
  return ARequestInfo.ContentLength > 0 || !ARequestInfo.RawHeaders.HeaderValue("Transfer-Encoding").empty();
}

/// Pours ACount body bytes (< 0: until the client closes) into ATarget as they arrive.
/// False when the client closed before ACount; AFailed when ATarget's Write threw (nothing
/// more is read then). The bytes are written from the input queue itself, in pieces as
/// large as have arrived (up to PieceSize): small pieces cost a system call each on both
/// sides and held a fast upload well below the disk's rate.
bool PourBody(TIdIOHandler& AIO, TStream& ATarget, int64_t ACount, bool& AFailed) {
  constexpr int PieceSize = 512 * 1024;
  constexpr int ReceiveSize = 256 * 1024;   // the queue holds at most both: memory stays bounded
  // The queue keeps its storage for the whole body: freed and taken again per piece, every
  // receive landed in fresh pages, and faulting them in cost about as much as the copy.
  struct TReceiveSize {
    TIdIOHandler& IO;
    int Saved;
    ~TReceiveSize() {
      IO.RecvBufferSize = Saved;
      if (IO.InputData) IO.InputData->HoldStorage(false);
    }
  } Restore{AIO, AIO.RecvBufferSize};
  AIO.RecvBufferSize = std::max(AIO.RecvBufferSize, ReceiveSize);
  if (AIO.InputData) AIO.InputData->HoldStorage(true);
  int64_t Left = ACount;
  while (ACount < 0 || Left > 0) {
    const int Want = ACount < 0 ? PieceSize : int(std::min<int64_t>(Left, PieceSize));
    int N = 0;
    try {
      N = std::min(AIO.GatherInput(Want), Want);
    } catch (const EIdConnClosedGracefully&) {
      N = 0;
    }
    if (N == 0) return ACount < 0;
    try {
      ATarget.WriteBuffer(AIO.InputData->Data(), N);
    } catch (...) {
      AFailed = true;
    }
    AIO.InputData->DropFront(N);
    if (AFailed) return true;
    if (ACount >= 0) Left -= N;
  }
  return true;
}

/// How a chunked body ended.
enum class TChunkedEnd { Whole, Malformed, TooLarge, Closed };

/// A chunked body into ATarget: each size line read strictly (ReadChunkSize, CRLF ended,
/// bounded), its bytes poured as they arrive, the CRLF after them, then up to a few trailer
/// lines, read and dropped. ALimit >= 0 bounds the decoded bytes. A failing ATarget sets
/// AFailed and ends the reading (Whole: the handler answers and the connection closes).
TChunkedEnd PourChunkedBody(TIdIOHandler& AIO, TStream& ATarget, int64_t ALimit, bool& AFailed) {
  constexpr int LineMax = 4096;
  constexpr int TrailerLinesMax = 64;
  struct TLineRule {
    TIdIOHandler& IO;
    TIdMaxLineAction Saved;
    ~TLineRule() { IO.MaxLineAction = Saved; }
  } Restore{AIO, AIO.MaxLineAction};
  AIO.MaxLineAction = maException;
  bool Stalled = false;
  auto Line = [&](int AMax) {
    std::string Text = AIO.ReadLine("\r\n", -1, AMax);
    Stalled = AIO.LastLineTimedOut;
    return Text;
  };
  try {
    int64_t Total = 0;
    for (;;) {
      const int64_t Size = ReadChunkSize(Line(LineMax));
      if (Stalled) return TChunkedEnd::Closed;
      if (Size < 0) return TChunkedEnd::Malformed;
      if (Size == 0) break;
      if (ALimit >= 0 && Total + Size > ALimit) return TChunkedEnd::TooLarge;
      Total += Size;
      if (!PourBody(AIO, ATarget, Size, AFailed)) return TChunkedEnd::Closed;
      if (AFailed) return TChunkedEnd::Whole;
      const std::string End = Line(2);
      if (Stalled) return TChunkedEnd::Closed;
      if (!End.empty()) return TChunkedEnd::Malformed;
    }
    for (int N = 0; N <= TrailerLinesMax; ++N) {
      const std::string Trailer = Line(LineMax);
      if (Stalled) return TChunkedEnd::Closed;
      if (Trailer.empty()) return TChunkedEnd::Whole;
    }
    return TChunkedEnd::Malformed;
  } catch (const EIdReadLnMaxLineLengthExceeded&) {
    return TChunkedEnd::Malformed;
  } catch (const EIdConnClosedGracefully&) {
    return TChunkedEnd::Closed;
  }
}

} // namespace

// ---------------------------------------------------------------------------
// Server

TIdCustomHTTPServer::TIdCustomHTTPServer() { SetDefaultPort(80); }

TIdCustomHTTPServer::~TIdCustomHTTPServer() {
  try {
    SetActive(false);
  } catch (...) {
  }
}

void TIdCustomHTTPServer::FireCommandGet(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                                         TIdHTTPResponseInfo& AResponseInfo) {
  if (OnCommandGet) OnCommandGet(AContext, ARequestInfo, AResponseInfo);
}

void TIdCustomHTTPServer::FireCommandOther(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                                           TIdHTTPResponseInfo& AResponseInfo) {
  if (OnCommandOther) OnCommandOther(AContext, ARequestInfo, AResponseInfo);
}

// ---------------------------------------------------------------------------
// Request parsing

TIdHTTPRequestLine TIdCustomHTTPServer::SplitRequestLine(const std::string& ALine) {
  auto Last = ALine.rfind(' ');
  if (Last == std::string::npos) throw EIdHTTPErrorParsingCommand();
  TIdHTTPRequestLine Result;
  Result.Version = ALine.substr(Last + 1);
  std::string Rest = ALine.substr(0, Last);
  auto First = Rest.find(' ');
  if (First == std::string::npos) {
    Result.Method = std::move(Rest);
  } else {
    Result.Method = Rest.substr(0, First);
    Result.Target = Rest.substr(First + 1);
  }
  return Result;
}

void TIdCustomHTTPServer::DecodeRequestTarget(TIdHTTPRequestInfo& ARequestInfo, const std::string& ATarget) const {
  // Parameters: the body's and the query's.
  ARequestInfo.UnparsedParams = ARequestInfo.FormParams;
  std::string Path = ATarget;
  ARequestInfo.QueryParams.clear();
  if (auto Q = ATarget.find('?'); Q != std::string::npos) {
    Path = ATarget.substr(0, Q);
    ARequestInfo.QueryParams = ATarget.substr(Q + 1);
  }
  if (!ARequestInfo.QueryParams.empty()) {
    if (ARequestInfo.UnparsedParams.empty())
      ARequestInfo.UnparsedParams = ARequestInfo.QueryParams;
    else
      ARequestInfo.UnparsedParams.append(1, '&').append(ARequestInfo.QueryParams);
  }
  if (ParseParams) {
    if (SameText(ARequestInfo.ContentType, "application/x-www-form-urlencoded"))
      ARequestInfo.DecodeParams(ARequestInfo.UnparsedParams);
    else
      ARequestInfo.DecodeParams(ARequestInfo.QueryParams);
  }

  ARequestInfo.CookieList.clear();   // decoded again once a body has been read
  ParseCookies(ARequestInfo);

  if (Path == "*") {
    ARequestInfo.Document = Path;  // the server as a whole, as OPTIONS asks
  } else {
    TIdURI URI(Path);
    ARequestInfo.Document =
        TIdURI::PercentDecode(URI.PathPart) + TIdURI::PercentDecode(URI.NamePart) + URI.ParamPart;
    if (!URI.HostPart.empty() && ARequestInfo.Host.empty()) ARequestInfo.Host = URI.HostPart;
  }
}

void TIdCustomHTTPServer::DecodeAuthorization(TIdHTTPRequestInfo& ARequestInfo) {
  std::string Value = ARequestInfo.RawHeaders.HeaderValue("Authorization");
  ARequestInfo.AuthExists = !Value.empty();
  ARequestInfo.AuthUsername.clear();
  ARequestInfo.AuthPassword.clear();
  if (Value.empty()) return;
  std::string Scheme = Value;
  std::string Credentials;
  if (auto Space = Value.find(' '); Space != std::string::npos) {
    Scheme = Value.substr(0, Space);
    Credentials = Value.substr(Space + 1);
  }
  if (!SameText(Scheme, "Basic")) throw EIdHTTPUnsupportedAuthorisationScheme();
  std::string Decoded;
  {
    TIdDecoderMIME Decoder;
    Decoded = Decoder.DecodeText(Credentials);
  }
  if (auto Colon = Decoded.find(':'); Colon != std::string::npos) {
    ARequestInfo.AuthUsername = Decoded.substr(0, Colon);
    ARequestInfo.AuthPassword = Decoded.substr(Colon + 1);
  } else {
    ARequestInfo.AuthUsername = std::move(Decoded);
  }
}

bool TIdCustomHTTPServer::DeclaredBodyTooLarge(const TIdHTTPRequestInfo& ARequestInfo, int64_t ALimit) const {
  return ARequestInfo.ContentLength > ALimit;
}

bool TIdCustomHTTPServer::ReserveMemoryBody(TBudgetHold& AHold, int64_t ABytes) {
  if (MemoryBodyBudget <= 0 || ABytes <= 0) return true;
  int64_t Held = FMemoryBodyHeld.load(std::memory_order_relaxed);
  do {
    if (Held + ABytes > MemoryBodyBudget) return false;
  } while (!FMemoryBodyHeld.compare_exchange_weak(Held, Held + ABytes, std::memory_order_relaxed));
  AHold.Held = &FMemoryBodyHeld;
  AHold.Bytes = ABytes;
  return true;
}

TIdCustomHTTPServer::TBodyState TIdCustomHTTPServer::ReadBody(TIdContext& AContext, TIdIOHandler& AIO,
                                                              TIdHTTPRequestInfo& ARequestInfo, TBudgetHold& AHold) {
  if (DeclaredBodyTooLarge(ARequestInfo, MaximumBodySize)) return TBodyState::TooLarge;

  if (OnCreatePostStream) OnCreatePostStream(AContext, ARequestInfo.PostStream);
  // Our own stream keeps its bytes in FormParams, so the body is held once.
  const bool BodyInFormParams = !ARequestInfo.PostStream;
  const int64_t Limit = BodyInFormParams ? std::min(MaximumBodySize, MaximumMemoryBodySize) : MaximumBodySize;
  const bool Chunked = ARequestInfo.TransferCoding == TIdTransferCoding::Chunked;
  const bool UntilClosed = ARequestInfo.ContentLength <= 0 && ARequestInfo.CommandType == CommandPost &&
                           !ARequestInfo.ContentLengthKnown && !Chunked;
  if (BodyInFormParams) {
    if (DeclaredBodyTooLarge(ARequestInfo, Limit)) return TBodyState::TooLarge;
    // What the body may come to: its declared length, or the bound plus the byte that
    // shows the bound passed.
    const int64_t Expected =
        ARequestInfo.ContentLength > 0 ? ARequestInfo.ContentLength : UntilClosed || Chunked ? Limit + 1 : 0;
    if (!ReserveMemoryBody(AHold, Expected)) return TBodyState::OverBudget;
  }
  ARequestInfo.FormParams.clear();
  if (BodyInFormParams) ARequestInfo.PostStream = std::make_unique<TStringBackedStream>(ARequestInfo.FormParams);
  TStream& Body = *ARequestInfo.PostStream;
  Body.SetPosition(0);

  if (ARequestInfo.ContentLength > 0) {
    // Piece by piece, so memory follows what arrives; a client that closes early ends the
    // body short or with EIdConnClosedGracefully, as one read of the whole count would.
    int64_t Remaining = ARequestInfo.ContentLength;
    while (Remaining > 0) {
      int64_t Ask = std::min(Remaining, BodyPieceSize);
      int64_t Before = Body.Position();
      AIO.ReadIntoStream(Body, Ask, false);
      int64_t Got = Body.Position() - Before;
      Remaining -= Got;
      if (Got < Ask) break;
    }
  } else if (Chunked) {
    bool Failed = false;
    switch (PourChunkedBody(AIO, Body, Limit, Failed)) {
    case TChunkedEnd::Whole: break;
    case TChunkedEnd::Malformed: return TBodyState::Malformed;
    case TChunkedEnd::TooLarge: return TBodyState::TooLarge;
    case TChunkedEnd::Closed: throw EIdConnClosedGracefully();
    }
  } else if (UntilClosed) {
    // Until the client closes, but never more than the bound plus the one byte that shows
    // the bound was passed.
    int64_t Taken = 0;
    bool Closed = false;
    while (!Closed) {
      Taken += ReadUntilClosedPiece(AIO, Body, std::min(Limit + 1 - Taken, BodyPieceSize), Closed);
      if (Taken > Limit) return TBodyState::TooLarge;
    }
  }

  Body.SetPosition(0);
  if (!BodyInFormParams) {
    int64_t Size = Body.Size();
    ARequestInfo.FormParams.assign(size_t(Size), '\0');
    if (Size > 0) Body.ReadBuffer(ARequestInfo.FormParams.data(), Size);
    Body.SetPosition(0);
  }
  return TBodyState::Read;
}

// ---------------------------------------------------------------------------
// Request cycle

bool TIdCustomHTTPServer::ServeRequest(TIdContext& AContext, TIdTCPConnection& AConnection, TIdIOHandler& AIO) {
  TBudgetHold Hold;   // outlives the request record, whose FormParams it pays for
  AIO.SetReadDeadline(RequestTimeoutMs);   // the request line and header block, altogether
  AIO.LineBudget = MaximumHeaderBlockSize > 0 ? MaximumHeaderBlockSize : -1;
  std::string Line = AIO.ReadLine();
  TIdHTTPRequestLine Parts = SplitRequestLine(Line);

  TIdHTTPRequestInfo Request;
  Request.RawCommandLine = std::move(Line);
  if (auto* SocketIO = AConnection.SocketIOHandler(); SocketIO && SocketIO->SocketBinding)
    Request.RemoteIP = SocketIO->SocketBinding->RemoteAddress;
  Request.Command = UpperCase(Parts.Method);
  Request.CommandType = HTTPCommandTypeOf(Request.Command);

  Request.RawHeaders.Clear();
  AIO.CaptureLineLimit = MaximumHeaderLineCount;
  AIO.CaptureLines([&Request](const std::string& ALine) { Request.RawHeaders.Add(ALine); }, "", true);
  AIO.LineBudget = -1;
  Request.ParseRawHeaders();
  AIO.SetReadDeadline(0);

  TIdHTTPResponseInfo Response(&AConnection, this);
  Response.AssignCloseConnection(KeepAlive ? !SameText(Request.Connection, "Keep-alive") : true);
  if (!Trim(ServerSoftware).empty()) Response.Server = ServerSoftware;

  // The body hook decides on the target and the credentials before any body byte is read.
  // A body whose length cannot be read one way is never read, nor offered to the hook.
  TBodyState State = Request.ContentLengthMalformed ? TBodyState::Malformed : TBodyState::Read;
  // Chunks are HTTP/1.1's; an older request that names them frames its body by no rule.
  if (State == TBodyState::Read && Request.TransferCoding == TIdTransferCoding::Chunked && Parts.Version != "HTTP/1.1")
    State = TBodyState::Malformed;
  if (State == TBodyState::Read && Request.TransferCoding == TIdTransferCoding::Unsupported)
    State = TBodyState::UnknownCoding;
  std::unique_ptr<TStream> GivenStream;
  const bool Decoded = State == TBodyState::Read && OnBodyStart && MayCarryBody(Request);
  if (Decoded) {
    DecodeRequestTarget(Request, Parts.Target);
    Request.Version = Parts.Version;
    DecodeAuthorization(Request);
    bool Answered = false;
    GivenStream = OnBodyStart(AContext, Request, Response, Answered);
    if (Answered) {
      GivenStream.reset();
      State = TBodyState::Answered;
    }
  }

  if (State == TBodyState::Read) {
    AIO.SetReadStallLimit(RequestTimeoutMs);   // the body: no byte for that long
    AIO.SetReadMinimumRate(MinimumBodyRate, BodyRateGraceMs);
    if (GivenStream) {
      // A client that asks first (curl does for any large upload) otherwise waits about a
      // second before it sends the body it was already allowed to send.
      if (Parts.Version == "HTTP/1.1" && SameText(Trim(Request.RawHeaders.HeaderValue("Expect")), "100-continue"))
        AIO.WriteText("HTTP/1.1 100 Continue\r\n\r\n");
      const bool Counted = Request.ContentLength > 0 || Request.ContentLengthKnown;
      bool Whole = true;
      if (Request.TransferCoding == TIdTransferCoding::Chunked) {
        switch (PourChunkedBody(AIO, *GivenStream, -1, Request.BodyStreamFailed)) {
        case TChunkedEnd::Whole: break;
        case TChunkedEnd::TooLarge:   // no bound given: cannot happen
        case TChunkedEnd::Malformed: State = TBodyState::Malformed; break;
        case TChunkedEnd::Closed: Whole = false; break;
        }
      } else {
        Whole = PourBody(AIO, *GivenStream, Counted ? std::max<int64_t>(Request.ContentLength, 0) : -1,
                         Request.BodyStreamFailed);
      }
      if (!Whole) throw EIdConnClosedGracefully();   // the stream dies with its partial body, unanswered
      // A malformed body leaves nothing: the stream goes with what it took.
      if (State == TBodyState::Read) Request.PostStream = std::move(GivenStream);
      else GivenStream.reset();
    } else {
      State = ReadBody(AContext, AIO, Request, Hold);
    }
    AIO.SetReadStallLimit(0);
    AIO.SetReadMinimumRate(0, 0);
    if (State == TBodyState::Read && (!Decoded || !Request.FormParams.empty())) {
      DecodeRequestTarget(Request, Parts.Target);   // with the body's parameters
      Request.Version = Parts.Version;
      if (!Decoded) DecodeAuthorization(Request);
    }
  }

  switch (State) {
  case TBodyState::Malformed:
    // Where this request's body ends is unknown, so nothing after it can be read either.
    Response.AssignStatus(400);
    Response.AssignCloseConnection(true);
    break;
  case TBodyState::UnknownCoding:
    // A body in a coding this server does not decode: where it ends is unknown too.
    Response.AssignStatus(501);
    Response.AssignCloseConnection(true);
    break;
  case TBodyState::TooLarge:
    // The rest of the body is never read, so the connection cannot carry another request.
    Response.AssignStatus(413);
    Response.AssignCloseConnection(true);
    break;
  case TBodyState::OverBudget:
    Response.AssignStatus(503);
    Response.CustomHeaders.SetHeaderValue("Retry-After", IntToStr(RetryAfterSeconds));
    Response.AssignCloseConnection(true);
    break;
  case TBodyState::Answered:
    Response.AssignCloseConnection(true);
    break;
  case TBodyState::Read:
    AnsweringFailures(Response, [&] {
      switch (Request.CommandType) {
      case CommandHead:
      case CommandGet:
      case CommandPost:
        FireCommandGet(AContext, Request, Response);
        break;
      default:
        FireCommandOther(AContext, Request, Response);
        break;
      }
    });
    // The body was not read to its end.
    if (Request.BodyStreamFailed) Response.AssignCloseConnection(true);
    break;
  }

  const bool Head = Request.CommandType == CommandHead;
  Response.BodyFollowsHeader = !Head;
  if (!Head && Response.BodyIsProduced()) {
    // Its header block leaves with its first bytes, so a producer that fails before them
    // still gets the answer of a failed handler.
    bool Sent = false;
    AnsweringFailures(Response, [&] {
      Response.SendBody();
      Sent = true;
    });
    if (Sent) return !Response.CloseConnection;
  }
  if (!Response.HeaderHasBeenWritten) Response.SendHeaderBlock();
  Response.BodyFollowsHeader = false;
  // A HEAD answer carries the header block GET would get, Content-Length included, but
  // never the body itself.
  if (Head) {
    Response.ContentText.clear();
    Response.DropContentStream();
    Response.ContentProducer.reset();
  } else if (!Response.ContentText.empty() || Response.ContentStream) {
    Response.SendBody();
  }
  return !Response.CloseConnection;
}   // the response record dies first, then the request record, on every path

bool TIdCustomHTTPServer::ServeConnection(TIdContext& AContext) {
  TIdTCPConnection& Connection = AContext.Connection();
  try {
    try {
      TIdIOHandler* IO = Connection.IOHandler();
      if (!IO) throw EIdClosedSocket();
      while (ServeRequest(AContext, Connection, *IO)) {
      }
    } catch (const EIdSocketError& E) {
      if (E.ErrorCode != Id_WSAECONNRESET) throw;
    } catch (const EIdClosedSocket&) {
      Connection.Hangup(true);
    }
  } catch (...) {
    Connection.Hangup(false);
    throw;
  }
  Connection.Hangup(false);
  return false;
}

// ---------------------------------------------------------------------------
// Response writing

void TIdHTTPResponseInfo::SendHeaderBlock() {
  if (HeaderHasBeenWritten) throw EIdHTTPHeaderAlreadyWritten();
  HeaderHasBeenWritten = true;

  if (!AuthRealm.empty()) {
    AssignStatus(401);
    ContentText = "<HTML><BODY><B>" + IntToStr(ResponseNo) + " " + RSHTTPUnauthorized.Text() + "</B></BODY></HTML>";
  }
  // A body made while it is sent has no length before its end unless its producer knew
  // it: otherwise the close ends it.
  const bool Produced = BodyIsProduced();
  if (Produced && ContentLength < 0) AssignCloseConnection(true);
  int64_t StreamSize = -1;   // asked once: a stream other than a file's seeks to answer
  if (ContentLength == -1) {
    if (!ContentText.empty())
      ContentLength = int64_t(ContentText.size());
    else if (ContentStream)
      ContentLength = StreamSize = SendSize(*ContentStream);
  }
  FillRawHeaders();

  TIdIOHandler& IO = ConnectionIO(TcpConnection);
  // Held back for the body only when the body surely brings bytes: its last send (or the
  // close) then pushes both out, in one segment for a small answer. A produced body's
  // header block is sent only once its first bytes are at hand.
  const bool BodyBringsBytes =
      Produced || (ContentLength > 0 &&
                   (!ContentText.empty() ||
                    (ContentStream && (StreamSize >= 0 ? StreamSize : SendSize(*ContentStream)) > 0)));
  bool Hold = BodyFollowsHeader && BodyBringsBytes;
  IO.BeginBuffering(-1);
  try {
    // The whole block in one piece of text, kept by the thread for its next answers: a
    // line and its copy per header cost two allocations each.
    thread_local std::string Block;
    Block.clear();
    auto AddLine = [](std::string_view Line) {
      const size_t From = Block.size();
      Block.append(Line);
      for (size_t I = From; I < Block.size(); ++I)
        if (Block[I] == '\r' || Block[I] == '\n') Block[I] = ' ';
      Block.append("\r\n");
    };
    Block.append("HTTP/1.1 ");
    AppendDecimal(Block, ResponseNo);
    Block.push_back(' ');
    AddLine(ResponseText);
    for (const std::string& Line : RawHeaders.Items()) AddLine(Line);
    Block.append("\r\n");
    IO.WriteText(Block);
    if (Block.capacity() > 64 * 1024) std::string().swap(Block);   // a huge block is not kept
  } catch (...) {
    IO.EndBuffering();
    throw;
  }
  IO.MoreFollows = Hold;
  try {
    IO.EndBuffering();
  } catch (...) {
    IO.MoreFollows = false;
    throw;
  }
  IO.MoreFollows = false;
}

void TIdHTTPResponseInfo::SendBody() {
  if (BodyIsProduced()) {
    SendProducedBody();
    return;
  }
  if (!HeaderHasBeenWritten) SendHeaderBlock();
  TIdIOHandler& IO = ConnectionIO(TcpConnection);
  if (!ContentText.empty()) {
    IO.WriteText(ContentText);
  } else if (ContentStream) {
    IO.WriteFromStream(*ContentStream, 0, false);   // from the start: a count of 0 rewinds
  }
  ContentText.clear();
  DropContentStream();
}

void TIdHTTPResponseInfo::SendProducedBody() {
  TIdIOHandler& IO = ConnectionIO(TcpConnection);
  // An announced length is kept to the byte: a body that would pass it or ends short of it
  // is cut, as a failure is, or the client would read the next answer out of its middle.
  const int64_t Announced = ContentLength;
  int64_t Sent = 0;
  const auto Cut = [this] {
    CutConnection(*TcpConnection);
    throw EIdSocketError(Id_WSAECONNRESET, "");
  };
  try {
    ContentProducer->Produce([this, &IO, &Sent, Announced](const void* ABytes, size_t ACount) {
      if (ACount == 0) return;
      if (Announced >= 0 && int64_t(ACount) > Announced - Sent) throw EIdException("body: longer than announced");
      if (!HeaderHasBeenWritten) SendHeaderBlock();
      IO.WriteBytes(ABytes, int64_t(ACount));
      Sent += int64_t(ACount);
    });
  } catch (const EIdSocketError&) {
    throw;   // the connection is gone already
  } catch (...) {
    if (!HeaderHasBeenWritten) throw;
    // Anything else would become a 500 page written into the middle of the body.
    Cut();
  }
  if (!HeaderHasBeenWritten) {
    BodyFollowsHeader = false;   // nothing follows: an empty body
    SendHeaderBlock();
  }
  ContentProducer.reset();
  if (Announced >= 0 && Sent != Announced) Cut();
}
