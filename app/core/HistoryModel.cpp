/*
 * Holds a bounded list of text lines that several threads may append to, and writes such lists to
 * disk. Append and Clear change the deque under Lock and then raise Changes, so a reader can poll
 * that counter without the lock and copy lines only once it has moved. Appended rises with appends
 * alone, and LinesAfter uses it to work out what a caller has not had yet. SaveHistoryFile works
 * on a plain vector and takes no lock.
 */
#include "HistoryModel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

std::string EscapeControls(std::string_view Value) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string Out;
  Out.reserve(Value.size());
  for (char C : Value) {
    // Where char is signed, a UTF-8 byte of 0x80 or more would be negative and pass for a control;
    // unsigned, it is copied as it is. A tab (9) becomes "%09".
    auto B = static_cast<unsigned char>(C);
    if (B < 32 || B == 127) {
      Out += '%';
      Out += Hex[B >> 4];
      Out += Hex[B & 15];
    } else {
      Out += C;
    }
  }
  return Out;
}

namespace {

/// The process's file creation mask, read without changing it (umask() would, for every thread).
mode_t CurrentUmask() {
  FILE* Status = std::fopen("/proc/self/status", "r");
  mode_t Mask = 022;
  if (!Status) return Mask;
  char Line[256];
  while (std::fgets(Line, sizeof Line, Status))
    if (std::strncmp(Line, "Umask:", 6) == 0) {
      // The mask is printed in octal, so "0022" must be read in base 8.
      Mask = mode_t(std::strtoul(Line + 6, nullptr, 8));
      break;
    }
  std::fclose(Status);
  return Mask;
}

} // namespace

THistoryModel::THistoryModel() = default;

void THistoryModel::Append(std::string Line) {
  std::lock_guard Guard(Lock);
  Entries.push_back(std::move(Line));
  if (Entries.size() > MaxLines) Entries.pop_front();
  ++Appended;
  Changes.fetch_add(1, std::memory_order_release);
}

void THistoryModel::Clear() {
  std::lock_guard Guard(Lock);
  Entries.clear();
  Changes.fetch_add(1, std::memory_order_release);
}

std::vector<std::string> THistoryModel::Lines(uint64_t* ChangesSeen) const {
  std::lock_guard Guard(Lock);
  std::vector<std::string> Out(Entries.begin(), Entries.end());
  if (ChangesSeen) *ChangesSeen = Changes.load(std::memory_order_acquire);
  return Out;
}

size_t THistoryModel::LineCount() const {
  std::lock_guard Guard(Lock);
  return Entries.size();
}

std::vector<std::string> THistoryModel::LinesAfter(uint64_t& Seen) const {
  std::lock_guard Guard(Lock);
  // With Appended 250, Seen 100 and 100 lines held, New is 150 and Kept 100. After a Clear,
  // Entries can also be shorter than New. A Seen beyond Appended gives 0 instead of wrapping
  // around.
  const uint64_t New = Appended > Seen ? Appended - Seen : 0;
  const size_t Kept = size_t(std::min<uint64_t>(New, Entries.size()));
  Seen = Appended;
  return std::vector<std::string>(Entries.end() - long(Kept), Entries.end());
}

void SaveHistoryFile(const std::vector<std::string>& Lines, const std::string& FileName) {
  std::error_code Ec;
  auto Absolute = std::filesystem::absolute(FileName, Ec);
  std::string Full = Ec ? FileName : Absolute.lexically_normal().string();
  auto Fail = [&Full](int ErrNo) {
    return Exception(FormatText(SHistoryCreateError, Full.c_str(), std::strerror(ErrNo)));
  };

  std::string Data;
  for (const auto& Line : Lines) {
    Data += Line;
    Data += "\r\n";
  }

  // The same folder means the same file system, which rename() needs to replace the file in one
  // step.
  std::string Temp = Full + ".XXXXXX";
  int Fd = ::mkstemp(Temp.data());
  if (Fd < 0) throw Fail(errno);
  struct stat Old {};
  (void)::fchmod(Fd, ::stat(Full.c_str(), &Old) == 0 ? (Old.st_mode & 07777) : (0666 & ~CurrentUmask()));
  int Error = 0;
  // write() may take only part of the data, so Done moves on by what was taken.
  for (size_t Done = 0; Done < Data.size() && !Error;) {
    ssize_t N = ::write(Fd, Data.data() + Done, Data.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) Error = N < 0 ? errno : EIO;
    else Done += size_t(N);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!Error && ::fsync(Fd) != 0) Error = errno;
  if (::close(Fd) != 0 && !Error) Error = errno;
  if (!Error && ::rename(Temp.c_str(), Full.c_str()) != 0) Error = errno;
  if (Error) {
    ::unlink(Temp.c_str());
    throw Fail(Error);
  }
}
