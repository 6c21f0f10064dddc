// The headless server over HTTPS end to end: curl verifying against the certificate made
// beside the settings file and against a pair made with openssl, the fingerprint it prints,
// the refusals that keep the server from starting, plain HTTP and TLS 1.1 on the TLS port,
// and headless Chromium trusting the key loading a page with style, script and image.
#include "E2ESupport.h"

#include <sys/stat.h>

using namespace e2e;

namespace {

/// SHA-256 of a PEM certificate as openssl prints it: "AB:01:...".
std::string OpensslFingerprint(const std::string& CertFile) {
  TShell S = Shell("openssl x509 -noout -fingerprint -sha256 -in " + Quote(CertFile));
  // openssl puts a label and an equals sign before the digits, so the value is what follows the
  // first '='.
  const size_t Eq = S.Out.find('=');
  if (!S.Ok || Eq == std::string::npos) return {};
  // The line break is trimmed below because LineValue returns its text without one, and the two
  // are compared for equality.
  std::string F = S.Out.substr(Eq + 1);
  while (!F.empty() && (F.back() == '\n' || F.back() == '\r')) F.pop_back();
  return F;
}

/// Base64 of the SHA-256 of the certificate's public key, the form Chromium trusts a key by.
std::string OpensslKeyHash(const std::string& CertFile) {
  // The public key goes from PEM to DER, is hashed to 32 raw bytes and then encoded. -w0 leaves
  // out line breaks, so the result can go straight into a command-line option.
  TShell S = Shell("openssl x509 -noout -pubkey -in " + Quote(CertFile) +
                   " | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64 -w0");
  return S.Ok ? S.Out : std::string();
}

/// The value printed after `Label` on a line of `Out`.
std::string LineValue(const std::string& Out, const std::string& Label) {
  const size_t At = Out.find(Label);
  // A missing label gives an empty string. The first test therefore checks that openssl's
  // fingerprint is not empty before comparing, as two empty strings would match.
  if (At == std::string::npos) return {};
  const size_t From = At + Label.size();
  // The count runs to the line break. On a last line without one, find gives npos and the count
  // becomes huge, which substr cuts to the end of the text.
  return Out.substr(From, Out.find('\n', From) - From);
}

// Tests start the server themselves because each needs other options, and one never starts it
// through S at all.
class HeadlessHttps : public ::testing::Test {
protected:
  // This tells the test helper about HTTPS, while the server learns it from the options given to
  // Start. They are kept apart because a given pair turns HTTPS on without --https.
  void SetUp() override { S.Https = true; }
  void TearDown() override {
    // Several tests stop the server in their own body, and others may be skipped before starting
    // it, so there may be nothing left to stop.
    if (S.Child->Running()) {
      EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
    }
  }
  /// Stops the server; true when it ended with status 0.
  bool Stop() { return S.Child->Running() && ExitedCleanly(S.Stop()); }
  THeadless S;
};

} // namespace

TEST_F(HeadlessHttps, MadeCertificateBesideTheSettingsVerifiesWithCurl) {
  S.Root.Write("a.txt", "hola https");
  ASSERT_TRUE(S.Start({"--https"})) << S.Proc().Out() << S.Proc().Err();

  struct stat Key {};
  ASSERT_EQ(::stat(S.MadeKey().c_str(), &Key), 0);
  EXPECT_EQ(Key.st_mode & 0777, 0600u);
  const std::string Fingerprint = OpensslFingerprint(S.MadeCert());
  ASSERT_FALSE(Fingerprint.empty());
  EXPECT_EQ(LineValue(S.Proc().Out(), "Huella SHA-256 del certificado: "), Fingerprint);
  EXPECT_EQ(LineValue(S.Proc().Out(), "Certificado creado para este equipo: "), S.MadeCert());
  // Every address shown is an https one, and each file manager's one a davs one.
  std::istringstream Lines(S.Proc().Out());
  int Addresses = 0, FileManager = 0;
  for (std::string Line; std::getline(Lines, Line);)
    if (Line.starts_with("  ") && Line.find("://") != std::string::npos) {
      (Line.starts_with("  dav") ? FileManager : Addresses) += 1;
      EXPECT_TRUE(Line.starts_with("  https://") || Line.starts_with("  davs://")) << Line;
    }
  EXPECT_GE(Addresses, 1);
  EXPECT_EQ(FileManager, Addresses);

  for (const char* Host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(Host);
    TRunResult R;
    THttpAnswer A = Curl({"--cacert", S.MadeCert(), S.Url("/a.txt", Host)}, &R);
    EXPECT_EQ(A.Status, 200) << R.Describe();
    EXPECT_EQ(A.Body, "hola https");
  }
  EXPECT_TRUE(S.Proc().WaitForOut("Doc : /a.txt\n"));
  EXPECT_TRUE(Stop()) << S.Proc().Err();

  // The next start serves with the same certificate instead of making another.
  ASSERT_TRUE(S.Start({"--https"})) << S.Proc().Err();
  EXPECT_EQ(LineValue(S.Proc().Out(), "Huella SHA-256 del certificado: "), Fingerprint);
  EXPECT_EQ(OpensslFingerprint(S.MadeCert()), Fingerprint);
}

TEST_F(HeadlessHttps, AGivenPairServesForThisRunOnly) {
  testsupport::TempDir Keys;
  const std::string Cert = Keys.Str() + "/given.crt", Key = Keys.Str() + "/given.key";
  ASSERT_TRUE(OpensslPair(Cert, Key));
  S.Root.Write("a.txt", "dado");
  ASSERT_TRUE(S.Start({"--tls-cert", Cert, "--tls-key", Key})) << S.Proc().Err();
  EXPECT_EQ(LineValue(S.Proc().Out(), "Huella SHA-256 del certificado: "), OpensslFingerprint(Cert));
  // The capital C matters: LineValue takes the first match, and the fingerprint line contains
  // "certificado: " in lower case.
  EXPECT_EQ(LineValue(S.Proc().Out(), "Certificado: "), Cert);
  TRunResult R;
  THttpAnswer A = Curl({"--cacert", Cert, S.Url("/a.txt")}, &R);
  EXPECT_EQ(A.Status, 200) << R.Describe();
  EXPECT_EQ(A.Body, "dado");
  // Another certificate does not verify it: curl really checks.
  testsupport::TempDir Other;
  ASSERT_TRUE(OpensslPair(Other.Str() + "/o.crt", Other.Str() + "/o.key"));
  Curl({"--cacert", Other.Str() + "/o.crt", S.Url("/a.txt")}, &R);
  EXPECT_FALSE(R.Exited(0)) << R.Describe();
  // The server is stopped before the files are examined, so anything it might write on its way out
  // is covered as well.
  EXPECT_TRUE(Stop());
  // Nothing stored, nothing made.
  EXPECT_EQ(ReadFile(S.Settings()).find("tls"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(S.MadeCert()));
}

TEST_F(HeadlessHttps, ABadCertificateExitsWith1AndNeverServes) {
  testsupport::TempDir Keys;
  const std::string Cert = Keys.Str() + "/c.crt", Key = Keys.Str() + "/c.key";
  const std::string Cert2 = Keys.Str() + "/d.crt", Key2 = Keys.Str() + "/d.key";
  const std::string Locked = Keys.Str() + "/locked.key";
  ASSERT_TRUE(OpensslPair(Cert, Key));
  // This pair is valid in itself, so when its key is used with the first certificate the mismatch
  // is the one thing wrong.
  ASSERT_TRUE(OpensslPair(Cert2, Key2));
  // The same key as the first certificate's, locked with a passphrase, so encryption is the one
  // reason left to refuse it.
  ASSERT_TRUE(Shell("openssl pkey -in " + Quote(Key) + " -aes256 -passout pass:frase -out " + Quote(Locked)).Ok);
  Keys.Write("notes.txt", "no es un certificado\n");
  const std::string Missing = Keys.Str() + "/none.crt";
  // Args are added to the common command line, and Message is a part of the text expected on
  // standard error.
  struct Case {
    const char* What;
    std::vector<std::string> Args;
    std::string Message;
  };
  // Each row breaks one thing. The last adds --https, so a lone key is refused even when HTTPS is
  // asked for and a certificate could have been made.
  const Case Cases[] = {
    {"missing certificate", {"--tls-cert", Missing, "--tls-key", Key}, "No existe el archivo " + Missing},
    {"missing key", {"--tls-cert", Cert, "--tls-key", Keys.Str() + "/none.key"}, "No existe el archivo " + Keys.Str() + "/none.key"},
    {"key of another certificate", {"--tls-cert", Cert, "--tls-key", Key2}, "El certificado y la clave no forman un par."},
    {"encrypted key", {"--tls-cert", Cert, "--tls-key", Locked}, "está cifrada con una frase"},
    {"not a certificate", {"--tls-cert", Keys.Str() + "/notes.txt", "--tls-key", Key}, "no contiene un certificado PEM"},
    {"only the certificate", {"--tls-cert", Cert}, "Falta --tls-key: --tls-cert y --tls-key se dan juntos."},
    {"only the key", {"--https", "--tls-key", Key}, "Falta --tls-cert: --tls-cert y --tls-key se dan juntos."},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    // A fresh port for each case, so that the connection attempt at the end is about this run and
    // not an earlier one.
    const uint16_t Port = FreePort();
    std::vector<std::string> Args{"--headless", "--settings", S.Settings(), "--root", S.Root.Str(), "--port", std::to_string(Port)};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    // Run directly and not through S.Start, because the process is expected to end by itself with
    // status 1.
    TRunResult R = RunTarvelo(Args);
    EXPECT_TRUE(R.Exited(1)) << R.Describe();
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
    EXPECT_EQ(R.Out.find("sirviendo"), std::string::npos) << R.Out;
    EXPECT_FALSE(PortAccepts(Port));
  }
  // Checked after all the cases: a refused start must not create the settings file either.
  EXPECT_FALSE(std::filesystem::exists(S.Settings()));
}

TEST_F(HeadlessHttps, PlainHttpAndOldProtocolsGetNoPage) {
  S.Root.Write("a.txt", "secreto");
  ASSERT_TRUE(S.Start({"--https"})) << S.Proc().Err();
  const std::string Plain = testsupport::RawRequest(S.Port, "GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(Plain.empty() || Plain.starts_with("HTTP/1.1 400")) << Plain;
  EXPECT_EQ(Plain.find("secreto"), std::string::npos);

  const std::string Connect = "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(S.Port) +
                              " -cipher DEFAULT@SECLEVEL=0 ";
  for (const char* Old : {"-tls1", "-tls1_1"}) {
    SCOPED_TRACE(Old);
    TShell Refused = Shell(Connect + Old);
    EXPECT_FALSE(Refused.Ok) << Refused.Out;
    EXPECT_EQ(Refused.Out.find("BEGIN CERTIFICATE"), std::string::npos);
  }
  for (const char* Current : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(Current);
    TShell Accepted = Shell(Connect + Current);
    EXPECT_TRUE(Accepted.Ok);
    EXPECT_NE(Accepted.Out.find("BEGIN CERTIFICATE"), std::string::npos);
  }
  // The server goes on serving after all of that.
  TRunResult R;
  EXPECT_EQ(Curl({"--cacert", S.MadeCert(), S.Url("/a.txt")}, &R).Body, "secreto") << R.Describe();
}

TEST_F(HeadlessHttps, ChromiumTrustingTheKeyLoadsStyleScriptAndImage) {
  if (::access(ChromiumPath, X_OK) != 0) GTEST_SKIP() << ChromiumPath << " is not installed";
  // "pending" stays in the page until the script replaces it, so a script that was blocked shows
  // up in the final comparison.
  S.Root.Write("index.html",
               "<!DOCTYPE html><html><head><meta charset=\"utf-8\">\n"
               "<link rel=\"stylesheet\" href=\"css/site.css\">\n"
               "<script type=\"module\" src=\"js/main.js\"></script></head>\n"
               "<body><p id=\"probe\">probe</p><img id=\"pic\" src=\"img/pic.svg\">\n"
               "<pre id=\"result\">pending</pre></body></html>\n");
  // An unusual colour that no default style gives, so reading it back proves the stylesheet was
  // applied.
  S.Root.Write("css/site.css", "#probe { color: rgb(12, 34, 56); }\n");
  // decode() waits until the image can be drawn. Awaiting it at the top level is possible because
  // this is a module, and the catch keeps the JSON coming when the image fails.
  S.Root.Write("js/main.js",
               "const out = { secure: window.isSecureContext, scheme: location.protocol };\n"
               "out.color = getComputedStyle(document.getElementById('probe')).color;\n"
               "const pic = document.getElementById('pic');\n"
               "try { await pic.decode(); out.width = pic.naturalWidth; out.height = pic.naturalHeight; }\n"
               "catch (e) { out.image = 'not decoded: ' + e; }\n"
               "document.getElementById('result').textContent = JSON.stringify(out);\n");
  S.Root.Write("img/pic.svg",
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"37\" height=\"3\"><rect width=\"37\" height=\"3\"/></svg>\n");
  ASSERT_TRUE(S.Start({"--https"})) << S.Proc().Err();
  // The hash can be taken only after the start, which is what makes the certificate.
  const std::string KeyHash = OpensslKeyHash(S.MadeCert());
  ASSERT_FALSE(KeyHash.empty());

  // The option excuses certificate errors for this one key, so a different key would still be
  // rejected.
  TRunResult R = ChromiumDumpDom(S.Url("/"), {"--ignore-certificate-errors-spki-list=" + KeyHash});
  ASSERT_TRUE(R.Ended) << R.Describe();
  const std::string Result = ResultOf(R.Out);
  // JSON.stringify keeps the order in which the properties were set. The size 37 by 3 comes from
  // the SVG, and a failed image would put an "image" entry in place of the width and height.
  EXPECT_EQ(Result, "{\"secure\":true,\"scheme\":\"https:\",\"color\":\"rgb(12, 34, 56)\",\"width\":37,\"height\":3}");
  for (const char* Doc : {"/css/site.css", "/js/main.js", "/img/pic.svg"})
    EXPECT_NE(S.Proc().Out().find(std::string("Doc : ") + Doc + "\n"), std::string::npos) << Doc;
}
