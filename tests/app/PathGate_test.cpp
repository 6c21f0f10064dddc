/*
 * Checks how a requested document path becomes a path below a root, or a refusal. Reads are judged
 * on the resolved text alone, against a root that need not exist, while writes run against real
 * folders and links and also yield an open folder, a final name and the folder's real path. The
 * two uses differ on purpose: a read resolves dot parts and may serve hidden names, a write
 * refuses both whatever the setting. The name rules for uploads and folder listings are tested on
 * their own at the end.
 */
#include "PathGate.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

struct TReadRow {
  const char* Document;
  // Holds the full path expected, root included. The slash at the end matters: "/sub/." must give
  // "/srv/www/sub/", still marked as a folder.
  std::optional<std::string> Path;   // below /srv/www; nullopt: missing
  bool ServeHidden = false;
};

TEST(PathGateReads, LexicallyNormalBelowTheRootWithoutHiddenParts) {
  const TReadRow Rows[] = {
      {"/", "/srv/www/"},
      {"/a.htm", "/srv/www/a.htm"},
      {"//a//b.htm", "/srv/www/a/b.htm"},
      {"/./sub/./b.css", "/srv/www/sub/b.css"},
      {"/sub/../a.htm", "/srv/www/a.htm"},
      {"/sub/", "/srv/www/sub/"},
      {"/sub/.", "/srv/www/sub/"},
      {"/sub/x/..", "/srv/www/sub/"},
      {"/a.htm/", "/srv/www/a.htm/"},   // a file named as a folder is no file
      {"/..", std::nullopt},
      {"/../www2/a", std::nullopt},
      {"/sub/../../a", std::nullopt},
      {"/..\\a", std::nullopt},           // "\" is a name's character here: a hidden name
      {"/..\\a", "/srv/www/..\\a", true},
      {"/.bashrc", std::nullopt},
      {"/.ssh/authorized_keys", std::nullopt},
      {"/fotos/.git/config", std::nullopt},
      {"/.ssh/../notas.txt", "/srv/www/notas.txt"},   // the text, once resolved, holds no dot part
      {"/.well-known/acme", "/srv/www/.well-known/acme"},
      {"/.well-known/", "/srv/www/.well-known/"},
      {"/.well-known/.x", std::nullopt},
      {"/sub/.well-known/x", std::nullopt},
      {"/...", std::nullopt},
      {"/.bashrc", "/srv/www/.bashrc", true},
      {"/.ssh/id_ed25519", "/srv/www/.ssh/id_ed25519", true},
      {"/.ssh/../../x", std::nullopt, true},
  };
  for (const TReadRow& R : Rows) {
    SCOPED_TRACE(std::string(R.Document) + (R.ServeHidden ? " (hidden served)" : ""));
    TGatedPath G = GatePath("/srv/www", R.Document, TPathUse::Read, R.ServeHidden);
    if (!R.Path) {
      // A hidden name and a climb above the root get the same answer as a file that is not there,
      // so the reply does not reveal that a hidden file exists.
      EXPECT_EQ(G.Refusal, TPathRefusal::Missing);
      continue;
    }
    ASSERT_TRUE(G);
    EXPECT_EQ(G.Path, *R.Path);
  }
  // The explicit length of 4 keeps the NUL and the "b" after it; built from the literal alone, the
  // string would end at "/a". Hidden names are served here, so the NUL is what causes the refusal.
  EXPECT_EQ(GatePath("/srv/www", std::string("/a\0b", 4), TPathUse::Read, true).Refusal, TPathRefusal::Missing);
  EXPECT_EQ(GatePath("", "/a", TPathUse::Read, true).Refusal, TPathRefusal::Missing);
  EXPECT_EQ(GatePath("/", "/../etc/x", TPathUse::Read, false).Path, "/etc/x");   // nothing above "/"
  // Below is the resolved path as seen from the root, without the slash that Path keeps:
  // "/sub/x/../" becomes "/sub". The root itself remains "/".
  EXPECT_EQ(GatePath("/srv/www", "/sub/x/../", TPathUse::Read, false).Below, "/sub");
  EXPECT_EQ(GatePath("/srv/www", "/", TPathUse::Read, false).Below, "/");
}

class PathGateWrites : public ::testing::Test {
protected:
  // Three links cover the cases a check of the text cannot tell apart: one leaves the root, one
  // stays within it, and one has a plain name but leads into a hidden folder.
  PathGateWrites() {
    fs::create_directories(Root.Path() / "sub/deep");
    fs::create_directories(Root.Path() / ".ssh");
    fs::create_directory_symlink(Outside.Path(), Root.Path() / "away");
    fs::create_directory_symlink(Root.Path() / "sub", Root.Path() / "inside");
    fs::create_directory_symlink(Root.Path() / ".ssh", Root.Path() / "claves");
  }
  TempDir Root, Outside;
};

TEST_F(PathGateWrites, NeverAtOrBelowAHiddenPartNorThroughALinkOut) {
  const std::pair<const char*, TPathRefusal> Rows[] = {
      {"/.ssh/authorized_keys", TPathRefusal::BadName},
      {"/.config/autostart/x.desktop", TPathRefusal::BadName},   // missing folders too: the name decides first
      {"/.git/hooks-planted", TPathRefusal::BadName},
      {"/.well-known/x", TPathRefusal::BadName},
      {"/sub/.env", TPathRefusal::BadName},
      {"/sub/./x.txt", TPathRefusal::BadName},
      {"/sub/../x.txt", TPathRefusal::BadName},
      {"/../x.txt", TPathRefusal::BadName},
      {"/sub/", TPathRefusal::BadName},
      {"/", TPathRefusal::BadName},
      {"/sub/a..b", TPathRefusal::BadName},
      {"/sub/a\nb", TPathRefusal::BadName},
      {"/sub/evil\xE2\x80\xAEtxt.exe", TPathRefusal::BadName},
      {"/nada/x.txt", TPathRefusal::Missing},
      {"/away/x.txt", TPathRefusal::Missing},
      {"/claves/authorized_keys", TPathRefusal::BadName},   // a link into a hidden folder
      {"/sub/deep/x.txt", TPathRefusal::None},
      {"/inside/x.txt", TPathRefusal::None},   // a link that stays within the root
      {"//sub//x.txt", TPathRefusal::None},
  };
  for (const auto& [Document, Refusal] : Rows) {
    SCOPED_TRACE(Document);
    // Serving hidden files opens them to reads only, so each row must give the same answer with
    // the setting on and off.
    for (bool Hidden : {false, true}) {
      TGatedPath G = GatePath(Root.Str(), Document, TPathUse::WriteFile, Hidden);
      EXPECT_EQ(G.Refusal, Refusal);
      if (G) {
        // An accepted write comes with its folder already open, so the caller can create the file
        // relative to that descriptor instead of walking the path again.
        EXPECT_GE(G.Folder.Fd, 0);
      }
    }
  }
  // Eight characters take in the NUL and the "b" behind it, which would otherwise be cut off and
  // leave the acceptable name "/sub/a".
  EXPECT_EQ(GatePath(Root.Str(), std::string("/sub/a\0b", 8), TPathUse::WriteFile, false).Refusal,
            TPathRefusal::BadName);
  TGatedPath G = GatePath(Root.Str(), "/inside/x.txt", TPathUse::WriteFile, false);
  EXPECT_EQ(G.Name, "x.txt");
  // RealFolder has the link resolved to "sub", while Below keeps the path as it was asked for,
  // through "inside".
  EXPECT_EQ(G.RealFolder, fs::canonical(Root.Path() / "sub").string());
  EXPECT_EQ(G.Below, "/inside/x.txt");
}

TEST_F(PathGateWrites, AnEntryMayBeNamedAsAFolder) {
  // WriteEntry drops the slash at the end and takes "nueva" as the name, where WriteFile refuses
  // "/sub/". The entry itself does not exist yet; only its parent has to.
  TGatedPath G = GatePath(Root.Str(), "/sub/nueva/", TPathUse::WriteEntry, false);
  ASSERT_TRUE(G);
  EXPECT_EQ(G.Name, "nueva");
  EXPECT_EQ(GatePath(Root.Str(), "/.ssh/nueva/", TPathUse::WriteEntry, true).Refusal, TPathRefusal::BadName);
  EXPECT_EQ(GatePath(Root.Str(), "/", TPathUse::WriteEntry, false).Refusal, TPathRefusal::BadName);
}

TEST(UploadNames, BidiControlsAndControlCharactersAreRefusedOtherBytesAreNames) {
  for (const char* Bad : {"\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE",
                          "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9", "\xE2\x80\x8E",
                          "\xE2\x80\x8F", "\xD8\x9C", "\t", "\x7f"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(Bad)));
    // Each sequence stands in the middle of a name, so a check of only the start or the end would
    // miss it.
    EXPECT_FALSE(UploadNameAllowed(std::string("evil") + Bad + "txt.exe"));
  }
  // Several of these differ from a refused sequence in the last byte alone, and one is cut short,
  // so the check has to match whole sequences. The literals are split before "b" because it is a
  // hex digit and would be read as part of the escape.
  for (const char* Good : {"azafrán.txt", "a\xE2\x80\x90" "b", "a\xE2\x81\xA5" "b", "latin1-\xE1.txt",
                           "cut-\xE2\x80", "\xD8\x9D", "informe final (2).pdf"})
    EXPECT_TRUE(UploadNameAllowed(Good)) << testing::PrintToString(std::string(Good));
  // The limit is 255 bytes, the longest name common Linux file systems take; one more is refused.
  EXPECT_FALSE(UploadNameAllowed(std::string(256, 'a')));
  EXPECT_TRUE(UploadNameAllowed(std::string(255, 'a')));
}

TEST(FolderWalks, HiddenEntriesOnlyWhenServedDotAndDotDotNever) {
  EXPECT_TRUE(EntryShown("notas.txt", false));
  EXPECT_FALSE(EntryShown(".bashrc", false));
  EXPECT_TRUE(EntryShown(".bashrc", true));
  // These two entries stand for the folder and its parent, so they stay out of a listing even when
  // hidden names are shown.
  for (bool Hidden : {false, true}) {
    EXPECT_FALSE(EntryShown(".", Hidden));
    EXPECT_FALSE(EntryShown("..", Hidden));
  }
}

} // namespace
