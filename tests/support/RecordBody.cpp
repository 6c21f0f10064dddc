/*
 * Turns a response record into a body kind and its bytes by taking the first source that is set:
 * text, then stream, then producer.
 */
#include "RecordBody.h"

#include "IdHTTPHeaderInfo.h"

namespace testsupport {

TRecordBody RecordBody(TIdHTTPResponseInfo& AResponse) {
  TRecordBody Body;
  if (!AResponse.ContentText.empty()) {
    Body = {TBodyKind::Text, AResponse.ContentText};
  } else if (AResponse.ContentStream) {
    TStream& Stream = *AResponse.ContentStream;
    Body = {TBodyKind::Stream, std::string(size_t(Stream.Size()), '\0')};
    // Rewinds first, as a handler that filled the stream may have left its position at the end.
    Stream.SetPosition(0);
    Stream.ReadBuffer(Body.Bytes.data(), int64_t(Body.Bytes.size()));
  } else if (AResponse.ContentProducer) {
    Body.Kind = TBodyKind::Produced;
    AResponse.ContentProducer->Produce(
        [&Body](const void* ABytes, size_t ACount) { Body.Bytes.append(static_cast<const char*>(ABytes), ACount); });
    // A second call on this record finds no producer and reports None.
    AResponse.ContentProducer.reset();
  }
  return Body;
}

} // namespace testsupport
