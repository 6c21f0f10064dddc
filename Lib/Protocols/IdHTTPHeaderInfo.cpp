#include "IdHTTPHeaderInfo.h"

#include <charconv>
#include <utility>
#include <vector>

#include "IdGlobalProtocols.h"
#include "IdURI.h"

// ---------------------------------------------------------------------------
// Status texts

const std::string& TIdStatusTexts::operator[](int ANumber) const {
  static const std::pair<int, const TResourceString*> Table[] = {
      {100, &RSHTTPContinue},
      {200, &RSHTTPOK},
      {201, &RSHTTPCreated},
      {202, &RSHTTPAccepted},
      {203, &RSHTTPNonAuthoritativeInformation},
      {204, &RSHTTPNoContent},
      {205, &RSHTTPResetContent},
      {206, &RSHTTPPartialContent},
      {207, &RSHTTPMultiStatus},
      {301, &RSHTTPMovedPermanently},
      {302, &RSHTTPMovedTemporarily},
      {303, &RSHTTPSeeOther},
      {304, &RSHTTPNotModified},
      {305, &RSHTTPUseProxy},
      {400, &RSHTTPBadRequest},
      {401, &RSHTTPUnauthorized},
      {403, &RSHTTPForbidden},
      {404, &RSHTTPNotFound},
      {405, &RSHTTPMethodNotAllowed},
      {406, &RSHTTPNotAcceptable},
      {407, &RSHTTPProxyAuthenticationRequired},
      {408, &RSHTTPRequestTimeout},
      {409, &RSHTTPConflict},
      {410, &RSHTTPGone},
      {411, &RSHTTPLengthRequired},
      {412, &RSHTTPPreconditionFailed},
      {413, &RSHTTPRequestEntityToLong},
      {414, &RSHTTPRequestURITooLong},
      {415, &RSHTTPUnsupportedMediaType},
      {416, &RSHTTPRequestedRangeNotSatisfiable},
      {421, &RSHTTPMisdirectedRequest},
      {423, &RSHTTPLocked},
      {424, &RSHTTPFailedDependency},
      {429, &RSHTTPTooManyRequests},
      {500, &RSHTTPInternalServerError},
      {501, &RSHTTPNotImplemented},
      {502, &RSHTTPBadGateway},
      {503, &RSHTTPServiceUnavailable},
      {504, &RSHTTPGatewayTimeout},
      {505, &RSHTTPHTTPVersionNotSupported},
      {507, &RSHTTPInsufficientStorage},
  };
  for (const auto& [Number, Text] : Table)
    if (Number == ANumber) return Text->Text();
  return RSHTTPUnknownResponseCode.Text();
}

// ---------------------------------------------------------------------------
// Declared body length

TIdDeclaredLength ReadDeclaredLength(const TIdHeaderList& AHeaders) {
  using TState = TIdDeclaredLength::TState;
  std::vector<std::string> Values;   // unfolded and trimmed by the list
  AHeaders.CollectValues("Content-Length", &Values);
  TIdDeclaredLength Result;
  for (const std::string& Value : Values) {
    std::string_view Rest = Value;
    for (;;) {
      const size_t Comma = Rest.find(',');
      std::string_view Element = Rest.substr(0, Comma);
      while (!Element.empty() && (Element.front() == ' ' || Element.front() == '\t')) Element.remove_prefix(1);
      while (!Element.empty() && (Element.back() == ' ' || Element.back() == '\t')) Element.remove_suffix(1);
      const bool Digits = !Element.empty() && Element.find_first_not_of("0123456789") == std::string_view::npos;
      int64_t Count = 0;
      // from_chars alone would take a sign; the digits test keeps it out.
      const auto [End, Error] = std::from_chars(Element.data(), Element.data() + Element.size(), Count);
      if (!Digits || Error != std::errc() || End != Element.data() + Element.size() ||
          (Result.State == TState::Count && Count != Result.Count))
        return {TState::Malformed, -1};
      Result = {TState::Count, Count};
      if (Comma == std::string_view::npos) break;
      Rest.remove_prefix(Comma + 1);
    }
  }
  return Result;
}

TIdTransferCoding ReadTransferCoding(const TIdHeaderList& AHeaders) {
  std::vector<std::string> Values;
  AHeaders.CollectValues("Transfer-Encoding", &Values);
  if (Values.empty()) return TIdTransferCoding::None;
  if (Values.size() != 1) return TIdTransferCoding::Unsupported;
  std::string_view Value = Values.front();
  while (!Value.empty() && (Value.front() == ' ' || Value.front() == '\t')) Value.remove_prefix(1);
  while (!Value.empty() && (Value.back() == ' ' || Value.back() == '\t')) Value.remove_suffix(1);
  return SameText(std::string(Value), "chunked") ? TIdTransferCoding::Chunked : TIdTransferCoding::Unsupported;
}

int64_t ReadChunkSize(std::string_view ALine) {
  constexpr size_t MaxDigits = 15;   // below 2^60: no sum of sizes overflows
  int64_t Size = 0;
  size_t Digits = 0;
  for (; Digits < ALine.size(); ++Digits) {
    const char C = ALine[Digits];
    int Value = C >= '0' && C <= '9' ? C - '0' : C >= 'a' && C <= 'f' ? C - 'a' + 10 : C >= 'A' && C <= 'F' ? C - 'A' + 10 : -1;
    if (Value < 0) break;
    if (Digits == MaxDigits) return -1;
    Size = Size * 16 + Value;
  }
  if (Digits == 0) return -1;
  std::string_view Rest = ALine.substr(Digits);
  while (!Rest.empty() && (Rest.front() == ' ' || Rest.front() == '\t')) Rest.remove_prefix(1);
  if (Rest.empty() ? Digits < ALine.size() : Rest.front() != ';') return -1;
  return Size;
}

// ---------------------------------------------------------------------------
// Entity level

TIdEntityHeaderInfo::TIdEntityHeaderInfo() { TIdEntityHeaderInfo::ResetFields(); }

void TIdEntityHeaderInfo::ResetFields() {
  Connection.clear();
  ContentVersion.clear();
  ContentEncoding.clear();
  ContentLanguage.clear();
  ContentType.clear();
  ContentLength = -1;
  ContentLengthKnown = false;
  ContentLengthMalformed = false;
  TransferCoding = TIdTransferCoding::None;
  ContentRangeStart = 0;
  ContentRangeEnd = 0;
  ContentRangeInstanceLength = 0;
  Date = 0;
  Expires = 0;
  LastModified = 0;
  RawHeaders.Clear();
}

namespace {
// The text before the first Sep (all when none); S keeps the text after it.
std::string_view Fetch(std::string_view& S, char Sep) {
  // Both pieces are views into the caller's text, which must outlive them; nothing is copied.
  size_t P = S.find(Sep);
  std::string_view Head = S.substr(0, P);
  S = P == std::string_view::npos ? std::string_view() : S.substr(P + 1);
  return Head;
}
}  // namespace

void TIdEntityHeaderInfo::ParseRawHeaders() {
  Connection = RawHeaders.HeaderValue("Connection");
  ContentVersion = RawHeaders.HeaderValue("Content-Version");
  ContentEncoding = RawHeaders.HeaderValue("Content-Encoding");
  ContentLanguage = RawHeaders.HeaderValue("Content-Language");
  ContentType = RawHeaders.HeaderValue("Content-Type");
  const TIdDeclaredLength Declared = ReadDeclaredLength(RawHeaders);
  ContentLength = Declared.Count;
  ContentLengthKnown = Declared.State == TIdDeclaredLength::TState::Count;
  ContentLengthMalformed = Declared.State == TIdDeclaredLength::TState::Malformed;
  TransferCoding = ReadTransferCoding(RawHeaders);
  // Two framings of one body: a reader in front could take the other one and hide a
  // request inside this one.
  if (TransferCoding != TIdTransferCoding::None && Declared.State != TIdDeclaredLength::TState::Absent)
    ContentLengthMalformed = true;

  ContentRangeStart = ContentRangeEnd = ContentRangeInstanceLength = 0;
  if (RawHeaders.IndexOfHeader("Content-Range") >= 0) {
    // "bytes 0-499/1234": unit, range, instance length.
    std::string Value = RawHeaders.HeaderValue("Content-Range");
    std::string_view Rest = Value;
    Fetch(Rest, ' ');
    std::string_view Range = Fetch(Rest, '/');
    std::string_view Instance = Fetch(Rest, ' ');
    std::string_view Start = Fetch(Range, '-');
    ContentRangeStart = StrToInt64Def(Trim(Start), 0);
    ContentRangeEnd = StrToInt64Def(Trim(Range), 0);
    ContentRangeInstanceLength = StrToInt64Def(Trim(Instance), 0);
  }

  Date = HttpDateToLocal(RawHeaders.HeaderValue("Date"));
  LastModified = HttpDateToLocal(RawHeaders.HeaderValue("Last-Modified"));
  std::string ExpiresText = RawHeaders.HeaderValue("Expires");
  int32_t Seconds = StrToInt32Def(Trim(ExpiresText), -1);
  Expires = Seconds != -1 ? NowLocal() + Seconds / 86400.0 : HttpDateToLocal(ExpiresText);
  Pragma = RawHeaders.HeaderValue("Pragma");
}

void TIdEntityHeaderInfo::FillRawHeaders() {
  RawHeaders.Clear();
  auto SetIf = [this](bool Condition, std::string_view Name, const std::string& Value) {
    if (Condition) RawHeaders.SetHeaderValue(Name, Value);
  };
  SetIf(!Connection.empty(), "Connection", Connection);
  SetIf(!ContentVersion.empty(), "Content-Version", ContentVersion);
  SetIf(!ContentEncoding.empty(), "Content-Encoding", ContentEncoding);
  SetIf(!ContentLanguage.empty(), "Content-Language", ContentLanguage);
  SetIf(!ContentType.empty(), "Content-Type", ContentType);
  SetIf(ContentLength >= 0, "Content-Length", IntToStr(ContentLength));
  SetIf(!CacheControl.empty(), "Cache-control", CacheControl);
  // HttpDateText converts nothing, so a value written here has to be in GMT already. 0 means not
  // set and writes no line.
  if (Date > 0) RawHeaders.SetHeaderValue("Date", HttpDateText(Date));
  if (Expires > 0) RawHeaders.SetHeaderValue("Expires", HttpDateText(Expires));
  SetIf(!Pragma.empty(), "Pragma", Pragma);
  // Line by line: a line break inside a custom line must not make a line of its own.
  for (const std::string& Line : CustomHeaders.Items())
    if (!Line.empty()) RawHeaders.Add(Line);
}

// ---------------------------------------------------------------------------
// Requests

namespace {
constexpr std::pair<const char*, THTTPCommandType> CommandTable[] = {
    {"UNKNOWN", CommandUnknown}, {"HEAD", CommandHead},   {"GET", CommandGet},
    {"POST", CommandPost},       {"DELETE", CommandDelete}, {"PUT", CommandPut},
    {"TRACE", CommandTrace},     {"OPTIONS", CommandOptions},
};
} // namespace

std::vector<std::string_view> HTTPCommandNames() {
  std::vector<std::string_view> Names;
  for (const auto& [Name, Code] : CommandTable)
    if (Code != CommandUnknown) Names.emplace_back(Name);
  return Names;
}

THTTPCommandType HTTPCommandTypeOf(std::string_view ACommand) {
  for (const auto& [Name, Code] : CommandTable)
    if (SameText(ACommand, Name)) return Code;
  return CommandUnknown;
}

void TIdRequestHeaderInfo::ParseRawHeaders() {
  TIdEntityHeaderInfo::ParseRawHeaders();
  Accept = RawHeaders.HeaderValue("Accept");
  AcceptCharSet = RawHeaders.HeaderValue("Accept-Charset");
  AcceptEncoding = RawHeaders.HeaderValue("Accept-Encoding");
  AcceptLanguage = RawHeaders.HeaderValue("Accept-Language");
  Host = RawHeaders.HeaderValue("Host");
  From = RawHeaders.HeaderValue("From");
  Referer = RawHeaders.HeaderValue("Referer");
  UserAgent = RawHeaders.HeaderValue("User-Agent");
  std::string RangeValue = RawHeaders.HeaderValue("Range");
  // "bytes=0-499" is kept as "0-499": the unit is dropped unchecked, and a value without '='
  // leaves Range empty.
  size_t Eq = RangeValue.find('=');
  Range = Eq == std::string::npos ? std::string() : RangeValue.substr(Eq + 1);
}

TIdHTTPRequestInfo::TIdHTTPRequestInfo() {
  CommandType = CommandUnknown;
  ContentLength = -1;
  ContentLengthKnown = false;
}

void TIdHTTPRequestInfo::DecodeParams(std::string_view AText) {
  Params.clear();
  // Pieces past IdMaximumRequestPieces are dropped, which bounds the list however long the text
  // is. An empty piece between two '&' counts as a parameter, while a single '&' at the end adds
  // none.
  while (!AText.empty() && Params.size() < IdMaximumRequestPieces) {
    std::string Piece(Fetch(AText, '&'));
    // Splitting and the '+' replacement come before percent decoding, so that an encoded '&' or
    // '+' stays data: "a=1+2%2B3" becomes "a=1 2+3".
    for (char& C : Piece)
      if (C == '+') C = ' ';
    Params.push_back(TIdURI::PercentDecode(Piece));
  }
}

// ---------------------------------------------------------------------------
// Responses

TIdResponseHeaderInfo::TIdResponseHeaderInfo() { ResetResponseHeaderFields(); }

void TIdResponseHeaderInfo::ResetFields() {
  // The base clears ContentType, so it has to run before the response defaults are set, or
  // text/html would be lost.
  TIdEntityHeaderInfo::ResetFields();
  ResetResponseHeaderFields();
}

void TIdResponseHeaderInfo::ResetResponseHeaderFields() {
  ContentType = "text/html";
  Location.clear();
  // Leaves Server empty; the TIdHTTPResponseInfo constructor sets its own token after this has
  // run.
  Server.clear();
  AcceptRanges.clear();
}

void TIdResponseHeaderInfo::FillRawHeaders() {
  TIdEntityHeaderInfo::FillRawHeaders();
  if (ContentRangeEnd > 0 || ContentRangeInstanceLength > 0) {
    std::string Range = ContentRangeEnd > 0
                            ? IntToStr(ContentRangeStart) + "-" + IntToStr(ContentRangeEnd)
                            : std::string("*");
    std::string Instance = ContentRangeInstanceLength > 0 ? IntToStr(ContentRangeInstanceLength) : "*";
    RawHeaders.SetHeaderValue("Content-Range", "bytes " + Range + "/" + Instance);
  }
  if (!AcceptRanges.empty()) RawHeaders.SetHeaderValue("Accept-Ranges", AcceptRanges);
}

TIdHTTPResponseInfo::TIdHTTPResponseInfo(TIdTCPConnection* AConnection, TIdCustomHTTPServer* AServer)
    : TcpConnection(AConnection), HTTPServer(AServer) {
  FreeContentStream = true;
  ContentLength = -1;
  RawHeaders.FoldOnWrite = false;
  Server = IdServerToken;
  ContentType = "text/html";
  AssignStatus(200);
}

TIdHTTPResponseInfo::~TIdHTTPResponseInfo() { DropContentStream(); }

void TIdHTTPResponseInfo::FillRawHeaders() {
  TIdResponseHeaderInfo::FillRawHeaders();
  // Set again so that a Content-Type or Content-Length line among the custom ones is overridden.
  if (!ContentType.empty()) RawHeaders.SetHeaderValue("Content-Type", ContentType);
  if (ContentLength >= 0) RawHeaders.SetHeaderValue("Content-Length", IntToStr(ContentLength));
  if (!Server.empty()) RawHeaders.SetHeaderValue("Server", Server);
  if (!Location.empty()) RawHeaders.SetHeaderValue("Location", Location);
  if (LastModified > 0) RawHeaders.SetHeaderValue("Last-Modified", HttpDateText(LastModified));
  // Depends on AuthRealm alone, whatever the status number is.
  if (!AuthRealm.empty()) RawHeaders.SetHeaderValue("WWW-Authenticate", "Basic realm=\"" + AuthRealm + "\"");
}

void TIdHTTPResponseInfo::AssignStatus(int ANumber) {
  ResponseNo = ANumber;
  // Overwrites any text set before, so a custom ResponseText must be assigned after the status.
  ResponseText = StatusTexts[ANumber];
  // A 404 also ends the connection. Assigning another status later does not take that back; it
  // needs AssignCloseConnection(false).
  if (ANumber == 404) AssignCloseConnection(true);
}

void TIdHTTPResponseInfo::AssignCloseConnection(bool AFlag) {
  // The flag and the header field are set together, so that the client is told what the flag says;
  // changing just one would make them disagree.
  CloseConnection = AFlag;
  Connection = AFlag ? "close" : "keep-alive";
}

void TIdHTTPResponseInfo::DropContentStream() {
  // The smart pointer would delete the stream in either case, so a stream that belongs to someone
  // else must be released first. ContentStream is null afterwards, which makes a second call, such
  // as the destructor's, harmless.
  if (FreeContentStream)
    ContentStream.reset();
  else
    (void)ContentStream.release();  // somebody else owns it
}
