// The strings file beside a copy of the real binary: a replacement whose conversions are not
// the built-in text's is refused with one warning that names its key, and the listing still
// answers with the built-in title; a replacement with the same conversions is used.
#include "E2ESupport.h"

#include <cstdlib>

using namespace e2e;

namespace {

/// A copy of the binary in a folder of its own, the one the next THeadless starts.
class StringsFile : public ::testing::Test {
protected:
  testsupport::TempDir Bin;
  std::string Exe;
  std::string Before;
  bool HadBefore = false;

  void SetUp() override {
    if (const char* Env = std::getenv("TARVELO_E2E_EXE")) HadBefore = true, Before = Env;
    Exe = Bin.Str() + "/tarvelo";
    std::filesystem::copy_file(TarveloExe(), Exe);
    setenv("TARVELO_E2E_EXE", Exe.c_str(), 1);
  }
  void TearDown() override {
    if (HadBefore) setenv("TARVELO_E2E_EXE", Before.c_str(), 1);
    else unsetenv("TARVELO_E2E_EXE");
  }
  void Plant(const std::string& Lines) const { WriteFile(Bin.Str() + "/tarvelo.strings", Lines); }
};

size_t Count(const std::string& Text, const std::string& Piece) {
  size_t N = 0;
  for (size_t At = Text.find(Piece); At != std::string::npos; At = Text.find(Piece, At + 1)) ++N;
  return N;
}

std::string Repeated(const std::string& Piece, int Times) {
  std::string Out;
  for (int I = 0; I < Times; ++I) Out += Piece;
  return Out;
}

} // namespace

TEST_F(StringsFile, AReplacementWithOtherConversionsIsRefusedOnceAndTheListingKeepsItsTitle) {
  const std::vector<std::string> Planted = {Repeated("%s", 40), Repeated("%p.", 8), "%s%n", "%d"};
  for (const std::string& Title : Planted) {
    SCOPED_TRACE(Title);
    // A text without conversions beside it is still taken: one refusal spoils nothing else.
    Plant("SListingTitle=" + Title + "\nSListingLine=Carpetas listadas: %s\n");
    THeadless S;
    S.Root.Write("a.txt", "a");
    ASSERT_TRUE(S.Start({"-l"})) << S.Proc().Err();
    for (int Round = 0; Round < 2; ++Round) {
      auto A = Curl({S.Url("/")});
      ASSERT_EQ(A.Status, 200) << A.HeaderBlock;
      EXPECT_NE(A.Body.find("<title>Índice de /</title>"), std::string::npos) << A.Body.substr(0, 600);
    }
    EXPECT_TRUE(S.Proc().Running());
    EXPECT_NE(S.Proc().Out().find("Carpetas listadas: s"), std::string::npos) << S.Proc().Out();
    ASSERT_EQ(S.Stop(), 0) << S.Proc().Err();
    EXPECT_EQ(Count(S.Proc().Err(), "SListingTitle"), 1u) << S.Proc().Err();
    EXPECT_EQ(Count(S.Proc().Err(), "SListingLine"), 0u) << S.Proc().Err();
    EXPECT_EQ(S.Proc().Err().find(Title), std::string::npos) << S.Proc().Err();
  }
}

TEST_F(StringsFile, AReplacementWithTheSameConversionsIsUsed) {
  Plant("# a translation\nSListingTitle=Contenido de %s\n");
  THeadless S;
  S.Root.Write("sub/a.txt", "a");
  ASSERT_TRUE(S.Start({"-l"})) << S.Proc().Err();
  auto A = Curl({S.Url("/sub/")});
  ASSERT_EQ(A.Status, 200) << A.HeaderBlock;
  EXPECT_NE(A.Body.find("<title>Contenido de /sub/</title>"), std::string::npos) << A.Body.substr(0, 600);
  ASSERT_EQ(S.Stop(), 0) << S.Proc().Err();
  EXPECT_EQ(S.Proc().Err().find("SListingTitle"), std::string::npos) << S.Proc().Err();
}

TEST_F(StringsFile, ARefusedTextIsNeverEchoed) {
  Plant("SListingTitle=%p\nSServing=\x1b[2J%s %d %s\n");
  THeadless S;
  ASSERT_TRUE(S.Start({"-l"})) << S.Proc().Err();
  ASSERT_EQ(S.Stop(), 0) << S.Proc().Err();
  const std::string Err = S.Proc().Err();
  EXPECT_EQ(Count(Err, "SServing"), 1u) << Err;
  EXPECT_EQ(Count(Err, "SListingTitle"), 1u) << Err;
  EXPECT_EQ(Err.find('\x1b'), std::string::npos) << Err;
  EXPECT_NE(S.Proc().Out().find(" sirviendo "), std::string::npos) << S.Proc().Out();
}
