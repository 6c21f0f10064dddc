// A file far larger than memory goes out whole, with its 64-bit length, while the
// process's resident memory stays flat.
#include "IdCustomHTTPServer.h"

#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "PortZeroServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using testsupport::LoopbackClient;
using testsupport::ResidentKiB;
using testsupport::TempDir;

namespace {

constexpr int64_t FileSize = int64_t(5) << 30;   // 5 GiB

using testsupport::PeakResidentKiB;

/// Starts counting the peak anew (Linux: writing 5 to clear_refs resets VmHWM).
void ResetPeak() {
  std::ofstream Out("/proc/self/clear_refs");
  Out << "5";
}

class LargeFile : public ::testing::Test {
protected:
  void SetUp() override {
    Path = Dir.Str() + "/big.bin";
    int Fd = ::open(Path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(Fd, 0);
    // Sparse: holes everywhere but a marker at the very end.
    ASSERT_EQ(::pwrite(Fd, "END", 3, FileSize - 3), 3);
    ::close(Fd);
    Srv.OnCommandGet = [this](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& Rs) {
      Rs.ContentStream = std::make_unique<TFileStream>(Path, TFileStream::fmOpenRead);
    };
    Port = testsupport::StartOnPortZero(Srv);
    ASSERT_NE(Port, 0);
  }
  void TearDown() override { Srv.SetActive(false); }

  TempDir Dir;
  std::string Path;
  TIdHTTPServer Srv;
  uint16_t Port = 0;
};

const std::string Head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 5368709120\r\n" +
                         std::string("Server: ") + IdServerToken + "\r\n\r\n";

} // namespace

TEST_F(LargeFile, FiveGiBGoOutWholeWithFlatMemory) {
  LoopbackClient C(Port);
  C.Send("GET /big.bin HTTP/1.1\r\n\r\n");
  ASSERT_EQ(C.ReceiveUntil("\r\n\r\n"), Head);

  ResetPeak();
  long Start = ResidentKiB();
  long Highest = Start;
  // The body is counted, never kept; the last bytes are checked for the marker.
  std::vector<char> Buf(1 << 16);
  int64_t Got = 0;
  std::string Tail;
  for (;;) {
    pollfd P{C.Fd(), POLLIN, 0};
    if (::poll(&P, 1, 30000) <= 0) break;   // a stalled transfer fails below
    ssize_t N = ::recv(C.Fd(), Buf.data(), Buf.size(), 0);
    if (N <= 0) break;
    Got += N;
    Tail.append(Buf.data(), size_t(N));
    if (Tail.size() > 8) Tail.erase(0, Tail.size() - 8);
    if ((Got & ((int64_t(1) << 28) - 1)) < N) Highest = std::max(Highest, ResidentKiB());
  }
  long Peak = PeakResidentKiB();
  Highest = std::max(Highest, ResidentKiB());

  EXPECT_EQ(Got, FileSize);
  EXPECT_TRUE(Tail.ends_with("END"));
  std::printf("resident memory while serving 5 GiB: start %ld KiB, highest sampled %ld KiB, peak (VmHWM) %ld KiB\n",
              Start, Highest, Peak);
  RecordProperty("ResidentStartKiB", std::to_string(Start));
  RecordProperty("ResidentPeakKiB", std::to_string(Peak));
  // Flat: a few MiB of pieces at most, nowhere near the file's size.
  EXPECT_LT(Highest - Start, 32 * 1024);
  if (Peak > 0) {
    EXPECT_LT(Peak - Start, 32 * 1024);
  }
}

TEST_F(LargeFile, HeadGivesTheLengthAndNoBody) {
  LoopbackClient C(Port);
  C.Send("HEAD /big.bin HTTP/1.1\r\n\r\n");
  EXPECT_EQ(C.ReceiveAll(), Head);
}
