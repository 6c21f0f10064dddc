// Message texts and exceptions of the connection I/O and the byte queue.
// Raised on the connection's thread; the socket layer's own errors live in IdStack.h.
#pragma once

#include "IdGlobal.h"
#include "IdStack.h"

inline const TResourceString RSNotConnected{"RSNotConnected", "Not Connected"};
inline const TResourceString RSStatusDisconnected{"RSStatusDisconnected", "Disconnected."};
inline const TResourceString RSReadTimeout{"RSReadTimeout", "Read Timeout"};
inline const TResourceString RSReadLnMaxLineLengthExceeded{"RSReadLnMaxLineLengthExceeded",
                                                           "Max line length exceeded."};
inline const TResourceString RSMaximumNumberOfCaptureLineExceeded{"RSMaximumNumberOfCaptureLineExceeded",
                                                                  "Maximum number of line allowed exceeded"};
inline const TResourceString RSObjectTypeNotSupported{"RSObjectTypeNotSupported", "Object type not supported."};
inline const TResourceString RSNotEnoughDataInBuffer{"RSNotEnoughDataInBuffer", "Not enough data in buffer."};
inline const TResourceString RSTooMuchDataInBuffer{"RSTooMuchDataInBuffer", "Too much data in buffer."};
inline const TResourceString RSNoDataToRead{"RSNoDataToRead", "No data to read."};
inline const TResourceString RSBufferMissingTerminator{"RSBufferMissingTerminator",
                                                       "Buffer terminator must be specified."};
inline const TResourceString RSBufferInvalidStartPos{"RSBufferInvalidStartPos", "Buffer start position is invalid."};

/// The socket was closed (by this side, e.g. the server's stop) under a waiting read.
class EIdClosedSocket : public EIdException {
public:
  EIdClosedSocket() : EIdException(RSStatusDisconnected.Text()) {}
  using EIdException::EIdException;
};

class EIdReadTimeout : public EIdException {
public:
  EIdReadTimeout() : EIdException(RSReadTimeout.Text()) {}
  using EIdException::EIdException;
};

class EIdReadLnMaxLineLengthExceeded : public EIdException {
public:
  EIdReadLnMaxLineLengthExceeded() : EIdException(RSReadLnMaxLineLengthExceeded.Text()) {}
  using EIdException::EIdException;
};

class EIdMaxCaptureLineExceeded : public EIdException {
public:
  EIdMaxCaptureLineExceeded() : EIdException(RSMaximumNumberOfCaptureLineExceeded.Text()) {}
  using EIdException::EIdException;
};

/// "Not enough data in buffer. (count/used)".
class EIdNotEnoughDataInBuffer : public EIdException {
public:
  using EIdException::EIdException;
};

class EIdTooMuchDataInBuffer : public EIdException {
public:
  EIdTooMuchDataInBuffer() : EIdException(RSTooMuchDataInBuffer.Text()) {}
  using EIdException::EIdException;
};

class EIdIoHandler : public EIdException {
public:
  using EIdException::EIdException;
};

/// A stream count above 2147483647 with a 32-bit count prefix asked for; empty message.
class EIdIoHandlerRequiresLargeStream : public EIdIoHandler {
public:
  EIdIoHandlerRequiresLargeStream() : EIdIoHandler(std::string()) {}
  using EIdIoHandler::EIdIoHandler;
};

class EIdTCPConnectionError : public EIdException {
public:
  using EIdException::EIdException;
};

/// The source stream ran dry before its count.
class EIdNoDataToRead : public EIdTCPConnectionError {
public:
  EIdNoDataToRead() : EIdTCPConnectionError(RSNoDataToRead.Text()) {}
  using EIdTCPConnectionError::EIdTCPConnectionError;
};

class EIdObjectTypeNotSupported : public EIdTCPConnectionError {
public:
  EIdObjectTypeNotSupported() : EIdTCPConnectionError(RSObjectTypeNotSupported.Text()) {}
  using EIdTCPConnectionError::EIdTCPConnectionError;
};
