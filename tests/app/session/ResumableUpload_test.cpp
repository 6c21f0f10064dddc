// Resumable uploads under contention, in process on loopback (so the thread sanitizer sees
// the store's lock and its busy ids): many connections appending to one upload at once, and
// many making uploads at once against the bound on waiting ones.
#include "ServerSession.h"
#include "ServerSettings.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using testsupport::TempDir;

namespace {

/// The data folder the server keeps partial uploads in: this process's own, set before the
/// program first asks for it.
const TempDir& DataHome() {
  static const TempDir Folder;
  return Folder;
}
const bool DataHomeSet = [] { return ::setenv("XDG_DATA_HOME", DataHome().Str().c_str(), 1) == 0; }();

int StatusOf(const std::string& Answer) {
  return Answer.size() > 12 && Answer.starts_with("HTTP/1.1 ") ? std::stoi(Answer.substr(9, 3)) : 0;
}

std::string HeaderOf(const std::string& Answer, const std::string& Name) {
  const size_t At = Answer.find("\r\n" + Name + ": ");
  if (At == std::string::npos) return {};
  const size_t From = At + Name.size() + 4;
  return Answer.substr(From, Answer.find("\r\n", From) - From);
}

class ResumableUnderContention : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(DataHomeSet);
    std::filesystem::remove_all(DataHome().Path() / "tarvelo/uploads");
    TServerSettings Settings;
    Settings.AllowUploads = true;
    Session.Apply(Settings);
    ASSERT_TRUE(Session.Start(Root.Str(), 0));
    Port = uint16_t(Session.Port());
  }
  void TearDown() override { Session.Stop(); }

  std::string Request(const std::string& Method, const std::string& Path, const std::string& Extra,
                      const std::string& Body = {}) {
    return testsupport::RawRequest(Port, Method + " " + Path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                             "Tus-Resumable: 1.0.0\r\nContent-Length: " + std::to_string(Body.size()) +
                                             "\r\n" + Extra + "\r\n" + Body);
  }
  std::string Create(const std::string& Name, size_t Length) {
    return Request("POST", "/", "Upload-Length: " + std::to_string(Length) + "\r\nUpload-Metadata: filename " +
                                    testsupport::Base64(Name) + "\r\n");
  }

  TempDir Root;
  TServerSession Session;
  uint16_t Port = 0;
};

} // namespace

TEST_F(ResumableUnderContention, RacingAppendsAtOneOffsetTakeOneEachAndTheFileComesOutInOrder) {
  constexpr int Pieces = 12, Racers = 6;
  constexpr size_t PieceSize = 4096;
  const std::string Made = Create("carrera.bin", Pieces * PieceSize);
  ASSERT_EQ(StatusOf(Made), 201) << Made;
  const std::string At = HeaderOf(Made, "Location");

  // Each racer offers its own bytes for the piece at the offset it last heard; only one
  // append takes each piece, the others hear 409 or 423 and ask again.
  std::mutex Lock;
  std::map<size_t, int> Taken;   // offset -> racer whose bytes it holds
  std::vector<std::thread> Threads;
  for (int R = 0; R < Racers; ++R)
    Threads.emplace_back([&, R] {
      for (int Round = 0; Round < 400; ++Round) {
        const std::string Head = Request("HEAD", At, "");
        if (StatusOf(Head) != 200) return;
        const size_t Offset = std::stoul(HeaderOf(Head, "Upload-Offset"));
        if (Offset >= Pieces * PieceSize) return;
        const std::string Answer = Request("PATCH", At,
                                           "Content-Type: application/offset+octet-stream\r\nUpload-Offset: " +
                                               std::to_string(Offset) + "\r\n",
                                           std::string(PieceSize, char('a' + R)));
        if (StatusOf(Answer) == 204) {
          std::lock_guard Guard(Lock);
          Taken[Offset] = R;
        } else if (StatusOf(Answer) != 409 && StatusOf(Answer) != 423) {
          ADD_FAILURE() << "offset " << Offset << ": " << Answer;
          return;
        }
      }
    });
  for (auto& T : Threads) T.join();

  ASSERT_EQ(Taken.size(), size_t(Pieces));
  std::string Expected;
  for (auto& [Offset, Racer] : Taken) {
    EXPECT_EQ(Offset, Expected.size());
    Expected += std::string(PieceSize, char('a' + Racer));
  }
  EXPECT_EQ(testsupport::ReadFile(Root.Path() / "carrera.bin"), Expected);
}

TEST_F(ResumableUnderContention, UploadsMadeAtOnceNeverPassTheBoundOnWaitingOnes) {
  constexpr int Makers = 8, Each = 10;
  std::atomic<int> Made{0}, Refused{0};
  std::vector<std::thread> Threads;
  for (int M = 0; M < Makers; ++M)
    Threads.emplace_back([&, M] {
      for (int I = 0; I < Each; ++I) {
        const std::string Answer = Create("n" + std::to_string(M) + "-" + std::to_string(I) + ".bin", 10);
        if (StatusOf(Answer) == 201) ++Made;
        else if (StatusOf(Answer) == 503 && Answer.find("demasiadas subidas") != std::string::npos) ++Refused;
        else ADD_FAILURE() << Answer;
      }
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Made.load(), 64);
  EXPECT_EQ(Refused.load(), Makers * Each - 64);
}
