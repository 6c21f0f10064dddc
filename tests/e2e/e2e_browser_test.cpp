// The headless server end to end with a real browser (headless Chromium): a page with a
// style sheet, a module script and an image; a folder listing whose link names a file with
// a blank and a "#"; a Range request from a page script. Each page writes what it found
// into itself and the test reads the dumped DOM.
#include "E2ESupport.h"

using namespace e2e;

namespace {

/// A PNG of Width x Height RGB pixels, stored without compression.
std::string MakePng(uint32_t Width, uint32_t Height) {
  // CRC-32 as PNG asks for it, one bit at a time from the low end; start value and result are both
  // inverted.
  auto Crc = [](const std::string& Bytes) {
    uint32_t C = 0xFFFFFFFFu;
    for (unsigned char B : Bytes) {
      C ^= B;
      // 0u - (C & 1u) is all ones when the low bit is set and zero otherwise, so the constant is
      // mixed in just for a one that is shifted out.
      for (int K = 0; K < 8; ++K) C = (C >> 1) ^ (0xEDB88320u & (0u - (C & 1u)));
    }
    return C ^ 0xFFFFFFFFu;
  };
  auto Be32 = [](uint32_t V) {
    return std::string{char(V >> 24), char(V >> 16), char(V >> 8), char(V)};
  };
  // A chunk's length counts its data alone, while its checksum covers type and data. IEND, with no
  // data, still gets a length of 0 and a checksum.
  auto Chunk = [&](const std::string& Type, const std::string& Data) {
    return Be32(uint32_t(Data.size())) + Type + Data + Be32(Crc(Type + Data));
  };
  // Each row is a filter byte and 3 bytes a pixel: 37 x 3 gives 3 * (1 + 111) = 336 bytes.
  std::string Raw;
  for (uint32_t Y = 0; Y < Height; ++Y) {
    Raw += '\0';  // no filter
    for (uint32_t X = 0; X < Width; ++X) Raw += std::string{char(X * 6), char(Y * 80), char(200)};
  }
  // Adler-32 of the unpacked rows; zlib keeps it big-endian at the end of the stream, B in the
  // high half.
  uint32_t A = 1, B = 0;
  for (unsigned char C : Raw) {
    A = (A + C) % 65521;
    B = (B + A) % 65521;
  }
  // A stored block has a 16-bit length, so the rows may take at most 65,535 bytes. The length goes
  // low byte first, then its complement: 336 gives 50 01 AF FE.
  uint16_t Len = uint16_t(Raw.size());
  std::string Zlib = std::string{char(0x78), char(0x01), char(0x01), char(Len & 0xFF), char(Len >> 8),
                                 char(~Len & 0xFF), char((~Len >> 8) & 0xFF)} + Raw + Be32((B << 16) | A);
  std::string Header = Be32(Width) + Be32(Height) + std::string{8, 2, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", Header) + Chunk("IDAT", Zlib) + Chunk("IEND", "");
}

class HeadlessBrowser : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access(ChromiumPath, X_OK) != 0) GTEST_SKIP() << ChromiumPath << " is not installed";
  }
  // Runs even when SetUp() skipped the test or the server never started, so it first asks whether
  // a child is running.
  void TearDown() override {
    if (S.Child->Running()) {
      int Status = S.Stop();
      EXPECT_TRUE(Status >= 0 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << S.Proc().Err();
    }
  }

  /// Opens the page in a fresh browser profile and returns the DOM once the page's scripts
  /// had their time.
  std::string DumpDom(const std::string& Path) {
    TRunResult R = ChromiumDumpDom(S.Url(Path));
    // ASSERT_TRUE needs a void function, so a browser that did not end is noted here and the test
    // goes on with the output it left.
    EXPECT_TRUE(R.Ended) << R.Describe();
    return R.Out;
  }

  THeadless S;
};

TEST_F(HeadlessBrowser, StyleSheetModuleScriptAndImageAllWork) {
  S.Root.Write("index.html",
               "<!DOCTYPE html><html><head><meta charset=\"utf-8\">\n"
               "<link rel=\"stylesheet\" href=\"css/site.css\">\n"
               "<script type=\"module\" src=\"js/main.js\"></script></head>\n"
               "<body><p id=\"probe\">probe</p><img id=\"pic\" src=\"img/pic.png\">\n"
               "<pre id=\"result\">pending</pre></body></html>\n");
  S.Root.Write("css/site.css", "#probe { color: rgb(12, 34, 56); }\n");
  S.Root.Write("js/lib.js", "export const label = 'module-ok';\n");
  // A module runs once the document is parsed, so the three elements exist although the script
  // stands in the head. If the image cannot be decoded, the reason takes the place of width and
  // height.
  S.Root.Write("js/main.js",
               "import { label } from './lib.js';\n"
               "const out = { label };\n"
               "out.color = getComputedStyle(document.getElementById('probe')).color;\n"
               "const pic = document.getElementById('pic');\n"
               "try { await pic.decode(); out.width = pic.naturalWidth; out.height = pic.naturalHeight; }\n"
               "catch (e) { out.image = 'not decoded: ' + e; }\n"
               "document.getElementById('result').textContent = JSON.stringify(out);\n");
  S.Root.Write("img/pic.png", MakePng(37, 3));
  ASSERT_TRUE(S.Start()) << S.Proc().Err();

  // Without the style sheet the colour would not be rgb(12, 34, 56), and a script that never
  // finished leaves "pending".
  std::string Result = ResultOf(DumpDom("/"));
  EXPECT_EQ(Result, "{\"label\":\"module-ok\",\"color\":\"rgb(12, 34, 56)\",\"width\":37,\"height\":3}");
  // Every piece went through the server.
  for (const char* Doc : {"/css/site.css", "/js/main.js", "/js/lib.js", "/img/pic.png"})
    EXPECT_NE(S.Proc().Out().find(std::string("Doc : ") + Doc + "\n"), std::string::npos) << Doc;
}

TEST_F(HeadlessBrowser, ListingLinksToAFileWithBlankAndHash) {
  S.WriteSettings({{"listardir", "1"}});
  // Left as it is in a link, the "#" would start a fragment and the browser would ask for "/docs/a
  // b".
  S.Root.Write("docs/a b#1.txt", "listing-target\n");
  S.Root.Write("docs/other.txt", "other\n");
  // The listing opens in a frame; the script follows its link (a whole row, the name in it)
  // as a click would.
  S.Root.Write("index.html",
               "<!DOCTYPE html><html><body><iframe id=\"f\" src=\"/docs/\"></iframe>\n"
               "<pre id=\"result\">pending</pre><script>\n"
               "const f = document.getElementById('f'); let href = null;\n"
               "f.onload = () => {\n"
               "  const d = f.contentDocument;\n"
               "  if (href === null) {\n"
               "    const a = [...d.querySelectorAll('a')].find(x => x.querySelector('span')?.textContent === 'a b#1.txt');\n"
               "    if (!a) { document.getElementById('result').textContent = 'no link'; return; }\n"
               "    href = a.href; a.click();\n"
               "  } else {\n"
               "    document.getElementById('result').textContent =\n"
               "      JSON.stringify({ href, at: f.contentWindow.location.pathname, text: d.body.textContent });\n"
               "  }\n"
               "};\n"
               "</script></body></html>\n");
  ASSERT_TRUE(S.Start()) << S.Proc().Err();

  std::string Result = ResultOf(DumpDom("/"));
  EXPECT_EQ(Result, "{\"href\":\"" + S.Url("/docs/a%20b%231.txt") +
                        "\",\"at\":\"/docs/a%20b%231.txt\",\"text\":\"listing-target\\n\"}");
  EXPECT_NE(S.Proc().Out().find("Doc : /docs/a b#1.txt\n"), std::string::npos) << S.Proc().Out();
}

TEST_F(HeadlessBrowser, RangeRequestFromAPageGivesTheRightBytes) {
  // 3 MiB whose bytes depend on their position.
  std::string Big(3 << 20, '\0');
  // The product alone repeats every 256 bytes. The second term adds 1 every 4096 bytes, so byte
  // 4096 is 1 where byte 0 is 0.
  for (size_t I = 0; I < Big.size(); ++I) Big[I] = char((I * 31 + (I >> 12)) & 0xFF);
  S.Root.Write("media/big.bin", Big);
  S.Root.Write("index.html",
               "<!DOCTYPE html><html><body><pre id=\"result\">pending</pre><script>\n"
               "const hex = b => [...new Uint8Array(b)].map(x => x.toString(16).padStart(2, '0')).join('');\n"
               "(async () => {\n"
               "  const out = [];\n"
               "  for (const range of ['bytes=2000000-2000015', 'bytes=-8']) {\n"
               "    const r = await fetch('/media/big.bin', { headers: { Range: range }, cache: 'no-store' });\n"
               "    out.push([r.status, r.headers.get('Content-Range'), hex(await r.arrayBuffer())].join(' '));\n"
               "  }\n"
               "  document.getElementById('result').textContent = out.join(';');\n"
               "})();\n"
               "</script></body></html>\n");
  ASSERT_TRUE(S.Start()) << S.Proc().Err();

  auto Hex = [&](size_t First, size_t Count) {
    std::string H;
    char Two[3];
    for (size_t I = First; I < First + Count; ++I) {
      // Without the cast a negative char would be widened with its sign, and the two places would
      // show "ff" for each byte from 0x80 up.
      std::snprintf(Two, sizeof Two, "%02x", static_cast<unsigned char>(Big[I]));
      H += Two;
    }
    return H;
  };
  // 3 MiB is 3145728 bytes, so the last 8 are reported as 3145720-3145727/3145728.
  const size_t Size = Big.size();
  std::string Expected = "206 bytes 2000000-2000015/" + std::to_string(Size) + " " + Hex(2000000, 16) + ";" +
                         "206 bytes " + std::to_string(Size - 8) + "-" + std::to_string(Size - 1) + "/" +
                         std::to_string(Size) + " " + Hex(Size - 8, 8);
  EXPECT_EQ(ResultOf(DumpDom("/")), Expected);
}

} // namespace
