// Partial and conditional answers for served files: reading a Range header against a
// file's size, and the stream that exposes one byte range of an open file as a body.
// The stream is owned by the response record; both are used by one connection thread.
#pragma once

#include "IdGlobal.h"

#include <cstdint>
#include <memory>
#include <string_view>

inline const TResourceString SRangeWriteError{"SRangeWriteError", "Stream write error"};

/// What one Range header value asks of a file of a given size.
struct TByteRange {
  enum TKind {
    brWhole,          // no usable single byte range: the whole file, 200
    brPartial,        // bytes First..Last, both within the file, 206
    brUnsatisfiable,  // a well-formed range that selects nothing, 416
  };
  TKind Kind = brWhole;
  int64_t First = 0;
  int64_t Last = -1;
};

/// Reads "bytes=a-b", "bytes=a-" or "bytes=-n" against ASize; a Last beyond the end is
/// clamped. Malformed text, another unit, an end before its start or several ranges give
/// brWhole; a start at or past the end, "-0" and any range of an empty file brUnsatisfiable.
TByteRange ParseByteRange(std::string_view AValue, int64_t ASize);

/// Bytes First..Last of an open file as a stream of their own: position 0 is byte First,
/// the size is Last - First + 1. The position is the file descriptor's own offset, so
/// Handle() may be given to sendfile, which reads from and advances that offset.
class TFileRangeStream : public TStream {
public:
  /// Takes the file; 0 <= AFirst <= ALast. The stream starts at its position 0.
  TFileRangeStream(std::unique_ptr<TFileStream> AFile, int64_t AFirst, int64_t ALast);
  /// Never past the range's last byte; 0 at its end.
  int64_t Read(void* Buffer, int64_t Count) override;
  /// Read-only: raises EStreamError.
  int64_t Write(const void* Buffer, int64_t Count) override;
  /// Positions are kept within 0..size.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  /// Read-only: raises EStreamError.
  void SetSize(int64_t NewSize) override;
  int Handle() const override { return File->Handle(); }

private:
  std::unique_ptr<TFileStream> File;
  int64_t First;
  int64_t Length;
};
