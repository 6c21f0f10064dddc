/*
 * Sends MKCOL, DELETE, COPY and MOVE as raw requests to a server on loopback, and checks both the
 * status and what is left on disk. Each test starts from the same small share, with a second
 * folder outside it as the target for links. Refusals are mostly checked by listing the whole tree
 * before and after, hidden entries included, so a half-done change or a leftover temporary file
 * shows up as a difference. A derived fixture mounts a tiny file system inside the share, to reach
 * the cases of a full disk and of a move that cannot be a rename.
 */
#include "FileRequestHandler.h"
#include "IdCustomHTTPServer.h"
#include "IdHTTPHeaderInfo.h"
#include "ServerState.h"
#include "UploadMark.h"
#include "PortZeroServer.h"
#include "HandlerOnLoopback.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>

using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

/// The tree methods on the real server on loopback, writes on.
class TreeOnTheWire : public ::testing::Test {
protected:
  // Builds the share, turns writes on and starts the server last, so that it finds the root and
  // the options in place.
  void SetUp() override {
    Root.Write("a.htm", "A page");
    Root.Write("sub/b.css", "body{}");
    Root.Write("sub/deeper/d.txt", "deep");
    // An older time than any copy made now could get by itself.
    fs::last_write_time(Root.Path() / "sub/deeper/d.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
    Root.Write("other/o.txt", "other");
    Outside.Write("secret.htm", "outside");
    State.SetRootFolder(Root.Str());
    State.ChangeServing([](TServingOptions& O) { O.AllowWrites = true; });
    Port = ServeHandlerOnLoopback(Srv, State);
    ASSERT_NE(Port, 0);
  }
  // Stops the server while State, which its handler uses, still exists.
  void TearDown() override { Srv.SetActive(false); }

  // Content-Length is sent just when there is a body. Host names the port, because a Destination
  // on another port of this machine counts as another server.
  std::string Ask(const std::string& Method, const std::string& Target, const std::string& Extra = "",
                  const std::string& Content = "") {
    std::string Length = Content.empty() ? "" : "Content-Length: " + std::to_string(Content.size()) + "\r\n";
    const std::string Host = "Host: 127.0.0.1:" + std::to_string(Port) + "\r\n";
    return testsupport::RawRequest(Port, Method + " " + Target + " HTTP/1.1\r\n" + Host + Extra + Length + "\r\n" + Content);
  }
  static int Status(const std::string& Answer) {
    // In "HTTP/1.1 201 ..." the code starts after 9 characters and is 3 long. An empty or cut
    // answer gives 0, which matches no expected status.
    return Answer.size() > 12 ? std::stoi(Answer.substr(9, 3)) : 0;
  }
  static std::string Body(const std::string& Answer) { return Answer.substr(Answer.find("\r\n\r\n") + 4); }
  /// A Destination header with this server's URL of `Path`.
  std::string To(const std::string& Path) const {
    return "Destination: http://127.0.0.1:" + std::to_string(Port) + Path + "\r\n";
  }

  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::string Read(const std::string& Relative) const {
    std::ifstream In(Root.Path() / Relative, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
  }
  /// Every entry below the root, hidden ones too, as "path" or "path/" for folders.
  std::vector<std::string> Tree() const {
    std::vector<std::string> Out;
    for (auto It = fs::recursive_directory_iterator(Root.Path()); It != fs::recursive_directory_iterator(); ++It) {
      std::string P = fs::relative(It->path(), Root.Path()).string();
      // A link is listed without a slash and not entered, so it can be told from a folder, and
      // files it leads to outside the share do not enter the list.
      if (It->is_symlink()) It.disable_recursion_pending();
      else if (It->is_directory()) P += '/';
      Out.push_back(P);
    }
    // Directory order is unspecified; sorting lets two listings be compared directly.
    std::sort(Out.begin(), Out.end());
    return Out;
  }

  TempDir Root, Outside;
  TUserTable Users;
  THistoryModel History;
  TServerState State{Users, History};
  TIdHTTPServer Srv;
  uint16_t Port = 0;
};

struct Row {
  const char* Method;
  const char* Target;
  const char* Destination;   // this server's URL of it, when not empty
  int Status;
  const char* Extra = "";    // other headers
};

} // namespace

// --- MKCOL -----------------------------------------------------------------------------

TEST_F(TreeOnTheWire, MkcolMakesAFolderOnceAndOnlyWhereItsParentIs) {
  // The rows run in order on one tree: the first makes /new, so the next two find it there and get
  // 405. A parent that is missing or is a file gives 409. Hidden names, dot-dot and an encoded
  // line feed give 400.
  const Row Rows[] = {
      {"MKCOL", "/new", "", 201},          {"MKCOL", "/new", "", 405},         {"MKCOL", "/new/", "", 405},
      {"MKCOL", "/sub/n%C3%BA/", "", 201}, {"MKCOL", "/a.htm", "", 405},       {"MKCOL", "/", "", 405},
      {"MKCOL", "/nope/x", "", 409},       {"MKCOL", "/a.htm/x", "", 409},    {"MKCOL", "/.git", "", 400},
      {"MKCOL", "/sub/.ssh/", "", 400},    {"MKCOL", "/sub/..", "", 400},     {"MKCOL", "/x%0Ay", "", 400},
  };
  for (const Row& R : Rows) {
    std::string A = Ask(R.Method, R.Target);
    EXPECT_EQ(Status(A), R.Status) << R.Target << "\n" << A;
  }
  EXPECT_TRUE(fs::is_directory(Root.Path() / "new"));
  EXPECT_TRUE(fs::is_directory(Root.Path() / "sub/nú"));
  // The full listing shows that the refused rows made nothing, not even a missing parent.
  EXPECT_EQ(Tree(), (std::vector<std::string>{"a.htm", "new/", "other/", "other/o.txt", "sub/", "sub/b.css",
                                               "sub/deeper/", "sub/deeper/d.txt", "sub/nú/"}));
}

TEST_F(TreeOnTheWire, MkcolWithABodyIs415AndMakesNothing) {
  std::string A = Ask("MKCOL", "/withbody", "Content-Type: xyz/abc\r\n", "afafafaf");
  EXPECT_EQ(Status(A), 415) << A;
  EXPECT_FALSE(fs::exists(Root.Path() / "withbody"));
}

TEST_F(TreeOnTheWire, MkcolNeverTakesTheNameOfTheProgramsOwnFile) {
  // The protected file does not exist here. Its name alone is reserved, otherwise a folder could
  // sit where the program expects its file.
  State.SetProtectedFiles({(Root.Path() / "sub/tarvelo.ini").string()});
  std::string A = Ask("MKCOL", "/sub/tarvelo.ini");
  EXPECT_EQ(Status(A), 403) << A;
  EXPECT_FALSE(fs::exists(Root.Path() / "sub/tarvelo.ini"));
}

// --- DELETE ----------------------------------------------------------------------------

TEST_F(TreeOnTheWire, DeleteRemovesFilesAndFoldersNamedWithOrWithoutTheirSlash) {
  // The second request for the same name shows that the first really removed it.
  EXPECT_EQ(Status(Ask("DELETE", "/a.htm")), 204);
  EXPECT_EQ(Status(Ask("DELETE", "/a.htm")), 404);
  std::string A = Ask("DELETE", "/sub");
  EXPECT_EQ(Status(A), 204) << A;
  EXPECT_EQ(Body(A), "");
  EXPECT_EQ(Status(Ask("DELETE", "/other/")), 204);
  EXPECT_TRUE(Tree().empty());
}

TEST_F(TreeOnTheWire, DeleteRefusesTheRootHiddenPathsAndFilesNamedAsFolders) {
  Root.Write(".git/config", "mine");
  // A double slash still means the root. A file named with a closing slash is not found, so a.htm
  // stays.
  const Row Rows[] = {
      {"DELETE", "/", "", 403},          {"DELETE", "//", "", 403},         {"DELETE", "/.git", "", 400},
      {"DELETE", "/.git/config", "", 400}, {"DELETE", "/sub/..", "", 400}, {"DELETE", "/a.htm/", "", 404},
      {"DELETE", "/nope/a", "", 404},
  };
  // Taken after .git was written, so the comparison also covers the hidden file.
  const auto Before = Tree();
  for (const Row& R : Rows) EXPECT_EQ(Status(Ask(R.Method, R.Target)), R.Status) << R.Target;
  EXPECT_EQ(Tree(), Before);
}

// The hidden file lies two levels below /sub, so the refusal depends on a look through the whole
// folder before anything is removed.
TEST_F(TreeOnTheWire, AFolderHoldingHiddenOrOwnFilesIsNeverDeleted) {
  Root.Write("sub/deeper/.ssh/id", "key");
  Root.Write("other/tarvelo.ini", "[x]");
  State.SetProtectedFiles({(Root.Path() / "other/tarvelo.ini").string()});
  const auto Before = Tree();
  for (auto Target : {"/sub", "/sub/deeper/", "/other", "/other/tarvelo.ini"}) {
    std::string A = Ask("DELETE", Target);
    EXPECT_EQ(Status(A), 403) << Target << "\n" << A;
  }
  EXPECT_EQ(Tree(), Before);
  // The protection covers the folder as a whole and the file itself, not its ordinary neighbour.
  EXPECT_EQ(Status(Ask("DELETE", "/other/o.txt")), 204);
}

TEST_F(TreeOnTheWire, DeleteOfALinkRemovesTheLinkAndNeverWhatItLeadsTo) {
  fs::create_directory_symlink(Outside.Path(), Root.Path() / "out");
  fs::create_symlink(Outside.Path() / "secret.htm", Root.Path() / "sub/secret.htm");
  // A path that goes through a link out of the share is not found, while the link itself can be
  // deleted by name.
  EXPECT_EQ(Status(Ask("DELETE", "/out/secret.htm")), 404);
  EXPECT_EQ(Status(Ask("DELETE", "/sub/secret.htm")), 204);
  EXPECT_EQ(Status(Ask("DELETE", "/out")), 204);
  EXPECT_EQ(Status(Ask("DELETE", "/out/")), 404);
  // symlink_status looks at the link itself. A plain exists would follow it and call a dangling
  // link absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Root.Path() / "out")));
  EXPECT_TRUE(fs::exists(Outside.Path() / "secret.htm"));
  // A link to a folder of the share, named as a folder: the link goes, the folder stays.
  fs::create_directory_symlink(Root.Path() / "sub/deeper", Root.Path() / "inlink");
  EXPECT_EQ(Status(Ask("DELETE", "/inlink/")), 204);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Root.Path() / "inlink")));
  EXPECT_EQ(Read("sub/deeper/d.txt"), "deep");
}

TEST_F(TreeOnTheWire, MembersThatCannotGoAreNamedIn207AndTheRestGoes) {
  const fs::path Stuck = Root.Write("sub/deeper/stuck é.txt", "stays");
  // The immutable flag stops even root from removing the file, but setting it needs privileges and
  // a file system that supports it; otherwise the test is skipped. The quotes are needed because
  // the name contains a space.
  if (std::system(("chattr +i '" + Stuck.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system cannot make a file that cannot be removed";
  std::string A = Ask("DELETE", "/sub");
  // Cleared before the checks, since the temporary folder could not be removed with the flag still
  // on.
  std::system(("chattr -i '" + Stuck.string() + "'").c_str());
  EXPECT_EQ(Status(A), 207) << A;
  EXPECT_NE(Body(A).find("<D:href>/sub/deeper/stuck%20%C3%A9.txt</D:href>"), std::string::npos) << A;
  // The parents stay just because their content does, so they are not reported as failures of
  // their own.
  EXPECT_EQ(Body(A).find("<D:href>/sub/</D:href>"), std::string::npos) << A;
  EXPECT_EQ(Tree(), (std::vector<std::string>{"a.htm", "other/", "other/o.txt", "sub/", "sub/deeper/",
                                               "sub/deeper/stuck é.txt"}));
}

TEST_F(TreeOnTheWire, DeleteOfAFolderPastTheWalkCapIsRefusedWholeBeforeAnythingGoes) {
  const fs::path Big = Root.Path() / "big";
  fs::create_directory(Big);
  // The loop includes its end value and so makes 100,001 files, one more than is allowed. Without
  // the last one, 100,000 are left and the same request succeeds.
  for (int I = 0; I <= 100000; ++I) ::close(::open((Big / std::to_string(I)).c_str(), O_CREAT | O_WRONLY, 0644));
  std::string A = Ask("DELETE", "/big");
  EXPECT_EQ(Status(A), 403) << A;
  EXPECT_NE(Body(A).find("100.000"), std::string::npos) << A;
  // The first and the last file made are both still there, so the count was finished before the
  // deleting began.
  EXPECT_TRUE(fs::exists(Big / "0"));
  EXPECT_TRUE(fs::exists(Big / "100000"));
  fs::remove(Big / "100000");
  EXPECT_EQ(Status(Ask("DELETE", "/big")), 204);
}

// --- COPY and MOVE: the Destination and its headers -------------------------------------------

TEST_F(TreeOnTheWire, DestinationsElsewhereOrMalformedAreRefusedAndChangeNothing) {
  const auto Before = Tree();
  // The source is valid throughout, so the Destination and Overwrite headers decide. A missing or
  // malformed header gives 400, as do hidden names and dot-dot, also when written as %2e%2e.
  // Another host, user part or port gives 502. The root and the source itself give 403, a parent
  // that is missing or is a file 409. The last row names the source too, yet gives 400: the bad
  // Overwrite value is reported ahead of the 403.
  const std::pair<std::string, int> Rows[] = {
      {"", 400},
      {"Destination: b.css\r\n", 400},
      {"Destination: ftp://127.0.0.1/x\r\n", 400},
      {"Destination: http://elsewhere.example/x\r\n", 502},
      {"Destination: http://user@127.0.0.1/x\r\n", 502},
      {"Destination: http://127.0.0.1/x\r\n", 502},            // another port of this machine
      {"Destination: http://127.0.0.1:1/x\r\n", 502},
      {"Destination: http://127.0.0.1:8x/x\r\n", 502},
      {"Destination: /x%zz\r\n", 400},
      {"Destination: /x%00y\r\n", 400},
      {"Destination: /.hidden\r\n", 400},
      {"Destination: /sub/.git/x\r\n", 400},
      {"Destination: /sub/%2e%2e/x\r\n", 400},
      {To("/sub/../../x"), 400},
      {"Destination: /\r\n", 403},
      {"Destination: /nope/x\r\n", 409},
      {"Destination: /a.htm/x\r\n", 409},
      {To("/a.htm"), 403},                          // onto itself
      {"Destination: /a.htm\r\nOverwrite: X\r\n", 400},
  };
  for (const char* Method : {"COPY", "MOVE"})
    for (const auto& [Extra, Want] : Rows) {
      std::string A = Ask(Method, "/a.htm", Extra);
      EXPECT_EQ(Status(A), Want) << Method << " " << Extra << "\n" << A;
    }
  EXPECT_EQ(Tree(), Before);
}

TEST_F(TreeOnTheWire, FoldersNeverGoIntoThemselvesAndTheRootNeverMoves) {
  const auto Before = Tree();
  // Moving /sub/deeper onto /sub is refused because replacing the target would first delete the
  // source inside it. A folder's MOVE is refused with Depth 0 and its COPY with Depth 1; other
  // tests show infinity accepted for both and 0 for COPY.
  const Row Rows[] = {
      {"COPY", "/sub", "/sub/deeper/x", 403}, {"MOVE", "/sub/", "/sub/x", 403},
      {"MOVE", "/sub", "/sub", 403},          {"MOVE", "/sub/deeper", "/sub", 403},
      {"MOVE", "/", "/x", 403},               {"COPY", "/", "/sub/x", 403},
      {"MOVE", "/sub", "/s", 400, "Depth: 0\r\n"},
      {"COPY", "/sub", "/s", 400, "Depth: 1\r\n"},
      {"MOVE", "/nope", "/x", 404},           {"MOVE", "/.git", "/x", 400},
  };
  for (const Row& R : Rows) {
    std::string A = Ask(R.Method, R.Target, To(R.Destination) + R.Extra);
    EXPECT_EQ(Status(A), R.Status) << R.Method << " " << R.Target << " -> " << R.Destination << "\n" << A;
  }
  EXPECT_EQ(Tree(), Before);
}

// --- COPY ------------------------------------------------------------------------------

TEST_F(TreeOnTheWire, CopyMakesANewFileOrReplacesUnlessOverwriteIsF) {
  std::string A = Ask("COPY", "/a.htm", To("/c%20%C3%B3.htm"));
  // 201 tells the client that the name is new; replacing something gives 204.
  EXPECT_EQ(Status(A), 201) << A;
  EXPECT_EQ(Read("c ó.htm"), "A page");
  Root.Write("old.txt", "old");
  EXPECT_EQ(Status(Ask("COPY", "/a.htm", To("/old.txt") + "Overwrite: F\r\n")), 412);
  EXPECT_EQ(Read("old.txt"), "old");
  // The Destination may also be a bare path, and without an Overwrite header the existing file is
  // replaced.
  EXPECT_EQ(Status(Ask("COPY", "/a.htm", "Destination: /old.txt\r\n")), 204);
  EXPECT_EQ(Read("old.txt"), "A page");
  // A file over a folder and a folder over a file: the old one goes whole.
  EXPECT_EQ(Status(Ask("COPY", "/a.htm", To("/other") + "Overwrite: T\r\n")), 204);
  EXPECT_EQ(Read("other"), "A page");
  EXPECT_EQ(Status(Ask("COPY", "/sub", To("/old.txt"))), 204);
  EXPECT_EQ(Read("old.txt/deeper/d.txt"), "deep");
  EXPECT_EQ(Read("a.htm"), "A page");
  // The listing includes hidden entries, so it also shows that replacing left no temporary names
  // behind.
  EXPECT_EQ(Tree(), (std::vector<std::string>{"a.htm", "c ó.htm", "old.txt/", "old.txt/b.css", "old.txt/deeper/",
                                               "old.txt/deeper/d.txt", "other", "sub/", "sub/b.css", "sub/deeper/",
                                               "sub/deeper/d.txt"}));
}

TEST_F(TreeOnTheWire, CopyOfAFolderTakesEverythingOrWithDepth0TheFolderAlone) {
  EXPECT_EQ(Status(Ask("COPY", "/sub", To("/all"))), 201);
  EXPECT_EQ(Status(Ask("COPY", "/sub/", To("/alone/") + "Depth: 0\r\n")), 201);
  EXPECT_EQ(Status(Ask("COPY", "/sub", To("/inf") + "Depth: infinity\r\n")), 201);
  EXPECT_EQ(Read("all/deeper/d.txt"), "deep");
  EXPECT_EQ(Read("inf/b.css"), "body{}");
  // Depth 0 on a folder makes the folder without its members.
  EXPECT_TRUE(fs::is_empty(Root.Path() / "alone"));
  EXPECT_EQ(Read("sub/deeper/d.txt"), "deep");
  // SetUp gave this file a time two days back, so equal times mean the copy took over the source's
  // time and not the moment of copying.
  EXPECT_EQ(fs::last_write_time(Root.Path() / "all/deeper/d.txt"),
            fs::last_write_time(Root.Path() / "sub/deeper/d.txt"));
}

TEST_F(TreeOnTheWire, CopyRefusesHiddenOwnAndLinkedContentAndLeavesNothing) {
  Root.Write("sub/.git/HEAD", "ref");
  Root.Write("other/tarvelo.ini", "[x]");
  State.SetProtectedFiles({(Root.Path() / "other/tarvelo.ini").string()});
  fs::create_symlink(Outside.Path() / "secret.htm", Root.Path() / "linked.htm");
  fs::create_directory(Root.Path() / "links");
  fs::create_directory_symlink(Outside.Path(), Root.Path() / "links/out");
  const auto Before = Tree();
  // Each source has one reason to be refused: a hidden folder inside, a protected file inside, the
  // protected file itself, a link, and a folder holding a link.
  for (auto Source : {"/sub", "/other", "/other/tarvelo.ini", "/linked.htm", "/links"}) {
    std::string A = Ask("COPY", Source, To("/copy"));
    EXPECT_EQ(Status(A), 403) << Source << "\n" << A;
  }
  EXPECT_EQ(Status(Ask("COPY", "/a.htm", To("/other/tarvelo.ini"))), 403);
  // The parent of this target is a link out of the share, which does not count as a folder to
  // write into.
  EXPECT_EQ(Status(Ask("COPY", "/a.htm", To("/links/out/secret.htm"))), 409);
  EXPECT_EQ(Tree(), Before);
  EXPECT_EQ(testsupport::RawRequest(Port, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").substr(0, 12), "HTTP/1.1 404");
  std::ifstream In(Outside.Path() / "secret.htm");
  std::string Secret;
  std::getline(In, Secret);
  EXPECT_EQ(Secret, "outside");
}

TEST_F(TreeOnTheWire, ACopyOfAnUploadedFileIsMarkedAsUploadedToo) {
  const fs::path Page = Root.Write("up.htm", "<script>1</script>");
  {
    int Fd = ::open(Page.c_str(), O_RDWR);
    const bool Marked = MarkAsUploaded(Fd);
    ::close(Fd);
    // Without user attributes the file system cannot hold the mark, so there would be nothing to
    // copy.
    if (!Marked) GTEST_SKIP() << "this file system keeps no user attributes";
  }
  ASSERT_EQ(Status(Ask("COPY", "/up.htm", To("/sub/up2.htm"))), 201);
  ASSERT_EQ(Status(Ask("COPY", "/a.htm", To("/mine.htm"))), 201);
  int Copy = ::open((Root.Path() / "sub/up2.htm").c_str(), O_RDONLY);
  int Plain = ::open((Root.Path() / "mine.htm").c_str(), O_RDONLY);
  EXPECT_TRUE(ArrivedByUpload(Copy));
  // The page that was not uploaded stays unmarked, which shows that the mark comes from the source
  // and is not put on every copy.
  EXPECT_FALSE(ArrivedByUpload(Plain));
  ::close(Copy);
  ::close(Plain);
}

// --- MOVE ------------------------------------------------------------------------------

TEST_F(TreeOnTheWire, MoveRenamesFilesAndFoldersNamedWithoutTheirSlash) {
  EXPECT_EQ(Status(Ask("MOVE", "/a.htm", To("/sub/a2.htm"))), 201);
  // Overwrite F does no harm when the target name is free.
  std::string A = Ask("MOVE", "/sub", To("/moved") + "Depth: infinity\r\nOverwrite: F\r\n");
  EXPECT_EQ(Status(A), 201) << A;
  EXPECT_EQ(Tree(), (std::vector<std::string>{"moved/", "moved/a2.htm", "moved/b.css", "moved/deeper/",
                                               "moved/deeper/d.txt", "other/", "other/o.txt"}));
}

TEST_F(TreeOnTheWire, MoveOverAnExistingNameNeedsOverwriteAndReplacesItWhole) {
  EXPECT_EQ(Status(Ask("MOVE", "/sub", To("/other") + "Overwrite: F\r\n")), 412);
  EXPECT_EQ(Read("other/o.txt"), "other");
  EXPECT_EQ(Status(Ask("MOVE", "/sub", To("/other"))), 204);
  EXPECT_EQ(Status(Ask("MOVE", "/other/b.css", To("/a.htm"))), 204);
  EXPECT_EQ(Read("a.htm"), "body{}");
  // o.txt is gone, so the old folder was replaced and not merged with the new one. b.css is
  // missing from other because it was then moved over a.htm.
  EXPECT_EQ(Tree(), (std::vector<std::string>{"a.htm", "other/", "other/deeper/", "other/deeper/d.txt"}));
}

TEST_F(TreeOnTheWire, MoveNeverTakesOrReplacesOwnFilesAndMovesHiddenOnesWithTheirFolder) {
  Root.Write("sub/.git/HEAD", "ref");
  Root.Write("other/tarvelo.ini", "[x]");
  Root.Write("old/.ssh/id", "key");
  State.SetProtectedFiles({(Root.Path() / "other/tarvelo.ini").string()});
  // Protected files can be neither moved, alone or with their folder, nor replaced.
  const Row Rows[] = {
      {"MOVE", "/other", "/o2", 403},
      {"MOVE", "/other/tarvelo.ini", "/t.ini", 403},
      {"MOVE", "/a.htm", "/other/tarvelo.ini", 403},
      {"MOVE", "/a.htm", "/old", 403},  // replacing it would delete the hidden files
  };
  const auto Before = Tree();
  for (const Row& R : Rows) {
    std::string A = Ask(R.Method, R.Target, To(R.Destination));
    EXPECT_EQ(Status(A), R.Status) << R.Target << " -> " << R.Destination << "\n" << A;
  }
  EXPECT_EQ(Tree(), Before);
  // Unlike COPY, a MOVE within one file system accepts a folder with hidden files, and they arrive
  // along with it.
  EXPECT_EQ(Status(Ask("MOVE", "/sub", To("/s2"))), 201);
  EXPECT_EQ(Read("s2/.git/HEAD"), "ref");
}

TEST_F(TreeOnTheWire, WriteMethodsAreRefusedWhileWritesAreOff) {
  // Sources and targets below would be accepted with writes on, so the switch is what gives the
  // 405.
  State.ChangeServing([](TServingOptions& O) { O.AllowWrites = false; });
  const auto Before = Tree();
  EXPECT_EQ(Status(Ask("MKCOL", "/n")), 405);
  EXPECT_EQ(Status(Ask("DELETE", "/a.htm")), 405);
  EXPECT_EQ(Status(Ask("COPY", "/a.htm", To("/c"))), 405);
  EXPECT_EQ(Status(Ask("MOVE", "/a.htm", To("/c"))), 405);
  EXPECT_EQ(Tree(), Before);
}

// --- Another file system below the root --------------------------------------------------

namespace {

/// The share with a small file system (1 MiB in memory) mounted at /small: where the machine
/// lets this test mount one.
class TreeOverTwoFileSystems : public TreeOnTheWire {
protected:
  void SetUp() override {
    TreeOnTheWire::SetUp();
    Small = Root.Path() / "small";
    fs::create_directory(Small);
    // Mounting needs privileges, so a failure is just remembered and the tests skip themselves.
    Mounted = ::mount("tarvelo-test", Small.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  void TearDown() override {
    // Has to come off before the root folder can be removed. The detach works at once even if
    // something in it is still open.
    if (Mounted) ::umount2(Small.c_str(), MNT_DETACH);
    TreeOnTheWire::TearDown();
  }
  fs::path Small;
  bool Mounted = false;
};

} // namespace

TEST_F(TreeOverTwoFileSystems, ACopyThatDoesNotFitIs507AndLeavesNothing) {
  if (!Mounted) GTEST_SKIP() << "this machine does not let the test mount a small file system";
  // 2 MiB cannot fit in 1 MiB. Each file of the pair fits alone at 600 KiB, but together they need
  // 1200 of 1024 KiB, so that copy runs out of room part way and has to clear away what it already
  // wrote.
  Root.Write("big.bin", std::string(2 * 1024 * 1024, 'x'));
  Root.Write("pair/one.bin", std::string(600 * 1024, '1'));
  Root.Write("pair/two.bin", std::string(600 * 1024, '2'));
  for (auto Source : {"/big.bin", "/pair"}) {
    std::string A = Ask("COPY", Source, To("/small/copy"));
    EXPECT_EQ(Status(A), 507) << Source << "\n" << A;
    EXPECT_EQ(Ask("MOVE", Source, To("/small/moved")).substr(0, 12), "HTTP/1.1 507") << Source;
  }
  EXPECT_TRUE(fs::is_empty(Small));
  // The failed MOVE must not have touched its source: both files keep their full size.
  EXPECT_EQ(fs::file_size(Root.Path() / "big.bin"), 2u * 1024 * 1024);
  EXPECT_EQ(fs::file_size(Root.Path() / "pair/two.bin"), 600u * 1024);
}

TEST_F(TreeOverTwoFileSystems, AMoveAcrossIsACopyThenTheSourceGoes) {
  if (!Mounted) GTEST_SKIP() << "this machine does not let the test mount a small file system";
  // The target of the second move exists beforehand, so that one replaces and answers 204, where
  // the first answers 201.
  Root.Write("small/a.htm", "old");
  EXPECT_EQ(Status(Ask("MOVE", "/sub", To("/small/sub"))), 201);
  EXPECT_EQ(Status(Ask("MOVE", "/a.htm", To("/small/a.htm"))), 204);
  EXPECT_EQ(Read("small/sub/deeper/d.txt"), "deep");
  EXPECT_EQ(Read("small/a.htm"), "A page");
  EXPECT_FALSE(fs::exists(Root.Path() / "sub"));
  EXPECT_FALSE(fs::exists(Root.Path() / "a.htm"));
  std::vector<std::string> InSmall;
  // The iterator gives hidden names too, so finding exactly these two shows that no temporary copy
  // is left on the other side.
  for (const auto& E : fs::directory_iterator(Small)) InSmall.push_back(E.path().filename().string());
  std::sort(InSmall.begin(), InSmall.end());
  EXPECT_EQ(InSmall, (std::vector<std::string>{"a.htm", "sub"}));
  // Hidden files are never written anew: a folder holding them stays where it is.
  Root.Write("other/.git/HEAD", "ref");
  // Within one file system the same kind of folder may be moved; across two it would have to be
  // copied, so it is refused.
  EXPECT_EQ(Status(Ask("MOVE", "/other", To("/small/other"))), 403);
  EXPECT_EQ(Read("other/.git/HEAD"), "ref");
}
