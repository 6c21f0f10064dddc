// The listing's first screen in headless Chromium: on a phone the controls take few rows so
// the list (or the grid of a folder of photos) begins in the screen's first third, every
// control stays a finger's size and none lies beyond the screen's width; a desktop keeps the
// same rows. Light and dark alike.
#include "../app/thumbs/PictureFixtures.h"
#include "E2ESupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

using namespace e2e;
using namespace std::chrono_literals;

namespace {

const std::string ScreenDriver = std::string(TARVELO_SOURCE_DIR) + "/tests/e2e/cdp_first_screen.py";

// Small photos: their thumbnails cost little, and 500 of them are written at once.
std::string Photo(int I) {
  return pictures::Encoded(pictures::Halves(48, 32, QColor::fromHsv(I * 7 % 360, 160, 220), Qt::darkGray), "jpeg", 80);
}

double Field(const std::string& Json, const std::string& Name) {
  std::smatch M;
  if (!std::regex_search(Json, M, std::regex("\"" + Name + "\": (-?[0-9.]+)"))) return -1;
  return std::stod(M[1]);
}
bool Flag(const std::string& Json, const std::string& Name) {
  return Json.find("\"" + Name + "\": true") != std::string::npos;
}
std::string ListField(const std::string& Json, const std::string& Name) {
  std::smatch M;
  if (!std::regex_search(Json, M, std::regex("\"" + Name + "\": \\[([^\\]]*)\\]"))) return "?";
  return M[1];
}
std::vector<std::string> Lines(const std::string& Out) {
  std::vector<std::string> All;
  size_t From = 0;
  for (size_t End; (End = Out.find('\n', From)) != std::string::npos; From = End + 1)
    if (End > From) All.push_back(Out.substr(From, End - From));
  return All;
}

class FirstScreen : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access(ChromiumPath, X_OK) != 0) GTEST_SKIP() << ChromiumPath << " is not installed";
    S.WriteSettings({{"listardir", "1"}});
  }
  void TearDown() override {
    if (S.Child && S.Child->Running()) {
      const int Status = S.Stop();
      EXPECT_TRUE(ExitedCleanly(Status)) << S.Proc().Err();
    }
  }
  /// The driver's views of a page (list, then grid where there is one).
  std::vector<std::string> Views(const std::string& Path, int Width, int Height, const char* Scheme) {
    std::vector<std::string> Argv{"python3", ScreenDriver, S.Url(Path), std::to_string(Width), std::to_string(Height),
                                  Scheme};
    if (const char* Shots = std::getenv("TARVELO_SHOTS"))
      Argv.push_back(std::string(Shots) + "/" + std::to_string(Width) + "-" + Scheme);
    TRunResult R = e2e::Run(Argv, {}, 180s);
    EXPECT_TRUE(R.Exited(0)) << R.Describe();
    std::printf("%d x %d %s %s:\n%s", Width, Height, Scheme, Path.c_str(), R.Out.c_str());
    return Lines(R.Out);
  }
  THeadless S;
};

} // namespace

// The fullest page there is: 500 photos with uploads, writes, choosing and the gallery's switch.
TEST_F(FirstScreen, APhoneSeesTheListOrTheGridInItsFirstThird) {
  for (int I = 0; I < 500; ++I) S.Root.Write("fotos/IMG_" + std::to_string(10000 + I) + ".jpg", Photo(I));
  S.Root.Write("notas/leeme.txt", "x");
  S.Root.Write("informe.txt", "x");
  ASSERT_TRUE(S.Start({"--upload", "--write"})) << S.Proc().Err();

  struct TCase {
    const char* Path;
    size_t Views;   // list and grid, or the list alone
  };
  for (const TCase& C : {TCase{"/fotos/", 2}, TCase{"/", 1}}) {
    for (const char* Scheme : {"light", "dark"}) {
      const std::vector<std::string> Got = Views(C.Path, 412, 915, Scheme);
      ASSERT_EQ(Got.size(), C.Views) << C.Path << " " << Scheme;
      for (const std::string& J : Got) {
        SCOPED_TRACE(std::string(C.Path) + " " + Scheme + ": " + J);
        EXPECT_GT(Field(J, "firstTop"), 0);
        EXPECT_LE(Field(J, "firstTop"), 915 / 3);
        // Order and view; search; actions.
        EXPECT_LE(Field(J, "controlRows"), 3);
        EXPECT_GE(Field(J, "minTarget"), 44) << ListField(J, "low");
        EXPECT_EQ(ListField(J, "outside"), "");
        EXPECT_EQ(Field(J, "scrollWidth"), 412);
      }
      if (C.Views == 2) {
        EXPECT_FALSE(Flag(Got[0], "grid"));
        EXPECT_TRUE(Flag(Got[1], "grid"));
        // Three columns of square tiles from the first third down: several rows of them.
        EXPECT_GE(Field(Got[1], "firstScreenEntries"), 15) << Got[1];
      }
    }
  }
}

TEST_F(FirstScreen, ADesktopKeepsTheSameTidyRows) {
  for (int I = 0; I < 40; ++I) S.Root.Write("fotos/IMG_" + std::to_string(10000 + I) + ".jpg", Photo(I));
  S.Root.Write("fotos/leeme.txt", "x");
  ASSERT_TRUE(S.Start({"--upload", "--write"})) << S.Proc().Err();

  const std::vector<std::string> Got = Views("/fotos/", 1280, 800, "light");
  ASSERT_EQ(Got.size(), 2u);
  for (const std::string& J : Got) {
    SCOPED_TRACE(J);
    EXPECT_LE(Field(J, "controlRows"), 3);
    EXPECT_GE(Field(J, "minTarget"), 44) << ListField(J, "low");
    EXPECT_EQ(ListField(J, "outside"), "");
    EXPECT_EQ(Field(J, "scrollWidth"), 1280);
    EXPECT_GT(Field(J, "firstTop"), 0);
    EXPECT_LE(Field(J, "firstTop"), 800 / 2);   // the drop zone shows here, under the actions
  }
}
