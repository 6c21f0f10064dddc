/*
 * Checks how settings are read from and written to an INI file on disk, mostly by comparing exact
 * values or exact file bytes. Nearly every test makes a folder of its own, writes a file into it
 * and opens a TSettingsFile on that path. Tables of rows cover text and integer parsing; the write
 * tests then cover layout, full paths in errors, and what is left on disk when a write is refused.
 * The calls that handle a whole section at once are held to the same results as the one-key calls.
 */
#include "SettingsFile.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

constexpr const char* Sec = "httpservercfg";

/// Caps the size of files this process may write, so a write is refused even for root.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t Bytes) {
    // By default, writing past the limit raises SIGXFSZ, which ends the process. With the signal
    // ignored, the write fails with an error that the code under test can report.
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &Saved);
    rlimit Lower = Saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
    // the soft one again without privileges.
    Lower.rlim_cur = Bytes;
    setrlimit(RLIMIT_FSIZE, &Lower);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &Saved); }

private:
  rlimit Saved{};
};

// Counts regular files directly in the folder, without going into subfolders, so a temporary file
// left beside the settings file shows up as a second one.
size_t FilesIn(const std::filesystem::path& Dir) {
  size_t N = 0;
  for (auto& E : std::filesystem::directory_iterator(Dir)) N += E.is_regular_file() ? 1 : 0;
  return N;
}

} // namespace

// --- Reading text values --------------------------------------------------------------

struct TextCase {
  // Becomes the last part of the test's name, so it must be unique among the rows and hold only
  // characters GoogleTest allows there.
  const char* Name;
  std::string File;     // file content; empty means no file at all
  std::string Section;
  std::string Key;
  std::string Expected;
};

class ReadText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReadText, FollowsTheFormat) {
  TempDir Dir;
  const auto& C = GetParam();
  if (!C.File.empty()) Dir.Write("Tarvelo.ini", C.File);
  TSettingsFile F((Dir.Path() / "Tarvelo.ini").string());
  // No row stores the text DEF, so getting it back can only mean the default was used. That tells
  // a missing key from a key stored with an empty value.
  EXPECT_EQ(F.ReadString(C.Section, C.Key, "DEF"), C.Expected);
}

// Quotes come off only when both ends carry the same kind and there are two of them: "x' and a
// lone quote stay as written. Blanks outside the quotes are trimmed and those inside are kept. A
// value begins after the first equals sign, so k=a=b gives a=b, and the first of two equal keys
// wins.
INSTANTIATE_TEST_SUITE_P(Rows, ReadText, ::testing::Values(
  TextCase{"NoFile", "", Sec, "rootpath", "DEF"},
  TextCase{"NoSection", "[other]\r\nrootpath=x\r\n", Sec, "rootpath", "DEF"},
  TextCase{"NoKey", "[httpservercfg]\r\nlistardir=1\r\n", Sec, "rootpath", "DEF"},
  TextCase{"Plain", "[httpservercfg]\r\nrootpath=/srv/www\r\n", Sec, "rootpath", "/srv/www"},
  TextCase{"SectionCase", "[HttpServerCFG]\r\nrootpath=a\r\n", Sec, "rootpath", "a"},
  TextCase{"KeyCase", "[httpservercfg]\r\nRootPath=a\r\n", Sec, "ROOTPATH", "a"},
  TextCase{"BlanksAroundKeyAndValue", "[httpservercfg]\r\n  rootpath  =   /a b/c  \t\r\n", Sec, "rootpath", "/a b/c"},
  TextCase{"EmptyStaysEmpty", "[httpservercfg]\r\nrootpath=\r\n", Sec, "rootpath", ""},
  TextCase{"DoubleQuotes", "[httpservercfg]\r\nk=\" x y \"\r\n", Sec, "k", " x y "},
  TextCase{"SingleQuotes", "[httpservercfg]\r\nk='x'\r\n", Sec, "k", "x"},
  TextCase{"QuotesNotMatching", "[httpservercfg]\r\nk=\"x'\r\n", Sec, "k", "\"x'"},
  TextCase{"LoneQuote", "[httpservercfg]\r\nk=\"\r\n", Sec, "k", "\""},
  TextCase{"QuotedBlanksInsideQuotes", "[httpservercfg]\r\nk=  \"\"  \r\n", Sec, "k", ""},
  TextCase{"EqualsInValue", "[httpservercfg]\r\nk=a=b\r\n", Sec, "k", "a=b"},
  TextCase{"FirstOfTwoKeys", "[httpservercfg]\r\nk=1\r\nk=2\r\n", Sec, "k", "1"},
  TextCase{"KeyOfAnotherSectionAfter", "[httpservercfg]\r\na=1\r\n[x]\r\nk=2\r\n", Sec, "k", "DEF"},
  TextCase{"LineFeedOnly", "[httpservercfg]\nk=v\n", Sec, "k", "v"},
  TextCase{"NoFinalLineEnd", "[httpservercfg]\r\nk=v", Sec, "k", "v"}),
  [](const auto& Info) { return std::string(Info.param.Name); });

TEST(ReadTextLimit, AtMost2047CharactersOfAValue) {
  TempDir Dir;
  std::string Long(3000, 'a');
  // Index 2046 is the 2047th character. Finding the Z at the end proves the cut comes exactly
  // there and keeps the front of the value.
  Long[2046] = 'Z';
  Dir.Write("s.ini", "[httpservercfg]\r\nk=" + Long + "\r\n");
  TSettingsFile F((Dir.Path() / "s.ini").string());
  std::string V = F.ReadString(Sec, "k", "");
  ASSERT_EQ(V.size(), 2047u);
  EXPECT_EQ(V.back(), 'Z');
}

// --- Integers and booleans ---------------------------------------------------------------

struct IntCase {
  std::string Stored;
  std::optional<int> Value;  // nullopt: the default
};

class ReadInteger : public ::testing::TestWithParam<IntCase> {};

TEST_P(ReadInteger, DecimalHexadecimalAnd32BitRules) {
  TempDir Dir;
  Dir.Write("s.ini", "[httpservercfg]\r\nn=" + GetParam().Stored + "\r\n");
  TSettingsFile F((Dir.Path() / "s.ini").string());
  // No row stores 4242, so that result always means the stored text was rejected.
  EXPECT_EQ(F.ReadInteger(Sec, "n", 4242), GetParam().Value.value_or(4242)) << "stored: " << GetParam().Stored;
}

// Decimal text must fit a signed 32-bit integer, or the default is used. Hexadecimal is taken as a
// 32-bit pattern: 0xFFFFFFFF gives -1 and 0x80000000 gives INT_MIN. Leading zeros do not count, so
// 0x000000010 is 16, but 0x100000000 needs 33 bits and falls back to the default.
INSTANTIATE_TEST_SUITE_P(Rows, ReadInteger, ::testing::Values(
  IntCase{"10", 10}, IntCase{"-5", -5}, IntCase{"+7", 7}, IntCase{"007", 7}, IntCase{"  12  ", 12},
  IntCase{"'5'", 5}, IntCase{"2147483647", INT_MAX}, IntCase{"-2147483648", INT_MIN},
  IntCase{"2147483648", std::nullopt}, IntCase{"-2147483649", std::nullopt},
  IntCase{"99999999999999999999", std::nullopt},
  IntCase{"0x10", 16}, IntCase{"0X1f", 31}, IntCase{"$ff", 255}, IntCase{"x10", 16}, IntCase{"X10", 16},
  IntCase{"-0x10", -16}, IntCase{"+$A", 10}, IntCase{"0xFFFFFFFF", -1}, IntCase{"0x80000000", INT_MIN},
  IntCase{"0x7FFFFFFF", INT_MAX}, IntCase{"0x000000010", 16}, IntCase{"0x100000000", std::nullopt},
  IntCase{"0x", std::nullopt}, IntCase{"$", std::nullopt}, IntCase{"0xG", std::nullopt},
  IntCase{"", std::nullopt}, IntCase{"abc", std::nullopt}, IntCase{"12abc", std::nullopt},
  IntCase{"1 2", std::nullopt}, IntCase{"-", std::nullopt}, IntCase{"--1", std::nullopt},
  IntCase{"1.5", std::nullopt}));

TEST(ReadBool, WordsGiveTheDefaultAndAnyNonZeroIsTrue) {
  TempDir Dir;
  Dir.Write("s.ini", "[httpservercfg]\r\nlistardir=palabra\r\nhistorial=palabra\r\nhex=0x10\r\nzero=0\r\n"
                     "minus=-1\r\n");
  TSettingsFile F((Dir.Path() / "s.ini").string());
  // The same unreadable word is asked for with each default in turn, so the result must follow the
  // default and cannot be a fixed answer.
  EXPECT_FALSE(F.ReadBool(Sec, "listardir", false));
  EXPECT_TRUE(F.ReadBool(Sec, "historial", true));
  EXPECT_TRUE(F.ReadBool(Sec, "hex", false));
  EXPECT_FALSE(F.ReadBool(Sec, "zero", true));
  EXPECT_TRUE(F.ReadBool(Sec, "minus", false));
  EXPECT_TRUE(F.ReadBool(Sec, "missing", true));
  EXPECT_FALSE(F.ReadBool(Sec, "missing", false));
}

// --- Writing ---------------------------------------------------------------------------

TEST(Write, FirstWriteCreatesTheFileWithTheSectionInCrLfLines) {
  TempDir Dir;
  auto P = Dir.Path() / "Tarvelo.ini";
  TSettingsFile F(P.string());
  F.WriteString(Sec, "rootpath", "/srv/www");
  F.WriteBool(Sec, "listardir", false);
  F.WriteBool(Sec, "usarusers", true);
  F.WriteInteger(Sec, "nrousers", -12);
  // Keys stand in the order they were written, booleans become 0 or 1, and the section header
  // appears once although four calls wrote to it.
  EXPECT_EQ(ReadFile(P), "[httpservercfg]\r\nrootpath=/srv/www\r\nlistardir=0\r\nusarusers=1\r\nnrousers=-12\r\n");
  EXPECT_EQ(F.ReadInteger(Sec, "nrousers", 0), -12);
}

TEST(Write, ReplacesInPlaceAndAddsAtTheEndOfTheSection) {
  TempDir Dir;
  auto P = Dir.Write("s.ini", "; note\r\n[first]\r\na=1\r\n\r\n[HTTPSERVERCFG]\r\nROOTPATH=old\r\nlistardir=1\r\n\r\n"
                              "[last]\r\nz=9\r\n");
  TSettingsFile F(P.string());
  // The old line is found without regard to case and replaced where it stands, now with the
  // caller's spelling of the key; the header keeps its own spelling.
  F.WriteString(Sec, "rootpath", "new");
  // A new key goes after the section's last entry and before the blank line, so the gap in front
  // of the next section stays.
  F.WriteString(Sec, "historial", "0");
  EXPECT_EQ(ReadFile(P), "; note\r\n[first]\r\na=1\r\n\r\n[HTTPSERVERCFG]\r\nrootpath=new\r\nlistardir=1\r\nhistorial=0\r\n"
                      "\r\n[last]\r\nz=9\r\n");
  F.WriteString("newsection", "k", "v");
  EXPECT_TRUE(ReadFile(P).ends_with("[last]\r\nz=9\r\n[newsection]\r\nk=v\r\n"));
}

TEST(Write, AWriteIsSeenByTheNextReadAndBlanksAroundAPathDoNotComeBack) {
  TempDir Dir;
  TSettingsFile F((Dir.Path() / "s.ini").string());
  F.WriteString(Sec, "rootpath", "  /home/a b  ");
  EXPECT_EQ(F.ReadString(Sec, "rootpath", ""), "/home/a b");
  // Opened before the second write, so it can return /x only by reading the file after that write
  // and not from a copy made when it was constructed.
  TSettingsFile Other((Dir.Path() / "s.ini").string());
  F.WriteString(Sec, "rootpath", "/x");
  EXPECT_EQ(Other.ReadString(Sec, "rootpath", ""), "/x");
}

TEST(Write, MissingFolderOrParentThatIsAFileRaisesWithTheFullPath) {
  TempDir Dir;
  Dir.Write("plainfile", "x");
  // The first parent is a regular file and the second does not exist. Neither may be created or
  // replaced; both must raise the error.
  for (auto Rel : {"plainfile/Tarvelo.ini", "no/such/folder/Tarvelo.ini"}) {
    auto Full = (Dir.Path() / Rel).string();
    TSettingsFile F(Full);
    EXPECT_EQ(F.FileName(), Full);
    try {
      F.WriteString(Sec, "rootpath", "x");
      ADD_FAILURE() << "no error for " << Rel;
    } catch (const ESettingsWriteError& E) {
      EXPECT_EQ(E.Message, "Unable to write to " + Full);
    }
  }
}

TEST(Write, ARelativeNameIsReportedByItsFullPath) {
  TSettingsFile F("no-such-folder-here/Tarvelo.ini");
  auto Expected = (std::filesystem::current_path() / "no-such-folder-here/Tarvelo.ini").string();
  // The full path is already known before any write, so the error can name it.
  EXPECT_EQ(F.FileName(), Expected);
  try {
    F.WriteBool(Sec, "historial", true);
    ADD_FAILURE() << "no error";
  } catch (const ESettingsWriteError& E) {
    EXPECT_EQ(E.Message, "Unable to write to " + Expected);
  }
}

TEST(Write, ARefusedWriteLeavesTheEarlierFileWholeAndNoLeftovers) {
  TempDir Dir;
  const std::string Before = "[httpservercfg]\r\nrootpath=/srv/www\r\nnrousers=1\r\n";
  auto P = Dir.Write("Tarvelo.ini", Before);
  TSettingsFile F(P.string());
  {
    // The earlier file is 48 bytes, so the cap is 112: far too little for a 5000-character value.
    // The inner block ends the cap before the later checks and writes.
    FileSizeLimit Limit(Before.size() + 64);  // the new file cannot be written whole
    EXPECT_THROW(F.WriteString(Sec, "pass1", std::string(5000, 'h')), ESettingsWriteError);
  }
  EXPECT_EQ(ReadFile(P), Before);
  EXPECT_EQ(FilesIn(Dir.Path()), 1u);
  F.WriteString(Sec, "pass1", "h");  // and the file still takes writes afterwards
  EXPECT_EQ(F.ReadString(Sec, "pass1", ""), "h");

  if (geteuid() != 0) {  // a read-only folder refuses only those who are not root
    const std::string Now = ReadFile(P);
    // Without write permission on the folder, no new file can be created in it. The mode is put
    // back straight after the attempt so that the folder can be used and removed again.
    std::filesystem::permissions(Dir.Path(), std::filesystem::perms(0555));
    EXPECT_THROW(F.WriteString(Sec, "rootpath", "/elsewhere"), ESettingsWriteError);
    std::filesystem::permissions(Dir.Path(), std::filesystem::perms(0755));
    EXPECT_EQ(ReadFile(P), Now);
  }
}

TEST(Write, TheFileModeOfAnExistingFileIsKept) {
  TempDir Dir;
  auto P = Dir.Write("s.ini", "[httpservercfg]\r\n");
  // A replacement file created afresh would get a default mode, so 0640 survives only if the write
  // carries it over.
  std::filesystem::permissions(P, std::filesystem::perms(0640));
  TSettingsFile F(P.string());
  F.WriteString(Sec, "k", "v");
  EXPECT_EQ(std::filesystem::status(P).permissions() & std::filesystem::perms::mask, std::filesystem::perms(0640));
}

TEST(ReadSection, ReadsEveryKeyAsTheOneByOneReadsDo) {
  TempDir D;
  const std::string Long(3000, 'v');
  D.Write("s.ini", "[other]\r\nkey=elsewhere\r\n[HttpServerCfg]\r\n Key = ' quoted '\r\nKEY=second\r\nnum=0x10\r\n"
                   "long=" + Long + "\r\nnoequals\r\n[httpservercfg]\r\nlate=ignored\r\n");
  TSettingsFile F((D.Path() / "s.ini").string());
  const TSettingsSection S = F.ReadSection(Sec);
  for (const char* Key : {"key", "KEY", "num", "long", "late", "noequals", "missing"}) {
    SCOPED_TRACE(Key);
    // The one-key read is the reference here. The file sets traps for a separate parser: a
    // repeated key in another case, an overlong value, a line without an equals sign, and a second
    // section of the same name whose keys must not be seen.
    EXPECT_EQ(S.ReadString(Key, "dflt"), F.ReadString(Sec, Key, "dflt"));
    EXPECT_EQ(S.Has(Key), F.ReadString(Sec, Key, "dflt") != "dflt");
  }
  EXPECT_EQ(S.ReadString("key", ""), " quoted ");
  EXPECT_EQ(S.ReadInteger("num", 0), 16);
  EXPECT_EQ(S.ReadString("long", "").size(), 2047u);
}

TEST(WriteStrings, OneReplacementWritesInOrderAndRemovesOnlyInTheSectionInForce) {
  TempDir D;
  D.Write("s.ini", "[httpservercfg]\r\na=1\r\ndrop=x\r\nb=2\r\n[other]\r\ndrop=y\r\n");
  TSettingsFile F((D.Path() / "s.ini").string());
  // The removal comes before the writes. The old drop=x is gone by the time drop=again is written,
  // so that key lands at the section's end, between c and d, while b is replaced in place. The
  // drop key of the other section stays.
  F.WriteStrings(Sec, {{"b", "20"}, {"c", "3"}, {"drop", "again"}, {"d", "4"}},
                 [](std::string_view Key) { return Key == "drop"; });
  // As WriteString one by one after the removal: in place, else at the section's end.
  EXPECT_EQ(ReadFile(D.Path() / "s.ini"),
            "[httpservercfg]\r\na=1\r\nb=20\r\nc=3\r\ndrop=again\r\nd=4\r\n[other]\r\ndrop=y\r\n");
}
