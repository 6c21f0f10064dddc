#include "QrCode.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::TempDir;

extern char** environ;

namespace {

/// A grid of cells, row-major; true = ink / dark.
using TGrid = std::vector<std::vector<bool>>;

struct TRun {
  int Status = -1;
  std::string Out;
};

/// Runs a program with its arguments (no shell), returns its exit status and standard output.
TRun RunProgram(const std::vector<std::string>& Args) {
  int Pipe[2];
  if (pipe(Pipe) != 0) return {};
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  // zbarimg complains on stderr about the missing system bus; the outcome is in the output.
  posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
  std::vector<char*> Argv;
  for (const auto& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  pid_t Pid = 0;
  const int Spawned = posix_spawnp(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  close(Pipe[1]);
  TRun R;
  char Buf[4096];
  for (ssize_t N; (N = read(Pipe[0], Buf, sizeof Buf)) > 0;) R.Out.append(Buf, static_cast<size_t>(N));
  close(Pipe[0]);
  if (Spawned != 0) return R;
  int Status = 0;
  waitpid(Pid, &Status, 0);
  R.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return R;
}

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Out;
  size_t Start = 0;
  for (size_t End; (End = Text.find('\n', Start)) != std::string::npos; Start = End + 1)
    Out.push_back(Text.substr(Start, End - Start));
  EXPECT_EQ(Start, Text.size()) << "text does not end in a line feed";
  return Out;
}

/// The modules of `qrencode -l M -t ASCII -m 0`: "##" dark, two spaces light.
TGrid QrencodeModules(const std::string& Text) {
  TRun R = RunProgram({"qrencode", "-l", "M", "-t", "ASCII", "-m", "0", Text});
  EXPECT_EQ(R.Status, 0) << "qrencode failed for " << Text;
  TGrid Grid;
  for (const auto& Line : Lines(R.Out)) {
    std::vector<bool> Row;
    for (size_t I = 0; I + 1 < Line.size(); I += 2) Row.push_back(Line.compare(I, 2, "##") == 0);
    Grid.push_back(Row);
  }
  return Grid;
}

TGrid Modules(const TQrCode& Code) {
  TGrid Grid(Code.Size(), std::vector<bool>(Code.Size()));
  for (int Y = 0; Y < Code.Size(); ++Y)
    for (int X = 0; X < Code.Size(); ++X) Grid[Y][X] = Code.Dark(X, Y);
  return Grid;
}

/// Ink of half-block text, two rows per line; fails the test on any other character.
TGrid HalfBlockInk(const std::string& Text) {
  TGrid Grid;
  for (const auto& Line : Lines(Text)) {
    std::vector<bool> Top, Bottom;
    for (size_t I = 0; I < Line.size();) {
      if (Line[I] == ' ') {
        Top.push_back(false), Bottom.push_back(false), ++I;
        continue;
      }
      const std::string Cell = Line.substr(I, 3);
      I += 3;
      if (Cell == "\u2588") Top.push_back(true), Bottom.push_back(true);
      else if (Cell == "\u2580") Top.push_back(true), Bottom.push_back(false);
      else if (Cell == "\u2584") Top.push_back(false), Bottom.push_back(true);
      else ADD_FAILURE() << "unexpected character in: " << Line;
    }
    Grid.push_back(Top);
    Grid.push_back(Bottom);
  }
  return Grid;
}

/// What a terminal shows for a grid of ink cells: `Margin` cells of its background around,
/// ink in its foreground colour, 4 pixels a cell; a binary PGM file.
std::string TerminalPgm(const TGrid& Ink, bool InkIsLight, int Margin = 2) {
  const int Scale = 4;
  const int Rows = static_cast<int>(Ink.size()), Cols = static_cast<int>(Ink.at(0).size());
  const int W = (Cols + 2 * Margin) * Scale, H = (Rows + 2 * Margin) * Scale;
  const uint8_t InkGrey = InkIsLight ? 255 : 0, Background = InkIsLight ? 0 : 255;
  std::string Pgm = "P5\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
  for (int Py = 0; Py < H; ++Py)
    for (int Px = 0; Px < W; ++Px) {
      const int R = Py / Scale - Margin, C = Px / Scale - Margin;
      const bool On = R >= 0 && C >= 0 && R < Rows && C < Cols && Ink[R][C];
      Pgm += static_cast<char>(On ? InkGrey : Background);
    }
  return Pgm;
}

std::string ImagePgm(const TQrImage& Image) {
  std::string Pgm = "P5\n" + std::to_string(Image.Width) + " " + std::to_string(Image.Width) + "\n255\n";
  Pgm.append(Image.Pixels.begin(), Image.Pixels.end());
  return Pgm;
}

/// What zbarimg reads from a picture, without the trailing line feed; empty when nothing.
std::string Decode(const TempDir& Dir, const std::string& Pgm, const std::vector<std::string>& Options = {}) {
  const auto Path = Dir.Write("code.pgm", Pgm);
  std::vector<std::string> Args{"zbarimg", "--raw", "-q"};
  Args.insert(Args.end(), Options.begin(), Options.end());
  Args.push_back(Path.string());
  TRun R = RunProgram(Args);
  if (R.Status != 0) return {};
  if (!R.Out.empty() && R.Out.back() == '\n') R.Out.pop_back();
  return R.Out;
}

std::string StripColours(const std::string& Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] == '\x1b') {
      I = Text.find('m', I);
      if (I == std::string::npos) break;
      continue;
    }
    Out += Text[I];
  }
  return Out;
}

const std::vector<std::string> Addresses{
  "http://192.168.1.20:8080/",
  "http://10.0.0.5/",
  "https://[fe80::1]:8443/",
  "http://[2001:db8:85a3::8a2e:370:7334]:8080/",
  "https://servidor-de-archivos-de-la-oficina-central.departamento-de-sistemas.example.internal:65535/",
  "HTTP://EXAMPLE.ORG:80/",
};

class QrAddress : public ::testing::TestWithParam<std::string> {};

} // namespace

// The encoder's choices (level M, mixed modes, case kept, mask) match the reference command.
TEST_P(QrAddress, MatrixMatchesTheQrencodeCommand) {
  const TQrCode Code = TQrCode::Encode(GetParam());
  EXPECT_EQ(Code.Size(), 17 + 4 * Code.Version());
  EXPECT_EQ(Modules(Code), QrencodeModules(GetParam()));
}

TEST_P(QrAddress, AsciiTextMatchesTheQrencodeCommandWithItsQuietZone) {
  TRun R = RunProgram({"qrencode", "-l", "M", "-t", "ASCII", "-m", "4", GetParam()});
  ASSERT_EQ(R.Status, 0);
  EXPECT_EQ(QrTerminalText(TQrCode::Encode(GetParam()), TQrTerminalStyle::Ascii), R.Out);
}

TEST_P(QrAddress, ImageDecodesBackToTheAddress) {
  TempDir Dir;
  EXPECT_EQ(Decode(Dir, ImagePgm(QrImage(TQrCode::Encode(GetParam()), 4, 4))), GetParam());
}

// Default half blocks on a dark terminal: light blocks on the dark background read as a code.
TEST_P(QrAddress, HalfBlocksDecodeOnADarkTerminal) {
  TempDir Dir;
  const TGrid Ink = HalfBlockInk(QrTerminalText(TQrCode::Encode(GetParam())));
  EXPECT_EQ(Decode(Dir, TerminalPgm(Ink, true)), GetParam());
}

// On a light terminal the same text shows the code inverted: a reader that tries the inverse,
// as phone cameras do, still reads it.
TEST_P(QrAddress, HalfBlocksDecodeInvertedOnALightTerminal) {
  TempDir Dir;
  const TGrid Ink = HalfBlockInk(QrTerminalText(TQrCode::Encode(GetParam())));
  EXPECT_EQ(Decode(Dir, TerminalPgm(Ink, false), {"-Stest-inverted"}), GetParam());
}

// Explicit colours: black ink on white whatever the terminal's own palette.
TEST_P(QrAddress, ColouredHalfBlocksDecodeOnAnyTerminal) {
  TempDir Dir;
  const TGrid Ink =
    HalfBlockInk(StripColours(QrTerminalText(TQrCode::Encode(GetParam()), TQrTerminalStyle::HalfBlocksColoured)));
  EXPECT_EQ(Decode(Dir, TerminalPgm(Ink, false)), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Addresses, QrAddress, ::testing::ValuesIn(Addresses));

// Bytes beyond ASCII go in as they are (no ECI), as the reference command puts them.
TEST(QrCode, Utf8TextMatchesTheQrencodeCommand) {
  const std::string Text = "http://caf\u00e9.example/";
  EXPECT_EQ(Modules(TQrCode::Encode(Text)), QrencodeModules(Text));
}

TEST(QrCode, DarkIsLightOutsideTheMatrix) {
  const TQrCode Code = TQrCode::Encode(Addresses[0]);
  ASSERT_TRUE(Code.Dark(0, 0));   // a finder pattern's corner
  for (auto [X, Y] : {std::pair{-1, 0}, {0, -1}, {Code.Size(), 0}, {0, Code.Size()}, {-4, -4}})
    EXPECT_FALSE(Code.Dark(X, Y)) << X << "," << Y;
}

TEST(QrCode, LongestLowerCaseTextFillsVersionForty) {
  const TQrCode Code = TQrCode::Encode(std::string(2331, 'a'));
  EXPECT_EQ(Code.Version(), 40);
  EXPECT_EQ(Code.Size(), 177);
}

struct RefusedText {
  std::string Name;
  std::string Text;
  const TResourceString* Message;
};

class QrRefused : public ::testing::TestWithParam<RefusedText> {};

TEST_P(QrRefused, FailsWithItsMessage) {
  try {
    TQrCode::Encode(GetParam().Text);
    FAIL() << "encoded";
  } catch (const EQrCodeError& E) {
    EXPECT_EQ(E.Message, GetParam().Message->Text());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, QrRefused,
  ::testing::Values(RefusedText{"OneByteTooLong", std::string(2332, 'a'), &SQrTextTooLong},
    RefusedText{"LongUrl", "http://example.org/" + std::string(4000, 'x'), &SQrTextTooLong},
    RefusedText{"Empty", "", &SQrTextEmpty},
    RefusedText{"Nul", std::string("http://a/\0b", 11), &SQrTextHasNul}),
  [](const auto& Info) { return Info.param.Name; });

TEST(QrTerminal, HalfBlocksPutTwoRowsOnALineInsideAQuietZone) {
  const TQrCode Code = TQrCode::Encode(Addresses[0]);
  const int Width = Code.Size() + 2 * QrQuietZone;   // odd: the last line has a top row only
  const auto TextLines = Lines(QrTerminalText(Code));
  ASSERT_EQ(static_cast<int>(TextLines.size()), (Width + 1) / 2);

  const TGrid Ink = HalfBlockInk(QrTerminalText(Code));
  ASSERT_EQ(static_cast<int>(Ink.size()), Width + 1);
  for (int R = 0; R <= Width; ++R) {
    ASSERT_EQ(static_cast<int>(Ink[R].size()), Width) << "row " << R;
    for (int C = 0; C < Width; ++C) {
      // Blocks draw light: the quiet zone is all ink, dark modules are blank, and the half row
      // below the code is left to the background.
      const bool Expected = R < Width && !Code.Dark(C - QrQuietZone, R - QrQuietZone);
      EXPECT_EQ(Ink[R][C], Expected) << "row " << R << " column " << C;
    }
  }
  std::string AllLight;
  for (int I = 0; I < Width; ++I) AllLight += "\u2588";
  EXPECT_EQ(TextLines.front(), AllLight);
}

TEST(QrTerminal, ColouredLinesResetBeforeTheLineFeedAndDrawDarkModules) {
  const TQrCode Code = TQrCode::Encode(Addresses[2]);
  const std::string Text = QrTerminalText(Code, TQrTerminalStyle::HalfBlocksColoured);
  const auto TextLines = Lines(Text);
  const int Width = Code.Size() + 2 * QrQuietZone;
  ASSERT_EQ(static_cast<int>(TextLines.size()), (Width + 1) / 2);
  for (const auto& Line : TextLines) {
    EXPECT_EQ(Line.rfind("\x1b[30;107m", 0), 0u) << Line;
    EXPECT_TRUE(Line.ends_with("\x1b[0m")) << Line;
  }
  const TGrid Ink = HalfBlockInk(StripColours(Text));
  for (int R = 0; R < Width; ++R)
    for (int C = 0; C < Width; ++C)
      EXPECT_EQ(Ink[R][C], Code.Dark(C - QrQuietZone, R - QrQuietZone)) << "row " << R << " column " << C;
}

TEST(QrTerminal, AsciiHasOneLinePerRowAndTwoCharactersPerModule) {
  const TQrCode Code = TQrCode::Encode(Addresses[1]);
  const auto TextLines = Lines(QrTerminalText(Code, TQrTerminalStyle::Ascii));
  const int Width = Code.Size() + 2 * QrQuietZone;
  ASSERT_EQ(static_cast<int>(TextLines.size()), Width);
  for (int R = 0; R < Width; ++R) {
    ASSERT_EQ(static_cast<int>(TextLines[R].size()), 2 * Width);
    const bool Quiet = R < QrQuietZone || R >= Width - QrQuietZone;
    if (Quiet) {
      EXPECT_EQ(TextLines[R], std::string(2 * Width, ' '));
    }
    EXPECT_EQ(TextLines[R].substr(0, 2 * QrQuietZone), std::string(2 * QrQuietZone, ' '));
  }
  EXPECT_EQ(TextLines[QrQuietZone].substr(2 * QrQuietZone, 14), std::string(14, '#'));   // finder's top edge
}

TEST(QrImage, ScalesModulesAndLeavesTheQuietZoneWhite) {
  const TQrCode Code = TQrCode::Encode(Addresses[0]);
  for (auto [Scale, Quiet] : {std::pair{1, 0}, {3, 4}, {6, 2}}) {
    SCOPED_TRACE(std::to_string(Scale) + " " + std::to_string(Quiet));
    const TQrImage Image = QrImage(Code, Scale, Quiet);
    ASSERT_EQ(Image.Width, (Code.Size() + 2 * Quiet) * Scale);
    ASSERT_EQ(Image.Pixels.size(), static_cast<size_t>(Image.Width) * Image.Width);
    int Wrong = 0;
    for (int Py = 0; Py < Image.Width; ++Py)
      for (int Px = 0; Px < Image.Width; ++Px) {
        const bool Dark = Code.Dark(Px / Scale - Quiet, Py / Scale - Quiet);
        Wrong += Image.Pixels[static_cast<size_t>(Py) * Image.Width + Px] != (Dark ? 0 : 255);
      }
    EXPECT_EQ(Wrong, 0);
  }
}

TEST(QrImage, RefusesImpossibleSizes) {
  const TQrCode Code = TQrCode::Encode(Addresses[0]);
  const int TooWide = QrImageMaxWidth / (Code.Size() + 2 * QrQuietZone) + 1;
  for (auto [Scale, Quiet] : {std::pair{0, 4}, {-1, 4}, {4, -1}, {TooWide, QrQuietZone}, {1 << 30, 4}})
    EXPECT_THROW(QrImage(Code, Scale, Quiet), std::invalid_argument) << Scale << " " << Quiet;
  EXPECT_NO_THROW(QrImage(Code, TooWide - 1, QrQuietZone));
}
