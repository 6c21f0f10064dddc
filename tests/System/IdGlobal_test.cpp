#include "IdGlobal.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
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

// A replacement stands only with the built-in text's conversions, written the same, in the
// same order: anything else could read an argument that is not there or of another type.
TEST(ResourceStrings, AReplacementNeedsTheBuiltInConversionsInTheirOrder) {
  struct TCase {
    const char* Builtin;
    const char* Replacement;
    bool Taken;
  };
  const TCase Cases[] = {
      {"Índice de %s", "Contenido de %s", true},
      {"Índice de %s", "%s: índice", true},
      {"no conversions", "ninguna tampoco", true},
      {"%s Listener #%d", "%s, escucha n.º %d", true},
      {"(%llu líneas)", "%llu líneas perdidas", true},
      {"100%% de %s", "%s al 100%%", false},    // %% counts and keeps its place
      {"100%% de %s", "100%% de %s", true},
      {"el archivo %1 venció el %2.", "%1 caducó el %2.", true},
      {"el archivo %1 venció el %2.", "%2 caducó, %1.", false},
      {"Índice de %s", "Índice de %d", false},  // another type
      {"Puerto %d", "Puerto %s", false},
      {"Índice de %s", "%s%s", false},          // one more
      {"%s y %s", "%s", false},                 // one fewer
      {"Índice de %s", "Índice", false},
      {"Índice de %s", "%p", false},            // an address of the server
      {"Índice de %s", "%s%n", false},          // a write
      {"%n", "%n", false},                      // never, not even where the built-in has it
      {"Índice de %s", "Índice de %s al 100%", false}, // a trailing %
      {"sin nada", "50 %", false},              // a lone % is a conversion to printf ("% s"...)
      {"sin nada", "50 % seguro", false},
      {"Índice de %s", "%1$s", false},          // positional
      {"%s y %d", "%2$d y %1$s", false},
      {"Índice de %s", "%10s", false},          // a width the built-in text has not
      {"Índice de %s", "%-s", false},
      {"Índice de %s", "%.3s", false},
      {"Índice de %s", "%*s", false},           // a width taken from an argument
      {"%5d", "%5d unidades", true},            // the same width is the same conversion
      {"%5d", "%6d", false},
      {"%99999s", "%99999s", false},            // a width no text needs
      {"Índice de %s", "%ls", false},           // a length the built-in text has not
      {"Índice de %s", "%f", false},
      {"Índice de %s", "%S", false},
      {"Índice de %s", "%m", false},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(SameConversions(C.Builtin, C.Replacement), C.Taken) << C.Builtin << " <- " << C.Replacement;
}

// The formatter writes what printf would for the conversions it takes, and nothing it is
// not given: a missing argument leaves the conversion as written.
TEST(ResourceStrings, FormatTextFillsConversionsFromTypedArguments) {
  struct TCase {
    std::string Got;
    std::string Want;
  };
  const std::string Name = "carpeta";
  const TCase Cases[] = {
      {FormatText("Índice de %s", Name), "Índice de carpeta"},
      {FormatText("%s Listener #%d", "x", 3), "x Listener #3"},
      {FormatText("Socket Error # %d\r\n%s", 10054, "x"), "Socket Error # 10054\r\nx"},
      {FormatText("%llu líneas", uint64_t(18446744073709551615ull)), "18446744073709551615 líneas"},
      {FormatText("%lld", int64_t(INT64_MIN)), "-9223372036854775808"},
      {FormatText("%d|%5d|%-5d|%05d|%+d|% d", -7, 42, 42, -42, 3, 3), "-7|   42|42   |-0042|+3| 3"},
      {FormatText("%x %X %#x %o %#o %c", 255, 255, 255, 8, 8, 65), "ff FF 0xff 10 010 A"},
      {FormatText("%.3d|%.0d|%8.3s|%-4s|", 7, 0, "abcdef", "ab"), "007||     abc|ab  |"},
      {FormatText("100%% de %s", "algo"), "100% de algo"},
      {FormatText("%s y %s", "uno"), "uno y %s"},                 // the second is missing
      {FormatText("%s", "a", "b"), "a"},                           // an extra one is ignored
      {FormatText("%d %s", "texto", 12), "texto 12"},              // types swapped: shown, not read
      {FormatText("%p %n %1$s %*d %", 1, 2), "%p %n %1$s %*d %"},  // never filled
      {FormatText("%1 y %2", "a"), "%1 y %2"},                     // the window's placeholders
      {FormatText("%s|%s", static_cast<const char*>(nullptr), std::string_view("v")), "|v"},
      {FormatText(std::string_view("a\0%s", 4), "b"), std::string("a\0b", 3)},
  };
  for (const auto& C : Cases) EXPECT_EQ(C.Got, C.Want);
}

// A refused replacement leaves the built-in text and one warning that names the key and
// what the text must have, never the refused text itself; the others of the file stand.
TEST(ResourceStrings, ARefusedReplacementIsWarnedOnceAndTheBuiltInStands) {
  static const TResourceString SKnownAtLoad{"SKnownAtLoad", "Índice de %s"};
  static const TResourceString SPlainAtLoad{"SPlainAtLoad", "sin nada"};
  testsupport::TempDir D;
  auto P = D.Write("tarvelo.strings", "SKnownAtLoad=%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s\n"
                                      "SPlainAtLoad=\x1b]0;planted\x07 %p\n"
                                      "SMadeLater=%p %n\n"
                                      "SGoodLater=Contenido: %s\n");
  testing::internal::CaptureStderr();
  LoadResourceOverrides(P.string());
  const std::string AtLoad = testing::internal::GetCapturedStderr();
  static const TResourceString SMadeLater{"SMadeLater", "%d"};
  static const TResourceString SGoodLater{"SGoodLater", "Índice: %s"};
  testing::internal::CaptureStderr();
  for (int I = 0; I < 3; ++I) {
    EXPECT_EQ(FormatText(SKnownAtLoad, "x"), "Índice de x");
    EXPECT_EQ(SPlainAtLoad.Text(), "sin nada");
    EXPECT_EQ(FormatText(SMadeLater, 5), "5");
    EXPECT_EQ(FormatText(SGoodLater, "y"), "Contenido: y");
  }
  const std::string Later = testing::internal::GetCapturedStderr();
  LoadResourceOverrides("/nonexistent/tarvelo.strings");

  auto Count = [](const std::string& Text, const std::string& Piece) {
    size_t N = 0;
    for (size_t At = Text.find(Piece); At != std::string::npos; At = Text.find(Piece, At + 1)) ++N;
    return N;
  };
  // Those alive at load are refused there; one made later when it is first used.
  EXPECT_EQ(Count(AtLoad, "SKnownAtLoad"), 1u) << AtLoad;
  EXPECT_EQ(Count(AtLoad, "SPlainAtLoad"), 1u) << AtLoad;
  EXPECT_EQ(Count(AtLoad + Later, "SMadeLater"), 1u) << AtLoad << Later;
  EXPECT_EQ(Count(AtLoad + Later, "SGoodLater"), 0u) << AtLoad << Later;
  EXPECT_NE(AtLoad.find("(%s)"), std::string::npos) << AtLoad;
  EXPECT_NE(AtLoad.find("(ninguna)"), std::string::npos) << AtLoad;
  EXPECT_NE(AtLoad.find(P.string()), std::string::npos) << AtLoad;
  for (const std::string& Raw : {std::string("%s%s%s"), std::string("\x1b"), std::string("planted"), std::string("%p")})
    EXPECT_EQ((AtLoad + Later).find(Raw), std::string::npos) << Raw;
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
