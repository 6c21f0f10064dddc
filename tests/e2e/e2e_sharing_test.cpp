// Sharing a folder end to end: the listing as a phone and a desktop browser render it, and
// the folder as a .zip read back by unzip and Python's zipfile.
#include "AbuseSupport.h"
#include "E2ESupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

using namespace e2e;
using namespace std::chrono_literals;

namespace {

// Built from TARVELO_SOURCE_DIR, so the script is found whatever folder the tests are started in.
// The browser test runs it with "measure", a URL, a width, a height and a colour scheme, then
// picks values out of the printed JSON with the helpers below.
const std::string PageDriver = std::string(TARVELO_SOURCE_DIR) + "/tests/e2e/cdp_page.py";

/// The items of a list of strings in the driver's JSON line (JSON escapes kept).
std::vector<std::string> Items(const std::string& Json, const std::string& Name) {
  std::vector<std::string> Out;
  std::smatch M;
  if (!std::regex_search(Json, M, std::regex("\"" + Name + "\": \\[([^\\]]*)\\]"))) return Out;
  std::string List = M[1];
  std::regex Item("\"((?:[^\"\\\\]|\\\\.)*)\"");
  for (std::sregex_iterator It(List.begin(), List.end(), Item), End; It != End; ++It) Out.push_back((*It)[1]);
  return Out;
}
/// A number field of the driver's JSON line; -1 when absent.
double Field(const std::string& Json, const std::string& Name) {
  std::smatch M;
  if (!std::regex_search(Json, M, std::regex("\"" + Name + "\": (-?[0-9.]+)"))) return -1;
  return std::stod(M[1]);
}
std::string TextField(const std::string& Json, const std::string& Name) {
  std::smatch M;
  if (!std::regex_search(Json, M, std::regex("\"" + Name + "\": \"([^\"]*)\""))) return {};
  return M[1];
}
/// The shown names, in page order.
std::vector<std::string> Names(const std::string& Json) { return Items(Json, "names"); }
/// The sum of an "rgb(r, g, b)" colour's parts: small for dark, large for light.
int Brightness(const std::string& Rgb) {
  int R = 0, G = 0, B = 0;
  std::sscanf(Rgb.c_str(), "rgb(%d, %d, %d)", &R, &G, &B);
  return R + G + B;
}

// A bare TCP connection for the test that has to break off a download in its own way. The caller
// owns the returned descriptor and must close it.
int ConnectLoopback(uint16_t Port) {
  int Sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(Port);
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket() skips connect and is returned as it is, so both kinds of failure reach the
  // caller as a negative number.
  if (Sock >= 0 && ::connect(Sock, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0) {
    ::close(Sock);
    return -1;
  }
  return Sock;
}

// Each test gets its own server and shared folder: it fills S.Root, calls S.Start and then sends
// requests. Starting is left to the test so that the files are in place first.
class Sharing : public ::testing::Test {
protected:
  void SetUp() override {
    // Written ahead of S.Start, so the server comes up with this setting.
    S.WriteSettings({{"listardir", "1"}});
  }
  void TearDown() override {
    // TearDown also runs after a skip or an ASSERT that failed before the start, when there is no
    // process to stop. Otherwise a bad exit status at shutdown fails the test that used the
    // server.
    if (S.Child->Running()) {
      int Status = S.Stop();
      EXPECT_TRUE(ExitedCleanly(Status)) << S.Proc().Err();
    }
  }
  THeadless S;
};

} // namespace

TEST_F(Sharing, PhoneAndDesktopSeeAReadableTappableOrderedPageInTheirColourScheme) {
  if (::access(ChromiumPath, X_OK) != 0) GTEST_SKIP() << ChromiumPath << " is not installed";
  for (auto N : {"zeta.txt", "alpha.txt", "\xc3\x91" "andu.txt", "file10.txt", "file2.txt", ".env",
                 "un nombre de archivo bastante largo para un tel\xc3\xa9" "fono, con espacios.pdf"})
    S.Root.Write(N, "x");
  S.Root.Write("Zfotos/a.jpg", "x");
  S.Root.Write("bdocs/a.txt", "x");
  ASSERT_TRUE(S.Start());

  std::string Light;
  for (auto [Width, Height, Scheme] : {std::tuple{412, 915, "light"}, {412, 915, "dark"}, {1280, 800, "light"}}) {
    TRunResult R = e2e::Run({"python3", PageDriver, "measure", S.Url("/"), std::to_string(Width), std::to_string(Height),
                        Scheme},
                       {}, 120s);
    const std::string& J = R.Out;
    ASSERT_TRUE(R.Exited(0)) << R.Describe();
    SCOPED_TRACE(std::to_string(Width) + " " + Scheme + ": " + J);
    EXPECT_EQ(Names(J), (std::vector<std::string>{"bdocs/", "Zfotos/", "alpha.txt", "file2.txt", "file10.txt",
                                                   "\\u00d1andu.txt",
                                                   "un nombre de archivo bastante largo para un tel\\u00e9fono, con espacios.pdf",
                                                   "zeta.txt"}));
    EXPECT_EQ(Items(J, "paths")[2], "/alpha.txt");
    EXPECT_EQ(Field(J, "icons"), 8);   // each row has its icon
    EXPECT_EQ(TextField(J, "counts"), "2 carpetas, 6 archivos");
    EXPECT_EQ(Field(J, "countsShown"), 1);   // on the first screen, above the list
    EXPECT_GE(Field(J, "minFont"), 16);
    EXPECT_GE(Field(J, "minTarget"), 44);
    EXPECT_EQ(Field(J, "viewport"), Width);
    EXPECT_LE(Field(J, "scrollWidth"), Width);   // nothing wider than the screen
    EXPECT_NE(J.find("\"zip\": true"), std::string::npos);
    EXPECT_NE(J.find("\"upload\": false"), std::string::npos);   // uploads are off by default
    EXPECT_NE(J.find("\"writes\": false"), std::string::npos);   // and so are writes
    int Bg = Brightness(TextField(J, "background")), Fg = Brightness(TextField(J, "color"));
    if (std::string(Scheme) == "dark") {
      EXPECT_LT(Bg, 200);
      EXPECT_GT(Fg, 500);
    } else {
      EXPECT_GT(Bg, 600);
      EXPECT_LT(Fg, 300);
    }
  }

  // The shown order's control leads to the other way; the other way is the list reversed,
  // folders still first.
  for (auto [Width, Height] : {std::pair{412, 915}, {1280, 800}}) {
    TRunResult R = e2e::Run({"python3", PageDriver, "measure", S.Url("/?orden=nombre-desc"), std::to_string(Width),
                             std::to_string(Height), "light"},
                            {}, 120s);
    ASSERT_TRUE(R.Exited(0)) << R.Describe();
    SCOPED_TRACE(std::to_string(Width) + ": " + R.Out);
    EXPECT_EQ(Names(R.Out), (std::vector<std::string>{"Zfotos/", "bdocs/", "zeta.txt",
                                                       "un nombre de archivo bastante largo para un tel\\u00e9fono, con espacios.pdf",
                                                       "\\u00d1andu.txt", "file10.txt", "file2.txt", "alpha.txt"}));
    EXPECT_EQ(Items(R.Out, "sorts"), (std::vector<std::string>{"?orden=nombre Nombre \\u2193", "?orden=tamano Tama\\u00f1o",
                                                                "?orden=fecha Fecha"}));
    EXPECT_LE(Field(R.Out, "scrollWidth"), Width);
  }

  // Each kind of file its own icon, drawn from the page's style alone.
  for (auto N : {"foto.JPG", "video.mp4", "cancion.mp3", "notas.txt", "informe.pdf", "copia.zip", "datos.bin"})
    S.Root.Write(std::string("tipos/") + N, "x");
  S.Root.Write("tipos/sub/x", "x");
  for (auto [Width, Height] : {std::pair{412, 915}, {1280, 800}}) {
    TRunResult R = e2e::Run({"python3", PageDriver, "measure", S.Url("/tipos/"), std::to_string(Width),
                             std::to_string(Height), "dark"},
                            {}, 120s);
    ASSERT_TRUE(R.Exited(0)) << R.Describe();
    SCOPED_TRACE(std::to_string(Width) + ": " + R.Out);
    EXPECT_EQ(Field(R.Out, "icons"), 9);       // "../" too
    EXPECT_EQ(Field(R.Out, "iconKinds"), 8);   // the parent is a folder like "sub/"
  }

  // A folder asked for without its final slash: the links still lead into it.
  TRunResult R = e2e::Run({"python3", PageDriver, "measure", S.Url("/Zfotos"), "412", "915", "light"}, {}, 120s);
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  EXPECT_EQ(Names(R.Out), (std::vector<std::string>{"../", "a.jpg"})) << R.Out;
  EXPECT_EQ(Items(R.Out, "paths"), (std::vector<std::string>{"/", "/Zfotos/a.jpg"})) << R.Out;
}

TEST_F(Sharing, ListingEscapesNamesStaysInsideAndSortsOnRequest) {
  S.Root.Write("a<img src=x onerror=alert(1)>.txt", "1");
  S.Root.Write("big.bin", std::string(4000, 'b'));
  S.Root.Write("sub/in.txt", "1");
  S.Root.Write(".secret/key", "k");
  ASSERT_TRUE(S.Start());
  THttpAnswer A = Curl(S, {S.Url("/")});
  EXPECT_EQ(A.Status, 200);
  EXPECT_EQ(A.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(A.Header("content-security-policy").find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(A.Body.find("<img"), std::string::npos) << A.Body;
  EXPECT_NE(A.Body.find("a&lt;img src=x onerror=alert(1)&gt;.txt"), std::string::npos);
  EXPECT_NE(A.Body.find("href=\"a%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E.txt\""), std::string::npos);
  EXPECT_EQ(A.Body.find(".secret"), std::string::npos);
  EXPECT_EQ(Curl(S, {S.Url("/.secret/key")}).Status, 404);   // hidden: not served by name either

  std::string BySize = Curl(S, {S.Url("/?orden=tamano")}).Body;
  EXPECT_LT(BySize.find(">big.bin<"), BySize.find(">a&lt;img"));
  for (auto Out : {"/../", "/sub/../../", "/%2e%2e/", "/../?zip", "/%2e%2e/?zip"})
    EXPECT_EQ(Curl(S, {"--path-as-is", S.Url(Out)}).Status, 404) << Out;
  // HEAD: the same header block, no body.
  THttpAnswer Head = Curl(S, {"--head", S.Url("/sub/")});
  EXPECT_EQ(Head.Status, 200);
  EXPECT_TRUE(Head.Body.empty());
}

TEST_F(Sharing, TheFolderAsAZipHoldsNestedUtf8AndEmptyFoldersButNothingHiddenOrOutside) {
  testsupport::TempDir Outside;
  Outside.Write("outside.txt", "no");
  S.Root.Write("Fotos/2024/verano/playa.jpg", std::string(70000, 'p'));
  S.Root.Write("Fotos/\xc3\x91" "and\xc3\xba \xe6\x97\xa5\xe6\x9c\xac.txt", "n");
  S.Root.Write("Fotos/.thumbs/t.jpg", "hidden");
  std::filesystem::create_directories(S.Root.Path() / "Fotos/vac\xc3\xad" "a");
  std::filesystem::create_directory_symlink(Outside.Path(), S.Root.Path() / "Fotos/fuera");
  std::filesystem::create_directory_symlink(S.Root.Path() / "Fotos", S.Root.Path() / "Fotos/2024/bucle");
  ASSERT_TRUE(S.Start());

  testsupport::TempDir Got;
  const std::string Zip = Got.Str() + "/f.zip";
  THttpAnswer A = Curl(S, {"--output", "/dev/null", "--dump-header", "-", "--write-out", "%{size_download}",
                           S.Url("/Fotos/?zip")});
  EXPECT_EQ(A.Status, 200);
  EXPECT_EQ(A.Header("content-type"), "application/zip");
  EXPECT_EQ(A.Header("content-disposition"), "attachment; filename=\"Fotos.zip\"; filename*=UTF-8''Fotos.zip");
  // Announced before the first byte, so a phone shows how far the download is.
  ASSERT_TRUE(A.Has("content-length"));
  EXPECT_EQ(A.Header("content-length"), A.Body) << "announced, and the bytes received";
  EXPECT_EQ(Curl(S, {"--head", S.Url("/Fotos/?zip")}).Header("content-length"), A.Header("content-length"));
  ASSERT_TRUE(Shell("curl -s --noproxy '*' -o " + Quote(Zip) + " " + Quote(S.Url("/Fotos/?zip"))).Ok);
  EXPECT_EQ(A.Header("content-length"), std::to_string(std::filesystem::file_size(Zip)));

  TShell Test = Shell("unzip -t " + Quote(Zip));
  EXPECT_NE(Test.Out.find("No errors detected"), std::string::npos) << Test.Out;
  TShell List = Shell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
                      "print('|'.join(sorted(i.filename for i in z.infolist())))\" " + Quote(Zip));
  EXPECT_EQ(List.Out, "2024/|2024/verano/|2024/verano/playa.jpg|vac\xc3\xad" "a/|"
                      "\xc3\x91" "and\xc3\xba \xe6\x97\xa5\xe6\x9c\xac.txt\n");
}

TEST_F(Sharing, HugeFoldersZipWithZip64InFlatMemoryAndADisconnectEndsTheWork) {
  if (abuse::SanitizedBuild) GTEST_SKIP() << "gigabytes and tens of thousands of files only in the normal build";
  // 5 GiB that take no disk, and 70,000 small files: past both limits of the plain format.
  // The folder lies in memory where it may: a disk would fill its cache with the zeros.
  testsupport::TempDir Shared(testsupport::MemoryTempBase());
  S.GiveRoot = false;
  {
    int Fd = ::open((Shared.Path() / "sparse.img").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(Fd, 0);
    ASSERT_EQ(::ftruncate(Fd, 5LL << 30), 0);
    ::close(Fd);
  }
  for (int D = 0; D < 70; ++D) {
    auto Dir = Shared.Path() / "many" / std::to_string(D);
    std::filesystem::create_directories(Dir);
    for (int F = 0; F < 1000; ++F) std::ofstream(Dir / ("una foto de las vacaciones " + std::to_string(F) + ".txt")) << F;
  }
  ASSERT_TRUE(S.Start({"--root", Shared.Str()}));
  const long Before = testsupport::ResidentKiB(S.Proc().Pid());

  // Read by Python as it arrives: only the central directory is kept, so the test's memory
  // stays small as well; the server's resident size is sampled meanwhile.
  std::atomic<long> Peak{Before};
  std::atomic<bool> Done{false};
  std::thread Sampler([&] {
    while (!Done) {
      Peak = std::max(Peak.load(), testsupport::ResidentKiB(S.Proc().Pid()));
      std::this_thread::sleep_for(100ms);
    }
  });
  // The archive is kept with holes where it holds runs of zeros, in memory where it may.
  testsupport::TempDir Got(testsupport::MemoryTempBase());
  const std::string Zip = Got.Str() + "/big.zip";
  const std::string Headers = Got.Str() + "/headers";
  TShell Fetch = Shell("curl -s --noproxy '*' -D " + Quote(Headers) + " " + Quote(S.Url("/?zip")) + " | python3 -c \""
                       "import sys\no=open(sys.argv[1],'wb'); n=0\n"
                       "while True:\n b=sys.stdin.buffer.read(1<<20)\n if not b: break\n"
                       " o.seek(len(b),1) if b.count(0)==len(b) else o.write(b)\n n+=len(b)\n"
                       "o.truncate(n)\" " + Quote(Zip) + " && python3 -c \""
                       "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); i=z.infolist(); "
                       "big=z.getinfo('sparse.img'); f=z.open(big); n=0\n"
                       "while True:\n b=f.read(1<<20)\n if not b: break\n n+=len(b)\n"
                       "print(len(i), big.file_size, n)\" " + Quote(Zip));
  Done = true;
  Sampler.join();
  EXPECT_TRUE(Fetch.Ok);
  // 70,000 files, 71 folders and the sparse file, each read back whole.
  EXPECT_EQ(Fetch.Out, "70072 5368709120 5368709120\n");
  // The ZIP64 records, for the large size, the offsets past it and the count, were in the
  // length announced.
  std::ifstream HeaderFile(Headers);
  const std::string HeaderText((std::istreambuf_iterator<char>(HeaderFile)), std::istreambuf_iterator<char>());
  EXPECT_NE(HeaderText.find("Content-Length: " + std::to_string(std::filesystem::file_size(Zip)) + "\r\n"),
            std::string::npos)
      << HeaderText << " for " << std::filesystem::file_size(Zip) << " bytes";
  abuse::Figure("zip server growth KiB", std::to_string(Peak - Before));
  // The archive's directory (some 7 MB for these entries) goes on to a temporary file
  // past a MiB: what stays is the buffers of the one request.
  EXPECT_LT(Peak - Before, 4 * 1024) << "the server grew from " << Before << " KiB to " << Peak << " KiB";

  // A client that goes away after the first bytes: the server stops making the archive.
  const int BaseThreads = testsupport::ThreadCount(S.Proc().Pid());
  int Sock = ConnectLoopback(S.Port);
  ASSERT_GE(Sock, 0);
  std::string Req = "GET /?zip HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(::send(Sock, Req.data(), Req.size(), 0), ssize_t(Req.size()));
  char Buf[4096];
  ASSERT_GT(::recv(Sock, Buf, sizeof Buf, 0), 0);
  struct linger Hard {1, 0};
  ::setsockopt(Sock, SOL_SOCKET, SO_LINGER, &Hard, sizeof Hard);
  ::close(Sock);
  bool Ended = testsupport::WaitUntil([&] { return testsupport::ThreadCount(S.Proc().Pid()) <= BaseThreads; }, 30s);
  EXPECT_TRUE(Ended) << testsupport::ThreadCount(S.Proc().Pid()) << " threads still running";
}

TEST_F(Sharing, AFileThatChangesWhileTheZipIsSentKeepsTheAnnouncedSizesAndALaterChangeCutsTheArchive) {
  // Once a file's bytes have begun to go out, its entry keeps the size its status gave
  // (zeros after a shrink, the rest left out after a growth) and the archive the length
  // announced, ended by a plain close. A file that changes before
  // its turn comes out of another size than the walk measured: the archive cannot be the
  // length announced, and the connection is cut.
  enum class TChange { Shrinks, Grows, BothShrink };
  for (const TChange Change : {TChange::Shrinks, TChange::Grows, TChange::BothShrink}) {
    SCOPED_TRACE(int(Change));
    testsupport::TempDir Shared(testsupport::MemoryTempBase());
    const int64_t Size = 64LL << 20;   // far more than the connection's buffers hold
    const std::vector<std::filesystem::path> Files =
        Change == TChange::BothShrink ? std::vector{Shared.Path() / "uno.bin", Shared.Path() / "dos.bin"}
                                      : std::vector{Shared.Path() / "grande.bin"};
    for (const auto& F : Files) {
      std::ofstream Out(F, std::ios::binary);
      const std::string Block(1 << 20, 'g');
      for (int64_t At = 0; At < Size; At += int64_t(Block.size())) Out << Block;
    }
    THeadless Server;
    Server.WriteSettings({{"listardir", "1"}});
    Server.GiveRoot = false;
    ASSERT_TRUE(Server.Start({"--root", Shared.Str()}));

    testsupport::LoopbackClient C(Server.Port);
    int Small = 64 * 1024;
    ::setsockopt(C.Fd(), SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
    C.Send("GET /?zip HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string Got = C.ReceiveUntil("\r\n\r\n");
    const size_t BodyAt = Got.find("\r\n\r\n") + 4;
    std::smatch M;
    const std::string Head = Got.substr(0, BodyAt);
    ASSERT_TRUE(std::regex_search(Head, M, std::regex("\r\nContent-Length: ([0-9]+)\r\n"))) << Head;
    const uint64_t Length = std::stoull(M[1]);
    EXPECT_GT(Length, uint64_t(Size) * Files.size());
    Got += C.ReceiveExact(1 << 20);
    for (const auto& F : Files) {
      if (Change == TChange::Grows) {
        std::ofstream(F, std::ios::binary | std::ios::app) << std::string(8 << 20, 'm');
      } else {
        ASSERT_EQ(::truncate(F.c_str(), 32 << 20), 0);
      }
    }
    testsupport::LoopbackClient::TEnd End{};
    Got += C.ReceiveAll(End);
    if (Change == TChange::BothShrink) {
      EXPECT_EQ(End, testsupport::LoopbackClient::TEnd::Reset);
      EXPECT_LT(Got.size(), BodyAt + Length);
    } else {
      EXPECT_EQ(End, testsupport::LoopbackClient::TEnd::Closed);
      ASSERT_EQ(Got.size(), BodyAt + Length);

      testsupport::TempDir Out;
      const std::string Zip = Out.Str() + "/c.zip";
      std::ofstream(Zip, std::ios::binary) << Got.substr(BodyAt);
      TShell Read = Shell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); i=z.getinfo('grande.bin'); "
                          "b=z.read(i); print(i.file_size, b.count(b'g'), b.count(0), b.count(b'm'))\" " + Quote(Zip));
      EXPECT_TRUE(Read.Ok) << Read.Out;
      const int64_t Kept = Change == TChange::Shrinks ? 32 << 20 : Size;
      EXPECT_EQ(Read.Out, std::to_string(Size) + " " + std::to_string(Kept) + " " + std::to_string(Size - Kept) + " 0\n");
    }
    int Status = Server.Stop();
    EXPECT_TRUE(ExitedCleanly(Status)) << Server.Proc().Err();
  }
}
