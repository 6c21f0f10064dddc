// Shared ground of the engine: the exception hierarchy's roots, replaceable message
// texts, 8-bit text helpers and the byte streams that bodies travel in.
// Everything here is usable from any thread; streams belong to one thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "IdTextFormat.h"

// ---------------------------------------------------------------------------
// Exceptions

/// Root of every error the program raises; carries the message shown or sent.
class Exception : public std::exception {
public:
  explicit Exception(std::string AMessage) : Message(std::move(AMessage)) {}
  const char* what() const noexcept override { return Message.c_str(); }
  std::string Message;
};

/// A numeric conversion or index out of its range.
class ERangeError : public Exception {
public:
  ERangeError();
};

/// The silent abort: ends an operation without a message to anybody.
class EAbort : public Exception {
public:
  EAbort();
};

/// A file stream that could not be opened: `Cannot open file "PATH". REASON`.
class EFOpenError : public Exception {
public:
  EFOpenError(const std::string& FileName, int ErrNo);
};

/// A file stream read or write that the system refused.
class EStreamError : public Exception {
public:
  using Exception::Exception;
};

/// Base of every engine error.
class EIdException : public Exception {
public:
  using Exception::Exception;
};

/// Engine errors that end a connection without anything being reported.
class EIdSilentException : public EIdException {
public:
  using EIdException::EIdException;
};

// ---------------------------------------------------------------------------
// Replaceable message texts

/// A fixed message text with a name. A file "tarvelo.strings" beside the executable
/// (lines `Name=Text`, with \r \n \t \\ escapes) may replace any text without a rebuild,
/// but only with a text of the same conversions in the same order (SameConversions); any
/// other replacement is refused with one warning on standard error and the built-in stands.
/// Declare each as a namespace-scope `inline const TResourceString`; each one is known to
/// the loader from its construction, so the file is checked whole when it is read.
class TResourceString {
public:
  TResourceString(const char* AName, const char* ADefault);
  ~TResourceString();
  TResourceString(const TResourceString&) = delete;
  TResourceString& operator=(const TResourceString&) = delete;
  /// The text in force; resolved once, then read without a lock.
  const std::string& Text() const;
  operator const std::string&() const { return Text(); }
  const char* const Name;
  const char* const Default;

private:
  friend struct TResourceRegistry;
  mutable std::once_flag Once;
  mutable std::string Resolved;
  TResourceString* Next = nullptr; // the chain of every text alive, for the loader
};

/// The strings file read at the first Text(): beside the executable. One of the program's
/// own files, whether it exists or not.
std::string ResourceOverridesFile();
/// Reads the override file again; for tests. `Path` empty means ResourceOverridesFile().
/// Texts already resolved keep what they hold.
void LoadResourceOverrides(const std::string& Path = {});

/// A resource text with its conversions filled from typed arguments (see FormatTextWith).
/// The one way to format such a text: whatever the strings file holds, it is never a
/// printf format.
template <typename... TArgs>
std::string FormatText(const TResourceString& AText, const TArgs&... Args) {
  return FormatTextWith(AText.Text(), {TFormatArg(Args)...});
}

// ---------------------------------------------------------------------------
// Text helpers (8-bit text, one byte per character, never converted)

/// printf-style formatting into a std::string, for formats written in our code: a format
/// that is not a literal does not compile, so no replaceable text can become one (those
/// go through FormatText).
std::string Format(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));
// For every file that includes this one: printf-family calls take literal formats only.
#pragma GCC diagnostic error "-Wformat"
#pragma GCC diagnostic error "-Wformat-nonliteral"

std::string IntToStr(int64_t Value);
/// Letters A to Z to a to z; every other byte unchanged.
std::string LowerCase(std::string_view S);
std::string UpperCase(std::string_view S);
/// Drops blanks and control characters (every byte <= 32) at both ends.
std::string Trim(std::string_view S);
std::string TrimLeft(std::string_view S);
std::string TrimRight(std::string_view S);
/// The value of a hexadecimal digit in either case; -1 for any other character.
int HexDigitValue(char C);
/// Equal without regard to the case of A to Z.
bool SameText(std::string_view A, std::string_view B);
/// The folder of the running executable, with a trailing '/'.
std::string ExecutableFolder();

/// Days since 1899-12-30, the fraction being the time of day; 0 means unset.
/// Each field says whether it holds GMT or local time.
using TDateTime = double;
TDateTime UnixToDateTime(double UnixSeconds);
double DateTimeToUnix(TDateTime Value);
TDateTime NowUTC();
TDateTime NowLocal();
/// The local offset from UTC at the given UTC moment, in days (east positive).
double LocalOffsetDays(TDateTime UTC);

// ---------------------------------------------------------------------------
// Byte streams

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

/// A positioned byte stream with 64-bit sizes.
class TStream {
public:
  virtual ~TStream() = default;
  /// Reads up to Count bytes at the position; returns how many were read (0 at the end).
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  /// Writes Count bytes at the position; returns how many were written.
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual void SetSize(int64_t NewSize) = 0;
  /// The operating system's descriptor behind the stream, or -1 (lets a sender use sendfile).
  virtual int Handle() const { return -1; }

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t Value) { Seek(Value, TSeekOrigin::soBeginning); }
  int64_t Size();
  void WriteBuffer(const void* Buffer, int64_t Count);
  void ReadBuffer(void* Buffer, int64_t Count);
};

/// Bytes held in memory.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string_view Bytes) : Data(Bytes.begin(), Bytes.end()) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  const std::vector<char>& Bytes() const { return Data; }
  std::string DataString() const { return std::string(Data.begin(), Data.end()); }

private:
  std::vector<char> Data;
  int64_t Pos = 0;
};

/// A stream over a string that somebody else owns (and that outlives the stream): the bytes
/// live once, in that string, however they are read or written.
class TStringBackedStream : public TStream {
public:
  explicit TStringBackedStream(std::string& ATarget) : Data(ATarget) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;

private:
  std::string& Data;
  int64_t Pos = 0;
};

/// A file opened through the operating system; closed when destroyed.
class TFileStream : public TStream {
public:
  enum TMode { fmOpenRead, fmCreate, fmOpenReadWrite };
  /// Throws EFOpenError naming the full path and the open's own reason.
  TFileStream(const std::string& FileName, TMode Mode);
  /// Opens for reading without ever waiting (a FIFO or a device answers at once) and asks
  /// the open file's status. Null with AError set to the open's errno when it fails.
  static std::unique_ptr<TFileStream> OpenForReadingNoWait(const std::string& FileName, int& AError);
  /// EFOpenError for FileName (shown as its full path when that can be had) and AError.
  [[noreturn]] static void RaiseOpenError(const std::string& FileName, int AError);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  int Handle() const override { return Fd; }
  const std::string& FileName() const { return Name; }
  /// The open file's status, asked of the system once and kept until this stream writes:
  /// whoever sizes and sends a file then agrees on one size. False when it cannot be had.
  bool Status(struct stat& Out);

private:
  TFileStream(int AFd, const std::string& FileName) : Fd(AFd), Name(FileName) {}
  int Fd = -1;
  std::string Name;
  bool Known = false;
  struct stat Kept {};
};

/// The size a sender goes by: a regular file stream's from its kept status (one size for
/// whoever asks while it is sent, and no seeking), any other stream's from Size().
int64_t SendSize(TStream& AStream);
