// Uploads against the real binary run with --upload, each with Content-Length lines of its
// own: lines that agree on one count store exactly that many bytes; two counts, a sign, blanks
// inside or anything but digits get 400, the connection closes and nothing lands in the root,
// so the bytes behind the head (here a second request) never end up in a file.
#include "AbuseSupport.h"
#include "E2ESupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace e2e;
using testsupport::ReadFile;
namespace fs = std::filesystem;

namespace {

std::string Tree(const fs::path& Folder) {
  std::vector<std::string> Out;
  for (auto& E : fs::recursive_directory_iterator(Folder)) Out.push_back(fs::relative(E.path(), Folder).string());
  std::sort(Out.begin(), Out.end());
  std::string Joined;
  for (auto& N : Out) Joined += N + "|";
  return Joined;
}

class ContentLengthUpload : public ::testing::Test {
protected:
  void TearDown() override {
    if (S.Child->Running()) {
      int Status = S.Stop();
      EXPECT_TRUE(ExitedCleanly(Status)) << S.Proc().Err();
    }
  }
  THeadless S;
};

} // namespace

TEST_F(ContentLengthUpload, OneCountIsStoredAnythingElseIs400WithNothingWritten) {
  S.Root.Write("antes.txt", "ya estaba");
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  // Five body bytes, then a whole request: a count other than five puts some of it in the file.
  const std::string Behind = "GET /antes.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct TRow {
    const char* What;
    std::string Lines;
    bool Stored;
  } Rows[] = {
      {"one line", "Content-Length: 5\r\n", true},
      {"blanks around", "Content-Length:  5 \r\n", true},
      {"two lines that agree", "Content-Length: 5\r\nContent-Length: 5\r\n", true},
      {"a list that agrees", "Content-Length: 5,5\r\n", true},
      {"two lines that differ", "Content-Length: 30\r\nContent-Length: 5\r\n", false},
      {"a list that differs", "Content-Length: 5, 30\r\n", false},
      {"plus sign", "Content-Length: +5\r\n", false},
      {"minus zero", "Content-Length: -0\r\n", false},
      {"hexadecimal", "Content-Length: 0x5\r\n", false},
      {"blank inside", "Content-Length: 5 0\r\n", false},
      {"20 digits", "Content-Length: 10000000000000000005\r\n", false},
  };
  int Stored = 0;
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.What);
    const std::string Before = Tree(S.Root.Path());
    const std::string Name = "fila" + std::to_string(&R - Rows) + ".txt";
    testsupport::LoopbackClient C;
    ASSERT_TRUE(C.Connect(S.Port));
    C.Send("PUT /" + Name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + R.Lines + "\r\nhello" + Behind);
    const std::string Raw = C.ReceiveAll();
    EXPECT_TRUE(C.PeerClosed());
    const THttpAnswer A = ParseAnswer(Raw);
    if (R.Stored) {
      ++Stored;
      EXPECT_EQ(A.Status, 201) << Raw;
      EXPECT_EQ(ReadFile(S.Root.Path() / Name), "hello");
    } else {
      EXPECT_EQ(Raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << Raw;
      EXPECT_EQ(Tree(S.Root.Path()), Before) << "something was written";
    }
  }
  // Nothing else anywhere: no file under another name, the one there before untouched.
  size_t Files = 0;
  for (auto& E : fs::recursive_directory_iterator(S.Root.Path())) Files += E.is_regular_file();
  EXPECT_EQ(Files, size_t(Stored) + 1) << Tree(S.Root.Path());
  EXPECT_EQ(ReadFile(S.Root.Path() / "antes.txt"), "ya estaba");
  // The server goes on serving after every refusal.
  EXPECT_EQ(abuse::Ask(S.Port, "GET /antes.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").Body, "ya estaba");
}
