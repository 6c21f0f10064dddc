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

std::string EscapeLayoutBreaks(std::string_view Line) {
  static const char Hex[] = "0123456789ABCDEF";
  static const std::string_view Breaks[] = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xB7\x90",
                                            "\xEF\xB7\x91"};
  std::string Out;
  Out.reserve(Line.size());
  for (size_t I = 0; I < Line.size();) {
    size_t Length = 0;
    if (static_cast<unsigned char>(Line[I]) >= 0xC2)
      for (std::string_view B : Breaks)
        if (Line.substr(I, B.size()) == B) Length = B.size();
    if (Length == 0) {
      Out += Line[I++];
      continue;
    }
    for (size_t K = 0; K < Length; ++K, ++I) {
      auto B = static_cast<unsigned char>(Line[I]);
      Out += '%';
      Out += Hex[B >> 4];
      Out += Hex[B & 15];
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
      Mask = mode_t(std::strtoul(Line + 6, nullptr, 8));
      break;
    }
  std::fclose(Status);
  return Mask;
}

} // namespace

THistoryModel::THistoryModel() = default;

std::vector<size_t> THistoryModel::StartsOf(const TRowStartsFunction* Function, const std::string& Text) const {
  if (!Function || !*Function) return {0};
  std::vector<size_t> Starts = (*Function)(Text);
  // A wrap function that answers nonsense must not break the cap: one row then.
  bool Valid = !Starts.empty() && Starts[0] == 0;
  for (size_t I = 1; Valid && I < Starts.size(); ++I)
    Valid = Starts[I] > Starts[I - 1] && Starts[I] < Text.size();
  if (!Valid) return {0};
  return Starts;
}

void THistoryModel::Append(std::string Line) {
  if (EscapeBreaks.load()) Line = EscapeLayoutBreaks(Line);
  std::shared_ptr<const TRowStartsFunction> Function;
  {
    std::lock_guard Guard(Lock);
    Function = RowStarts;
  }
  std::vector<size_t> Starts = StartsOf(Function.get(), Line);  // measuring outside the lock
  std::lock_guard Guard(Lock);
  if (RowStarts != Function) Starts = StartsOf(RowStarts.get(), Line);
  TotalRows += int(Starts.size());
  Entries.push_back({std::move(Line), std::move(Starts)});
  ApplyCap();
  Changes.fetch_add(1, std::memory_order_release);
}

void THistoryModel::ApplyCap() {
  while (TotalRows > MaxRows && !Entries.empty()) {
    TLine& First = Entries.front();
    size_t Excess = size_t(TotalRows - MaxRows);
    if (First.RowStarts.size() <= Excess) {
      TotalRows -= int(First.RowStarts.size());
      Entries.pop_front();
      continue;
    }
    // Only the first rows of a wrapped line go; the rest stays as the first line.
    size_t Cut = First.RowStarts[Excess];
    First.Text.erase(0, Cut);
    First.RowStarts.erase(First.RowStarts.begin(), First.RowStarts.begin() + long(Excess));
    for (auto& S : First.RowStarts) S -= Cut;
    TotalRows -= int(Excess);
  }
}

void THistoryModel::Clear() {
  std::lock_guard Guard(Lock);
  Entries.clear();
  TotalRows = 0;
  Changes.fetch_add(1, std::memory_order_release);
}

std::vector<std::string> THistoryModel::Lines(uint64_t* ChangesSeen) const {
  std::lock_guard Guard(Lock);
  std::vector<std::string> Out;
  Out.reserve(Entries.size());
  for (const auto& L : Entries) Out.push_back(L.Text);
  if (ChangesSeen) *ChangesSeen = Changes.load(std::memory_order_acquire);
  return Out;
}

int THistoryModel::RowCount() const {
  std::lock_guard Guard(Lock);
  return TotalRows;
}

void THistoryModel::SetRowStarts(TRowStartsFunction Function) {
  std::shared_ptr<const TRowStartsFunction> Shared;
  if (Function) Shared = std::make_shared<const TRowStartsFunction>(std::move(Function));
  std::lock_guard Guard(Lock);
  RowStarts = Shared;
  TotalRows = 0;
  for (auto& L : Entries) {
    L.RowStarts = StartsOf(Shared.get(), L.Text);
    TotalRows += int(L.RowStarts.size());
  }
  ApplyCap();
  Changes.fetch_add(1, std::memory_order_release);
}

void THistoryModel::SaveToFile(const std::string& FileName) const {
  std::error_code Ec;
  auto Absolute = std::filesystem::absolute(FileName, Ec);
  std::string Full = Ec ? FileName : Absolute.lexically_normal().string();
  auto Fail = [&Full](int ErrNo) {
    return Exception(Format(SHistoryCreateError.Text().c_str(), Full.c_str(), std::strerror(ErrNo)));
  };

  std::string Data;
  for (const auto& Line : Lines()) {
    Data += Line;
    Data += "\r\n";
  }

  std::string Temp = Full + ".XXXXXX";
  int Fd = ::mkstemp(Temp.data());
  if (Fd < 0) throw Fail(errno);
  struct stat Old {};
  (void)::fchmod(Fd, ::stat(Full.c_str(), &Old) == 0 ? (Old.st_mode & 07777) : (0666 & ~CurrentUmask()));
  int Error = 0;
  for (size_t Done = 0; Done < Data.size() && !Error;) {
    ssize_t N = ::write(Fd, Data.data() + Done, Data.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) Error = N < 0 ? errno : EIO;
    else Done += size_t(N);
  }
  if (!Error && ::fsync(Fd) != 0) Error = errno;
  if (::close(Fd) != 0 && !Error) Error = errno;
  if (!Error && ::rename(Temp.c_str(), Full.c_str()) != 0) Error = errno;
  if (Error) {
    ::unlink(Temp.c_str());
    throw Fail(Error);
  }
}
