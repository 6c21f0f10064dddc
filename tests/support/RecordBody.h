// The body a response record holds, collected as the writer would send it but without a
// connection: for tests that run a handler on a record of their own.
#pragma once

#include <string>

class TIdHTTPResponseInfo;

namespace testsupport {

/// Where a record's body comes from, in the writer's order.
enum class TBodyKind { None, Text, Stream, Produced };

struct TRecordBody {
  TBodyKind Kind = TBodyKind::None;
  std::string Bytes;
};

/// ContentText, else ContentStream from its start, else what ContentProducer writes (it is
/// run, and dropped after, as the writer does). The challenge of a realm is not made here.
TRecordBody RecordBody(TIdHTTPResponseInfo& AResponse);

} // namespace testsupport
