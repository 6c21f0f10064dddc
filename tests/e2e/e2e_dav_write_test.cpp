// PUT against the real binary run with --write: curl -T - (chunks) creating and replacing a
// file byte for byte, a reader during a slow PUT that sees the old file whole, a PUT cut
// midway that changes nothing, Finder's sequence (an empty PUT, then the real one in chunks
// with its expected length, then its side files), and the same PUT without --write.
#include "AbuseSupport.h"
#include "E2ESupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace e2e;
using testsupport::ReadFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

/// Every name below a folder, hidden ones included.
std::string Tree(const fs::path& Folder) {
  // Joins the sorted names into one string with "|" after each, so a share holding one file reads
  // "doc.bin|". Comparing the whole string also catches a leftover temporary file.
  std::vector<std::string> Out;
  for (auto& E : fs::recursive_directory_iterator(Folder)) Out.push_back(fs::relative(E.path(), Folder).string());
  std::sort(Out.begin(), Out.end());
  std::string Joined;
  for (auto& N : Out) Joined += N + "|";
  return Joined;
}

// Sanitized builds use 307200 bytes, others 6291533; the extra 77 keeps the larger size off a
// round block boundary.
const size_t FileSize = abuse::SanitizedBuild ? 300 * 1024 : 6 * 1024 * 1024 + 77;

class DavWrite : public ::testing::Test {
protected:
  // Checks the exit status too, so an unclean shutdown fails a test whose body passed. A test that
  // stopped its server itself leaves nothing to do here.
  void TearDown() override {
    if (S.Child && S.Child->Running()) {
      int Status = S.Stop();
      EXPECT_TRUE(ExitedCleanly(Status)) << S.Proc().Err();
    }
  }
  /// curl -T - : the body from standard input, which curl sends in chunks.
  THttpAnswer PutFromInput(const std::string& Url, const std::string& Bytes, TRunResult* Result = nullptr) {
    // Chunked coding belongs to HTTP/1.1, so the version is pinned. --include puts the headers on
    // standard output for ParseAnswer, and curl's own 60 s limit runs out before the 90 s one, so
    // curl gets to report the timeout itself.
    TRunResult R = e2e::Run({"curl", "--silent", "--show-error", "--include", "--globoff", "--noproxy", "*", "--http1.1",
                        "--max-time", "60", "-T", "-", Url},
                       Bytes, std::chrono::seconds(90));
    if (Result) *Result = R;
    return ParseAnswer(R.Out);
  }
  THeadless S;
};

} // namespace

// Covers both outcomes of a PUT: a new name answers 201 with its escaped path in Location, an
// existing one 204. Contents are compared inside EXPECT_TRUE so that a mismatch doesn't print
// megabytes of binary.
TEST_F(DavWrite, CurlFromStandardInputCreatesThenReplacesByteForByte) {
  S.Root.Write("sub/informe.pdf", "viejo");
  ASSERT_TRUE(S.Start({"--write"})) << S.Proc().Err();
  const std::string First = RandomBytes(FileSize, 1), Second = RandomBytes(FileSize / 2 + 3, 2);
  TRunResult R;
  THttpAnswer Made = PutFromInput(S.Url("/sub/nuevo%20%C3%B1.bin"), First, &R);
  EXPECT_EQ(Made.Status, 201) << R.Describe();
  EXPECT_EQ(Made.Header("location"), "/sub/nuevo%20%C3%B1.bin");
  EXPECT_TRUE(ReadFile(S.Root.Path() / "sub/nuevo \xc3\xb1.bin") == First);
  THttpAnswer Replaced = PutFromInput(S.Url("/sub/informe.pdf"), Second, &R);
  EXPECT_EQ(Replaced.Status, 204) << R.Describe();
  EXPECT_TRUE(ReadFile(S.Root.Path() / "sub/informe.pdf") == Second);
  // Reads the new bytes back through the server as well, not just from the disk.
  EXPECT_TRUE(Curl(S, {S.Url("/sub/informe.pdf")}).Body == Second);
  EXPECT_EQ(Tree(S.Root.Path()), "sub|sub/informe.pdf|sub/nuevo \xc3\xb1.bin|") << "no temporary name is left";
}

TEST_F(DavWrite, AReaderDuringASlowPutSeesTheOldFileWholeAndACutPutChangesNothing) {
  // The two bodies differ in length and seed, so neither a truncated nor a mixed file can pass for
  // either of them.
  const std::string Old = RandomBytes(200 * 1024, 3), New = RandomBytes(300 * 1024, 4);
  S.Root.Write("doc.bin", Old);
  ASSERT_TRUE(S.Start({"--write"})) << S.Proc().Err();
  // Content-Length promises all of New, which is what makes the shorter bodies sent below count as
  // cut. The same head serves the slow PUT and both cut ones.
  const std::string Head = "PUT /doc.bin HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(New.size()) +
                           "\r\nConnection: close\r\n\r\n";
  {
    testsupport::LoopbackClient Writer(S.Port);
    Writer.Send(Head + New.substr(0, New.size() / 2));
    // Waits for the server to log the PUT before reading; otherwise the GET could be served before
    // the upload had begun and would prove nothing.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return S.Proc().Out().find("Cmd : PUT Doc : /doc.bin") != std::string::npos; }, 30s))
        << S.Proc().Out();
    // Half the new file is on the disk, unnamed: a reader gets the old one, whole.
    THttpAnswer During = Curl(S, {S.Url("/doc.bin")});
    EXPECT_EQ(During.Status, 200);
    EXPECT_TRUE(During.Body == Old) << During.Body.size() << " bytes read";
    // Checked while the upload is still open: no temporary name shows in the share even then.
    EXPECT_EQ(Tree(S.Root.Path()), "doc.bin|");
    Writer.Send(New.substr(New.size() / 2));
    const std::string Answer = Writer.ReceiveAll();
    // rfind with position 0 only matches at the start, so this tests that the answer begins with
    // the 204 status line.
    EXPECT_EQ(Answer.rfind("HTTP/1.1 204", 0), 0u) << Answer;
  }
  EXPECT_TRUE(Curl(S, {S.Url("/doc.bin")}).Body == New);

  // The client leaves midway: the file stays as it was, with nothing beside it.
  for (bool Reset : {false, true}) {
    SCOPED_TRACE(Reset ? "reset" : "closed");
    testsupport::LoopbackClient Writer(S.Port);
    // Sends 68266 of the promised 307200 bytes. They come from Old while the file now holds New,
    // so any of them reaching doc.bin would show in the comparison.
    Writer.Send(Head + Old.substr(0, Old.size() / 3));
    if (Reset)
      Writer.Reset();
    else
      Writer.Close();
    EXPECT_TRUE(Curl(S, {S.Url("/doc.bin")}).Body == New);
    EXPECT_EQ(Tree(S.Root.Path()), "doc.bin|");
  }
}

TEST_F(DavWrite, FindersSequenceWorksAndItsSideFilesNeverEnterTheShare) {
  ASSERT_TRUE(S.Start({"--write"})) << S.Proc().Err();
  const std::string Photo = RandomBytes(70 * 1024, 5);
  // Frames a body as HTTP chunks of up to 8000 bytes, each led by its size in hexadecimal. The
  // 71680-byte photo becomes eight chunks marked 1f40 and a last one of 7680 bytes marked 1e00;
  // the zero-size chunk ends the body.
  auto Chunked = [](const std::string& Bytes) {
    std::string Out;
    for (size_t At = 0; At < Bytes.size(); At += 8000) {
      const std::string Piece = Bytes.substr(At, 8000);
      char Size[32];
      std::snprintf(Size, sizeof Size, "%zx\r\n", Piece.size());
      Out += Size + Piece + "\r\n";
    }
    return Out + "0\r\n\r\n";
  };
  // Order matters: the empty PUT creates the photo's name (201), so the real one replaces it
  // (204). The side files are answered 201 as well, although the checks after the loop require
  // that they neither appear on the disk nor can be fetched.
  struct TStep {
    const char* What;
    std::string Request;
    int Status;
  } Steps[] = {
      {"an empty file first", "PUT /Fotos%20de%20ni%C3%B1os.jpg HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 201},
      {"then the real one in chunks",
       "PUT /Fotos%20de%20ni%C3%B1os.jpg HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
       "X-Expected-Entity-Length: " + std::to_string(Photo.size()) + "\r\nExpect: 100-continue\r\n\r\n" + Chunked(Photo),
       204},
      {"its side file", "PUT /._Fotos%20de%20ni%C3%B1os.jpg HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                        "X-Expected-Entity-Length: 4096\r\n\r\n" + Chunked(std::string(4096, 'm')), 201},
      {"its folder settings", "PUT /.DS_Store HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\n\r\nabcdef", 201},
  };
  for (const TStep& Step : Steps) {
    SCOPED_TRACE(Step.What);
    std::string Raw;
    EXPECT_EQ(abuse::Ask(S.Port, Step.Request, &Raw).Status, Step.Status) << Raw;
  }
  EXPECT_TRUE(ReadFile(S.Root.Path() / "Fotos de ni\xc3\xb1os.jpg") == Photo);
  EXPECT_EQ(Tree(S.Root.Path()), "Fotos de ni\xc3\xb1os.jpg|");
  EXPECT_EQ(Curl(S, {S.Url("/._Fotos%20de%20ni%C3%B1os.jpg")}).Status, 404);
}

TEST_F(DavWrite, WithoutWriteAPutNeverReplaces) {
  S.Root.Write("a.txt", "viejo");
  // Both runs use the same folder, each with its own server. The refused run comes first because
  // the upload adds "a (1).txt", which would spoil the other row's expected tree. That name sorts
  // ahead of "a.txt" since a space comes before a dot.
  struct TRun {
    std::vector<std::string> Args;
    int Status;
    std::string Tree;
  } Runs[] = {
      {{}, 405, "a.txt|"},
      {{"--upload"}, 201, "a (1).txt|a.txt|"},   // chunks taken, under the next free name
  };
  for (const TRun& Row : Runs) {
    SCOPED_TRACE(Row.Args.empty() ? "nothing" : Row.Args.front());
    ASSERT_TRUE(S.Start(Row.Args)) << S.Proc().Err();
    TRunResult R;
    EXPECT_EQ(PutFromInput(S.Url("/a.txt"), "nuevo", &R).Status, Row.Status) << R.Describe();
    // Holds for both rows: even when the upload is accepted, the existing file keeps its contents.
    EXPECT_EQ(ReadFile(S.Root.Path() / "a.txt"), "viejo");
    EXPECT_EQ(Tree(S.Root.Path()), Row.Tree);
    // Stops the server inside the loop so the next row can start one with other options.
    EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
  }
}
