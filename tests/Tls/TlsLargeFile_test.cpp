// A file far larger than memory goes out whole over TLS: every byte counted, samples across
// the 2 GiB and 4 GiB marks compared by hash, and the process's memory flat meanwhile.
// Kernel TLS is used where the kernel offers it; the test says which way the body went.
#include "TlsTestSupport.h"

#include <fcntl.h>
#include <fstream>
#include <openssl/sha.h>
#include <random>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::HasSubstr;
using testsupport::ResidentKiB;
using testsupport::TempDir;
using tlstest::TlsClient;

// Under AddressSanitizer freed blocks wait in a quarantine of 256 MiB before reuse, which
// would count as resident growth here; a small one keeps the measure about live memory.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4"; }

namespace {

constexpr int64_t FileSize = int64_t(5) << 30;   // 5 GiB
constexpr int64_t SampleSize = 64 * 1024;
/// Data amid the holes: at the start, across 2 GiB and 4 GiB, and at the very end.
const int64_t SampleAt[] = {0, (int64_t(2) << 30) - 1000, (int64_t(4) << 30) - 12345, FileSize - SampleSize};

using testsupport::PeakResidentKiB;

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string Sha256(const std::string& ABytes) {
  unsigned char D[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(ABytes.data()), ABytes.size(), D);
  return std::string(reinterpret_cast<char*>(D), sizeof D);
}

} // namespace

TEST(TlsLargeFile, FiveGiBGoOutWholeWithFlatMemory) {
  TempDir Dir;
  auto Pair = tlstest::MakePair(Dir);
  const std::string Path = Dir.Str() + "/grande.bin";
  std::vector<std::string> Samples;
  {
    const int Fd = ::open(Path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(Fd, 0);
    std::mt19937_64 Random(5);
    for (int64_t At : SampleAt) {
      std::string S(size_t(SampleSize), '\0');
      for (char& C : S) C = char(Random() | 1);
      ASSERT_EQ(::pwrite(Fd, S.data(), S.size(), At), ssize_t(S.size()));
      Samples.push_back(Sha256(S));
    }
    ::close(Fd);
  }

  tlstest::TlsHttpServer Srv(Pair.Made);
  std::atomic<int> KernelSend{-1};
  Srv.Server.OnCommandGet = [&](TIdContext& AContext, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& Rs) {
    if (auto* Tls = dynamic_cast<TTlsIOHandler*>(AContext.Connection().IOHandler())) KernelSend = Tls->KernelSend();
    Rs.ContentStream = std::make_unique<TFileStream>(Path, TFileStream::fmOpenRead);
  };
  Srv.Start();
  TlsClient::TOptions O;
  O.CaFile = Pair.CertFile;
  TlsClient Client(Srv.Port(), O);
  Client.TimeoutMs = 30000;
  Client.Send("GET /grande.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::string Head = Client.ReceiveUntil("\r\n\r\n");
  ASSERT_THAT(Head, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_THAT(Head, HasSubstr("Content-Length: 5368709120\r\n"));

  ResetPeak();
  const long Start = ResidentKiB();
  long Highest = Start;
  std::vector<char> Buf(1 << 16);
  int64_t Got = 0;
  std::vector<std::string> Seen(std::size(SampleAt));
  for (;;) {
    const size_t N = Client.Read(Buf.data(), Buf.size());
    if (N == 0) break;
    // The parts of the samples this piece holds.
    for (size_t S = 0; S < std::size(SampleAt); ++S) {
      const int64_t From = std::max(Got, SampleAt[S]), To = std::min(Got + int64_t(N), SampleAt[S] + SampleSize);
      if (From < To) Seen[S].append(Buf.data() + (From - Got), size_t(To - From));
    }
    Got += int64_t(N);
    if ((Got & ((int64_t(1) << 28) - 1)) < int64_t(N)) Highest = std::max(Highest, ResidentKiB());
  }
  const long Peak = PeakResidentKiB();
  Highest = std::max(Highest, ResidentKiB());

  EXPECT_EQ(Client.Error, "");
  EXPECT_EQ(Got, FileSize);
  for (size_t S = 0; S < std::size(SampleAt); ++S) {
    SCOPED_TRACE(SampleAt[S]);
    EXPECT_EQ(Seen[S].size(), size_t(SampleSize));
    EXPECT_TRUE(Sha256(Seen[S]) == Samples[S]) << "the sample arrived changed";
  }
  std::printf("5 GiB over %s: body sent %s; resident start %ld KiB, highest sampled %ld KiB, peak (VmHWM) %ld KiB\n",
              Client.Version().c_str(), KernelSend == 1 ? "by kernel TLS (SSL_sendfile)" : "through the session in pieces",
              Start, Highest, Peak);
  const bool KernelHasTls = std::ifstream("/proc/net/tls_stat").good();
  std::printf("kernel TLS on this machine: %s\n", KernelHasTls ? "offered (/proc/net/tls_stat present)"
                                                               : "not offered (no /proc/net/tls_stat)");
  if (!KernelHasTls) {
    EXPECT_EQ(KernelSend, 0) << "kernel TLS reported where the kernel has none";
  }
  RecordProperty("KernelTls", KernelSend == 1 ? "yes" : "no");
  RecordProperty("ResidentPeakGrowthKiB", std::to_string(Peak - Start));
  // Flat: the pieces and the sessions' buffers, nowhere near the file's size.
  EXPECT_LT(Highest - Start, 32 * 1024);
  if (Peak > 0) {
    EXPECT_LT(Peak - Start, 32 * 1024);
  }
}
