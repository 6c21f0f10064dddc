/*
 * Exercises the base helpers: text and date conversion, memory, file and string streams, and
 * replaceable resource texts. The file tests work on real files in a temporary folder, because the
 * exact error text, the kept file status and the kind of file opened depend on the operating
 * system. Failing opens are checked both ways they are reported, as an exception with a message
 * and as an error number beside a null result.
 */
#include "IdGlobal.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

TEST(TextHelpers, CaseAndTrimTouchOnlyAsciiLettersAndControlBytes) {
  EXPECT_EQ(LowerCase("AbC\xC1z"), "abc\xC1z");
  EXPECT_EQ(UpperCase("abc\xE1Z"), "ABC\xE1Z");
  EXPECT_EQ(Trim(" \t\r\nx y \x01"), "x y");
  EXPECT_TRUE(SameText("Index.HTM", "index.htm"));
  // The two bytes differ only in the bit that separates upper from lower case in ASCII, so folding
  // by that bit alone would wrongly match them.
  EXPECT_FALSE(SameText("\xC1", "\xE1"));
  EXPECT_EQ(Format("Socket Error # %d\r\n%s", 10054, "x"), "Socket Error # 10054\r\nx");
}

TEST(DateTime, UnixEpochIsDay25569) {
  EXPECT_DOUBLE_EQ(UnixToDateTime(0), 25569.0);
  // 25570.5 lies 1.5 days after day 25569, which makes 129600 seconds.
  EXPECT_DOUBLE_EQ(DateTimeToUnix(25570.5), 86400.0 * 1.5);
}

TEST(Streams, MemoryStreamReadsWritesAndSeeks) {
  TMemoryStream S;
  S.WriteBuffer("hello", 5);
  EXPECT_EQ(S.Size(), 5);
  S.SetPosition(1);
  char B[8] = {};
  // Asking for more than is left gives a short count: 5 bytes minus position 1 leaves 4. The
  // zeroed buffer then ends the text for the comparison below.
  EXPECT_EQ(S.Read(B, 8), 4);
  EXPECT_STREQ(B, "ello");
  EXPECT_EQ(S.Read(B, 8), 0);
}

TEST(Streams, FileStreamOpenErrorNamesFullPathAndReason) {
  testsupport::TempDir D;
  try {
    TFileStream F(D.Str() + "/missing.htm", TFileStream::fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& E) {
    EXPECT_EQ(E.Message, "Cannot open file \"" + D.Str() + "/missing.htm\". No such file or directory");
  }
  auto P = D.Write("a.txt", "abc");
  TFileStream F(P.string(), TFileStream::fmOpenRead);
  EXPECT_EQ(F.Size(), 3);
  EXPECT_GE(F.Handle(), 0);
}

TEST(Streams, FileStreamStatusIsKeptUntilTheStreamWrites) {
  testsupport::TempDir D;
  auto P = D.Write("a.txt", "abc");
  TFileStream F(P.string(), TFileStream::fmOpenReadWrite);
  struct stat St {};
  ASSERT_TRUE(F.Status(St));
  EXPECT_EQ(St.st_size, 3);
  // Kept: a size answered once stays the size the body is sent with.
  D.Write("a.txt", "abcdef");
  ASSERT_TRUE(F.Status(St));
  EXPECT_EQ(St.st_size, 3);
  // Asked again once the stream itself changed the file.
  F.SetPosition(F.Size());
  // The write lands behind the six bytes now on disk, giving 8. That requires Size() to report the
  // real length and not the kept 3.
  F.WriteBuffer("gh", 2);
  ASSERT_TRUE(F.Status(St));
  EXPECT_EQ(St.st_size, 8);
  F.SetSize(1);
  ASSERT_TRUE(F.Status(St));
  EXPECT_EQ(St.st_size, 1);
}

TEST(ResourceStrings, OverrideFileReplacesText) {
  testsupport::TempDir D;
  // The doubled backslashes put the escapes \r\n into the file as plain characters, and the loader
  // turns them into a real line break.
  auto P = D.Write("tarvelo.strings", "# comment\r\nSTestText=Line\\r\\nTwo\r\n");
  LoadResourceOverrides(P.string());
  static const TResourceString STestText{"STestText", "default"};
  static const TResourceString SOther{"SOther", "kept"};
  EXPECT_EQ(STestText.Text(), "Line\r\nTwo");
  EXPECT_EQ(SOther.Text(), "kept");
  LoadResourceOverrides();
}

TEST(Streams, FileStreamOpenErrorIsTheOpensOwnReason) {
  // The folder exists, so finding its full path succeeds after the open failed; the reason
  // must still be the open's.
  testsupport::TempDir D;
  std::filesystem::create_directory(D.Path() / "folder");
  try {
    // The "/./" makes the given path differ from its canonical form, so the message shows which of
    // the two is reported.
    TFileStream F(D.Str() + "/./folder", TFileStream::fmOpenReadWrite);
    FAIL() << "opened a folder for writing";
  } catch (const EFOpenError& E) {
    EXPECT_EQ(E.Message, "Cannot open file \"" + std::filesystem::canonical(D.Path() / "folder").string() +
                             "\". Is a directory");
  }
}

TEST(Streams, OpenForReadingNoWaitNeverWaitsAndKnowsWhatItOpened) {
  testsupport::TempDir D;
  auto File = D.Write("a.txt", "abc");
  ASSERT_EQ(::mkfifo((D.Path() / "pipe").c_str(), 0644), 0);
  // Starts at a value that is neither success nor an errno, so the 0 below proves that the call
  // wrote it.
  int Error = -1;
  auto Regular = TFileStream::OpenForReadingNoWait(File.string(), Error);
  ASSERT_TRUE(Regular);
  EXPECT_EQ(Error, 0);
  struct stat St {};
  ASSERT_TRUE(Regular->Status(St));
  EXPECT_TRUE(S_ISREG(St.st_mode));
  EXPECT_EQ(SendSize(*Regular), 3);
  // A FIFO without a writer: a blocking open would wait for one for ever.
  auto Fifo = TFileStream::OpenForReadingNoWait((D.Path() / "pipe").string(), Error);
  ASSERT_TRUE(Fifo);
  ASSERT_TRUE(Fifo->Status(St));
  EXPECT_TRUE(S_ISFIFO(St.st_mode));
  EXPECT_FALSE(TFileStream::OpenForReadingNoWait(D.Str() + "/missing", Error));
  EXPECT_EQ(Error, ENOENT);
}

TEST(Streams, StringBackedStreamKeepsItsBytesInTheString) {
  std::string Bytes;
  {
    TStringBackedStream S(Bytes);
    S.WriteBuffer("hello", 5);
    S.SetPosition(1);
    // Overwrites in place: "hello" becomes "hELlo" and the size stays 5. SetSize(4) then cuts the
    // last letter.
    S.WriteBuffer("EL", 2);
    EXPECT_EQ(S.Size(), 5);
    S.SetSize(4);
    S.SetPosition(0);
    char B[8] = {};
    EXPECT_EQ(S.Read(B, 8), 4);
    EXPECT_STREQ(B, "hELl");
  }
  EXPECT_EQ(Bytes, "hELl");   // still there once the stream is gone
}
