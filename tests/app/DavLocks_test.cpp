/*
 * Exercises WebDAV locking: taking, refreshing and releasing locks, and the If header check that
 * guards writes. The base fixture builds a small temporary share, and its helpers hand requests
 * straight to ServeDavRequest, or to MayWrite when just the write decision matters. Tests then
 * compare the status, the XML body, the files on disk and what LockDiscoveryXml reports for a
 * path. A derived fixture repeats the basic exchange over a loopback socket, where
 * percent-encoding and header lines come into play.
 */
#include "DavLocks.h"
#include "DavMethods.h"
#include "DavXml.h"
#include "FileRequestHandler.h"
#include "IdCustomHTTPServer.h"
#include "IdHTTPHeaderInfo.h"
#include "PortZeroServer.h"
#include "ServerState.h"
#include "HandlerOnLoopback.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <atomic>
#include <cstdio>
#include <thread>

using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

using THeaders = std::map<std::string, std::string>;

// The parts of a response the tests look at. LockToken keeps the angle brackets of its header, and
// is empty when the response carries no such header.
struct TAnswer {
  int Status = 0;
  std::string Reason, Body, ContentType;
  std::string LockToken, RetryAfter;
};

// Scope becomes an element name, so "nada" gives well-formed XML with an unknown scope. Owner is
// pasted in as raw XML: it must bring its own tags and escaping, and may use the D prefix declared
// on the root.
std::string LockBody(const std::string& Scope, const std::string& Owner = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:" + Scope +
         "/></D:lockscope><D:locktype><D:write/></D:locktype>" + Owner + "</D:lockinfo>";
}
const std::string Exclusive = LockBody("exclusive"), Shared = LockBody("shared");

class DavLocksTest : public ::testing::Test {
protected:
  // The tree gives /d two levels, for locks that reach deep members, and /e a single file, for
  // locks on the folder alone. Writes are switched on because a read-only share answers LOCK with
  // 405.
  DavLocksTest() {
    Root.Write("a.txt", "A");
    Root.Write("b.txt", "B");
    Root.Write("d/x/y.txt", "Y");
    Root.Write("d/z.txt", "Z");
    Root.Write("e/f.txt", "F");
    State.SetRootFolder(Root.Str());
    State.ChangeServing([](TServingOptions& O) { O.AllowWrites = true; });
  }

  // Document is stored as given, without percent-decoding, so callers pass decoded paths. The
  // fixed RemoteIP makes all requests count as one address, which the test of the lock limit
  // relies on.
  static void Fill(TIdHTTPRequestInfo& Rq, const std::string& Method, const std::string& Document,
                   const THeaders& Headers, const std::string& Body) {
    Rq.Command = Method;
    Rq.CommandType = HTTPCommandTypeOf(Method);
    Rq.Document = Document;
    Rq.RemoteIP = "127.0.0.1";
    Rq.FormParams = Body;
    for (const auto& [Name, Value] : Headers) Rq.RawHeaders.SetHeaderValue(Name, Value);
  }

  // Passes one request through the whole handler. With an empty User the credentials stay unset;
  // otherwise the password is "Clave", which must match the one a test hashed into Users.
  TAnswer Run(const std::string& Method, const std::string& Document, const THeaders& Headers = {},
              const std::string& Body = "", const std::string& User = "") {
    TIdHTTPRequestInfo Rq;
    Fill(Rq, Method, Document, Headers, Body);
    if (!User.empty()) {
      Rq.AuthExists = true;
      Rq.AuthUsername = User;
      Rq.AuthPassword = "Clave";
    }
    TIdHTTPResponseInfo Rs(nullptr);
    ServeDavRequest(State, nullptr, Rq, Rs);
    TAnswer A{Rs.ResponseNo, Rs.ResponseText, Rs.ContentText, Rs.ContentType,
              Rs.CustomHeaders.HeaderValue("Lock-Token"), Rs.CustomHeaders.HeaderValue("Retry-After")};
    return A;
  }

  /// Locks and gives the token (without its brackets).
  std::string Take(const std::string& Document, const std::string& Body = Exclusive, THeaders Headers = {}) {
    TAnswer A = Run("LOCK", Document, Headers, Body);
    // 200 means the lock fell on something that was there, 201 that the LOCK also made the file.
    // These are EXPECTs because a fatal gtest assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(A.Status == 200 || A.Status == 201) << A.Status << " " << A.Body;
    EXPECT_TRUE(A.LockToken.starts_with("<opaquelocktoken:") && A.LockToken.ends_with(">")) << A.LockToken;
    // The size test keeps the subtraction from wrapping when no token came back. "<abc>" has 5
    // characters, so 3 are taken from position 1, giving "abc".
    return A.LockToken.size() > 2 ? A.LockToken.substr(1, A.LockToken.size() - 2) : "";
  }

  /// MayWrite for a request of `Method` on `Document` with an If header (none when empty):
  /// 0 when it may, else the status it set.
  int MayWriteAs(const std::string& Method, const std::string& Document, const std::string& If,
                 const std::vector<std::string>& Paths, const std::string& User = "") {
    // Document is the request's own resource, while Paths lists what the method would change; for
    // a MOVE that is both source and target.
    TIdHTTPRequestInfo Rq;
    Fill(Rq, Method, Document, If.empty() ? THeaders{} : THeaders{{"If", If}}, "");
    // The user name is set directly and no password is given, so this path tests lock ownership
    // apart from logging in.
    Rq.AuthUsername = User;
    TIdHTTPResponseInfo Rs(nullptr);
    TDavRequest Dav{State, Rq, Rs, State.Serving(), State.RootFolder()};
    const bool May = MayWrite(Dav, Paths);
    if (May) return 0;
    // Set on a refusal alone: after a call that returned 0, Last still holds the body of an
    // earlier refusal.
    Last = Rs.ContentText;
    return Rs.ResponseNo;
  }

  /// The file's entity tag as GET and PROPFIND give it.
  std::string ETagOf(const std::string& Relative) {
    // Rebuilds the tag from device, inode, size and modification time in hex. It has to match the
    // server's format to the character, quotes included, or the If conditions that carry it would
    // fail.
    struct stat St {};
    EXPECT_EQ(::stat((Root.Path() / Relative).c_str(), &St), 0);
    // Five numbers of up to 16 hex digits make 80, and four separators, two quotes and the closing
    // zero bring it to 87, so 96 is enough.
    char Text[96];
    std::snprintf(Text, sizeof Text, "\"%llx-%llx-%llx-%llx.%lx\"", (unsigned long long)St.st_dev,
                  (unsigned long long)St.st_ino, (unsigned long long)St.st_size,
                  (unsigned long long)St.st_mtim.tv_sec, (unsigned long)St.st_mtim.tv_nsec);
    return Text;
  }

  // Order matters here: State is constructed from Users and History, so both must be declared
  // before it, to be built first and destroyed last.
  TempDir Root;
  TUserTable Users;
  THistoryModel History;
  TServerState State{Users, History};
  // Body of the latest refusal from MayWriteAs, for failure messages and for checks on its XML.
  std::string Last;
};

// --- LOCK and UNLOCK ------------------------------------------------------------------

TEST_F(DavLocksTest, AnExclusiveLockIsGivenWithItsTokenAndKeepsOthersOut) {
  // 120 seconds is within the permitted range, so the same figure is expected back. No Depth
  // header is sent, and the lock is then reported as infinity.
  TAnswer A = Run("LOCK", "/a.txt", {{"Timeout", "Second-120"}},
                  LockBody("exclusive", "<D:owner><D:href>mailto:ana@example.com</D:href></D:owner>"));
  ASSERT_EQ(A.Status, 200) << A.Body;
  EXPECT_EQ(A.ContentType, "application/xml; charset=utf-8");
  const std::string Token = A.LockToken.substr(1, A.LockToken.size() - 2);
  // The token's tail is a version 4 UUID: the third group starts with 4, and the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(std::regex_match(Token, std::regex("opaquelocktoken:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << Token;
  // Compared as one unbroken string, so a change in element order or added whitespace in the
  // response fails here.
  EXPECT_NE(A.Body.find("<D:lockdiscovery><D:activelock xmlns:D=\"DAV:\"><D:locktype><D:write/></D:locktype>"
                        "<D:lockscope><D:exclusive/></D:lockscope><D:depth>infinity</D:depth>"),
            std::string::npos)
      << A.Body;
  // Parsing the answer with the same parser that reads requests shows the owner element survived
  // as XML with its child, not as flattened text.
  TXmlResult Given = ParseDavBody(A.Body);
  ASSERT_TRUE(Given.Root) << Given.Error;
  const TXmlElement* Active = Given.Root->Child(DavNamespace, "lockdiscovery")->Child(DavNamespace, "activelock");
  ASSERT_NE(Active, nullptr);
  const TXmlElement* Owner = Active->Child(DavNamespace, "owner");
  ASSERT_NE(Owner, nullptr);
  ASSERT_NE(Owner->Child(DavNamespace, "href"), nullptr);
  EXPECT_EQ(Owner->Child(DavNamespace, "href")->Text, "mailto:ana@example.com");
  EXPECT_NE(A.Body.find("<D:timeout>Second-120</D:timeout><D:locktoken><D:href>" + Token + "</D:href></D:locktoken>"
                        "<D:lockroot><D:href>/a.txt</D:href></D:lockroot>"),
            std::string::npos)
      << A.Body;
  EXPECT_NE(Take("/b.txt"), Token);

  // An exclusive lock shuts out a shared request as well as another exclusive one, and the refusal
  // names the path where the conflicting lock sits.
  for (const std::string& Body : {Exclusive, Shared}) {
    TAnswer Again = Run("LOCK", "/a.txt", {}, Body);
    EXPECT_EQ(Again.Status, 423);
    EXPECT_EQ(Again.Reason, "Locked");
    EXPECT_NE(Again.Body.find("<D:no-conflicting-lock><D:href>/a.txt</D:href></D:no-conflicting-lock>"), std::string::npos)
        << Again.Body;
  }
  EXPECT_NE(LockDiscoveryXml("/a.txt").find(Token), std::string::npos);

  // A live token used on a resource outside its lock gets 409, the same answer as a token that
  // does not exist.
  TAnswer Wrong = Run("UNLOCK", "/b.txt", {{"Lock-Token", "<" + Token + ">"}});
  EXPECT_EQ(Wrong.Status, 409);
  EXPECT_NE(Wrong.Body.find("<D:lock-token-matches-request-uri/>"), std::string::npos) << Wrong.Body;
  EXPECT_EQ(Run("UNLOCK", "/a.txt", {{"Lock-Token", "<opaquelocktoken:nada>"}}).Status, 409);
  EXPECT_EQ(Run("UNLOCK", "/a.txt", {{"Lock-Token", Token}}).Status, 400);   // without its brackets
  EXPECT_EQ(Run("UNLOCK", "/a.txt").Status, 400);
  EXPECT_EQ(Run("UNLOCK", "/a.txt", {{"Lock-Token", "<" + Token + ">"}}).Status, 204);
  EXPECT_EQ(LockDiscoveryXml("/a.txt"), "");
  // The token was used up by the UNLOCK before, so repeating it is a mismatch, not a second
  // success.
  EXPECT_EQ(Run("UNLOCK", "/a.txt", {{"Lock-Token", "<" + Token + ">"}}).Status, 409);
  // Taking the lock anew shows that the release left nothing behind that would still block the
  // file.
  Take("/a.txt");
}

TEST_F(DavLocksTest, SharedLocksShareAndAFolderLockReachesItsMembersWithDepthInfinity) {
  // Shared locks live side by side, each with its own token, but together they still block an
  // exclusive one.
  const std::string One = Take("/a.txt", Shared), Two = Take("/a.txt", Shared);
  EXPECT_NE(One, Two);
  EXPECT_EQ(Run("LOCK", "/a.txt", {}, Exclusive).Status, 423);

  const std::string Folder = Take("/d", Exclusive);
  // The newcomer's own Depth of 0 does not help: the conflict comes from the deep lock above it,
  // and the body names /d, the lock's root, not the member asked for.
  TAnswer Below = Run("LOCK", "/d/x/y.txt", {{"Depth", "0"}}, Exclusive);
  EXPECT_EQ(Below.Status, 423);
  EXPECT_NE(Below.Body.find("<D:href>/d</D:href>"), std::string::npos) << Below.Body;
  EXPECT_NE(LockDiscoveryXml("/d/x/y.txt").find(Folder), std::string::npos);
  // UNLOCK through a member of the folder the lock holds.
  EXPECT_EQ(Run("UNLOCK", "/d/x/y.txt", {{"Lock-Token", "<" + Folder + ">"}}).Status, 204);

  // /d has been released by now. With Depth 0 this lock holds the folder itself.
  Take("/e", Exclusive, {{"Depth", "0"}});
  Take("/e/f.txt");   // a folder's own lock leaves its members free
  Take("/d/x/y.txt");
  EXPECT_EQ(Run("LOCK", "/d", {}, Exclusive).Status, 423);   // a deep lock over a locked member
  // /d/x/y.txt is still locked at this point, yet the answer is 400 and not 423: an unsupported
  // depth is refused before conflicts count.
  EXPECT_EQ(Run("LOCK", "/d", {{"Depth", "1"}}, Exclusive).Status, 400);
}

TEST_F(DavLocksTest, ALockOnANewNameMakesAnEmptyFileThroughTheGate) {
  TAnswer Made = Run("LOCK", "/nuevo.txt", {}, Exclusive);
  EXPECT_EQ(Made.Status, 201) << Made.Body;
  ASSERT_TRUE(fs::is_regular_file(Root.Path() / "nuevo.txt"));
  EXPECT_EQ(fs::file_size(Root.Path() / "nuevo.txt"), 0u);
  EXPECT_FALSE(Made.LockToken.empty());

  struct TCase {
    const char* Document;
    int Status;
  };
  // A missing parent folder is 409, hidden names and climbing out of the root are 400, and the
  // root itself is 403.
  for (const TCase& C : {TCase{"/falta/nuevo.txt", 409}, TCase{"/.ssh/authorized_keys", 400}, TCase{"/.oculto", 400},
                         TCase{"/d/.git", 400}, TCase{"/", 403}, TCase{"/../fuera.txt", 400}}) {
    SCOPED_TRACE(C.Document);
    EXPECT_EQ(Run("LOCK", C.Document, {}, Exclusive).Status, C.Status);
  }
  // The refused requests must leave no trace on disk, not even a parent folder created on the way.
  EXPECT_FALSE(fs::exists(Root.Path() / "falta"));
  EXPECT_FALSE(fs::exists(Root.Path() / ".ssh"));
  EXPECT_FALSE(fs::exists(Root.Path() / ".oculto"));
  EXPECT_FALSE(fs::exists(Root.Path() / "d/.git"));
  EXPECT_FALSE(fs::exists(Root.Path().parent_path() / "fuera.txt"));
  // The name of one of the program's own files, existing or not, is never locked or made.
  const fs::path Settings = Root.Path() / "Tarvelo.ini";
  State.SetProtectedFiles({Settings.string()});
  // While the protected file does not exist the name is refused with 403; once it exists, the same
  // request below gets 404, as if nothing were there.
  EXPECT_EQ(Run("LOCK", "/Tarvelo.ini", {}, Exclusive).Status, 403);
  EXPECT_FALSE(fs::exists(Settings));
  Root.Write("Tarvelo.ini", "[httpservercfg]\n");
  State.SetProtectedFiles({Settings.string()});
  EXPECT_EQ(Run("LOCK", "/Tarvelo.ini", {}, Exclusive).Status, 404);
  EXPECT_EQ(LockDiscoveryXml("/Tarvelo.ini"), "");
}

TEST_F(DavLocksTest, FinderLocksItsSideFilesWhichAreNeverMade) {
  for (const char* Document : {"/._a.txt", "/d/.DS_Store", "/d/x/._nuevo.txt"}) {
    SCOPED_TRACE(Document);
    TAnswer A = Run("LOCK", Document, {}, Exclusive);
    // 200 rather than 201, since no file is made, although the lock itself is real: a second LOCK
    // on the name meets 423.
    EXPECT_EQ(A.Status, 200) << A.Body;
    ASSERT_FALSE(A.LockToken.empty());
    EXPECT_FALSE(fs::exists(Root.Path() / std::string(Document).substr(1)));
    EXPECT_EQ(Run("LOCK", Document, {}, Exclusive).Status, 423);
    // A.LockToken still has its angle brackets, so adding parentheses is enough to form a valid If
    // list. The empty body makes this a refresh.
    EXPECT_EQ(Run("LOCK", Document, {{"If", "(" + A.LockToken + ")"}}).Status, 200);
    EXPECT_EQ(Run("UNLOCK", Document, {{"Lock-Token", A.LockToken}}).Status, 204);
  }
  // Only there: not in a hidden folder, not in one that is missing, not a dot name of another kind.
  for (const char* Document : {"/.ssh/._a", "/falta/._a", "/d/.x", "/._\x01"}) {
    SCOPED_TRACE(Document);
    // These get the plain refusal for hidden names. For the missing folder that means 400, where
    // an ordinary new name in it would get 409.
    EXPECT_EQ(Run("LOCK", Document, {}, Exclusive).Status, 400);
  }
  EXPECT_FALSE(fs::exists(Root.Path() / ".ssh"));
}

TEST_F(DavLocksTest, RacingLocksOnOneNewNameMakeOneFileAndGiveOneLock) {
  // Other collects any status besides 201 and 423, so an unexpected answer cannot hide: one made
  // and seven refused account for the 8 threads.
  std::atomic<int> Made{0}, Refused{0}, Other{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 8; ++T)
    Threads.emplace_back([&] {
      // Each thread builds its own request and response inside Run; what they share is State, the
      // lock records and the folder on disk.
      const int Status = Run("LOCK", "/carrera.txt", {}, Exclusive).Status;
      (Status == 201 ? Made : Status == 423 ? Refused : Other)++;
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Made.load(), 1);
  EXPECT_EQ(Refused.load(), 7);
  EXPECT_EQ(Other.load(), 0);
  EXPECT_EQ(fs::file_size(Root.Path() / "carrera.txt"), 0u);
}

TEST_F(DavLocksTest, ALockWithoutABodyRefreshesTheLockItsIfHeaderNames) {
  const std::string Token = Take("/a.txt", Exclusive, {{"Timeout", "Second-30"}});
  // No body makes LOCK a refresh of the lock named in If. The token stays the same and just the
  // timeout changes, here from 30 to 300 seconds.
  TAnswer Refreshed = Run("LOCK", "/a.txt", {{"If", "(<" + Token + ">)"}, {"Timeout", "Second-300"}});
  EXPECT_EQ(Refreshed.Status, 200) << Refreshed.Body;
  EXPECT_NE(Refreshed.Body.find("<D:timeout>Second-300</D:timeout>"), std::string::npos) << Refreshed.Body;
  EXPECT_NE(Refreshed.Body.find(Token), std::string::npos);
  // A refresh hands out no new token, so the header is absent and the token appears in the body
  // alone.
  EXPECT_EQ(Refreshed.LockToken, "");
  // A folder's lock refreshed through a member, with the folder's URL as the tag.
  const std::string Folder = Take("/d");
  // The tag ties the list to /d, where the token belongs, although the request itself is for a
  // member.
  EXPECT_EQ(Run("LOCK", "/d/z.txt", {{"If", "<http://127.0.0.1/d> (<" + Folder + ">)"}}).Status, 200);

  // With neither a body nor an If header there is nothing to create and nothing to refresh. A
  // well-formed If that names no lock of this resource is 412, and one cut short is 400.
  EXPECT_EQ(Run("LOCK", "/a.txt").Status, 400);
  EXPECT_EQ(Run("LOCK", "/a.txt", {{"If", "(<opaquelocktoken:otro>)"}}).Status, 412);
  EXPECT_EQ(Run("LOCK", "/b.txt", {{"If", "(<" + Token + ">)"}}).Status, 412);   // not that file's lock
  EXPECT_EQ(Run("LOCK", "/a.txt", {{"If", "(<" + Token}}).Status, 400);
}

TEST_F(DavLocksTest, TimeoutsAreCappedAndOwnersBoundedAndEscaped) {
  struct TCase {
    const char* Timeout;
    const char* Given;
  };
  // The first entry that can be read wins: "Infinite, Second-20" gives the cap of 3600, while
  // "Second-x, Second-20" skips to 20. 4100000000 is read and capped, but the twenty-digit number
  // overflows 64 bits and counts as unreadable, which leaves the default of 600.
  for (const TCase& C : {TCase{"Infinite", "Second-3600"}, TCase{"Second-4100000000", "Second-3600"},
                         TCase{"Infinite, Second-20", "Second-3600"}, TCase{"Second-x, Second-20", "Second-20"},
                         TCase{"Second-99999999999999999999", "Second-600"}, TCase{"", "Second-600"}}) {
    SCOPED_TRACE(C.Timeout);
    // A file name per row, derived from its timeout, keeps a row from running into the lock an
    // earlier one left.
    const std::string Name = "/t" + std::to_string(std::hash<std::string>()(C.Timeout)) + ".txt";
    TAnswer A = Run("LOCK", Name, {{"Timeout", C.Timeout}}, Exclusive);
    EXPECT_NE(A.Body.find(std::string("<D:timeout>") + C.Given + "</D:timeout>"), std::string::npos) << A.Body;
  }

  // The parser turns the entities into real angle brackets, so the response has to escape them
  // again; otherwise the owner's text would become markup.
  TAnswer Escaped = Run("LOCK", "/a.txt", {}, LockBody("exclusive", "<D:owner>&lt;script&gt;x</D:owner>"));
  EXPECT_NE(Escaped.Body.find("<D:owner>&lt;script&gt;x</D:owner>"), std::string::npos) << Escaped.Body;
  const std::string Big = "<D:owner>" + std::string(4097, 'o') + "</D:owner>";
  EXPECT_EQ(Run("LOCK", "/b.txt", {}, LockBody("exclusive", Big)).Status, 400);
  // In turn: no scope or type, an unknown scope, a foreign root element, a document type
  // declaration, and a lock type other than write.
  for (const std::string& Body : {std::string("<D:lockinfo xmlns:D=\"DAV:\"/>"), LockBody("nada"),
                                  std::string("<x/>"), std::string("<!DOCTYPE x [<!ENTITY a \"b\">]><x/>"),
                                  std::string("<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                                              "<D:locktype><D:read/></D:locktype></D:lockinfo>")}) {
    SCOPED_TRACE(Body);
    EXPECT_EQ(Run("LOCK", "/b.txt", {}, Body).Status, 400);
  }
  // None of the refused bodies, the oversized owner included, may leave a lock behind.
  EXPECT_EQ(LockDiscoveryXml("/b.txt"), "");
}

TEST_F(DavLocksTest, LocksAreCountedPerAddressAndTooManyAre503) {
  int Taken = 0;
  TAnswer A;
  // The condition both sends the request and keeps its answer in A. Names muchos0 to muchos255
  // succeed, making 256, and muchos256 gets the 503 that ends the loop; 300 merely bounds it if
  // the limit stops working.
  for (int I = 0; I < 300 && (A = Run("LOCK", "/muchos" + std::to_string(I), {}, Exclusive)).Status != 503; ++I) ++Taken;
  EXPECT_EQ(Taken, 256);
  EXPECT_EQ(A.RetryAfter, "60");
  EXPECT_FALSE(fs::exists(Root.Path() / "muchos256"));   // nothing made for the refused lock
}

TEST_F(DavLocksTest, AReadOnlyShareRefusesLocks) {
  // Undoes what the fixture's constructor allowed. The unknown token would earn UNLOCK a 409 on a
  // writable share, so 405 shows that the read-only check comes first.
  State.ChangeServing([](TServingOptions& O) { O.AllowWrites = false; });
  EXPECT_EQ(Run("LOCK", "/nuevo.txt", {}, Exclusive).Status, 405);
  EXPECT_EQ(Run("UNLOCK", "/a.txt", {{"Lock-Token", "<opaquelocktoken:x>"}}).Status, 405);
  EXPECT_FALSE(fs::exists(Root.Path() / "nuevo.txt"));
}

// --- Writes and the If header --------------------------------------------------------

TEST_F(DavLocksTest, AWriteToALockedResourceNeedsItsToken) {
  // Two locks reach downwards and the one on /e does not. That shallow lock guards the folder's
  // list of members: adding or deleting one needs its token, while rewriting the existing f.txt
  // does not.
  const std::string File = Take("/a.txt"), Folder = Take("/d"), Own = Take("/e", Exclusive, {{"Depth", "0"}});
  const std::string Tag = ETagOf("a.txt");
  // Document decides which resource an untagged If list is about, Paths what the write touches.
  // Status 0 means the write may go on.
  struct TCase {
    const char* Name;
    std::string Method, Document, If;
    std::vector<std::string> Paths;
    int Status;
  };
  // There are two hurdles. An If that cannot be parsed is 400, and one where no list holds is 412.
  // If it holds, the path's lock must still have its token in a list that held, else 423. For
  // example, a corrupt token beside (Not <DAV:no-lock>) passes the first hurdle through the second
  // list, as no lock has that token, but submits nothing useful and ends in 423.
  const TCase Cases[] = {
      {"unlocked, no If", "PUT", "/b.txt", "", {"/b.txt"}, 0},
      {"locked, no If", "PUT", "/a.txt", "", {"/a.txt"}, 423},
      {"locked, its token", "PUT", "/a.txt", "(<" + File + ">)", {"/a.txt"}, 0},
      {"another resource's token", "PUT", "/a.txt", "(<" + Folder + ">)", {"/a.txt"}, 412},
      {"another lock's token, tagged with its own resource", "PUT", "/a.txt", "</d> (<" + Folder + ">)", {"/a.txt"}, 423},
      {"a corrupt token beside Not no-lock", "PUT", "/a.txt", "(<" + File + "x>) (Not <DAV:no-lock>)", {"/a.txt"}, 423},
      {"its token or Not no-lock", "PUT", "/a.txt", "(<" + File + ">) (Not <DAV:no-lock>)", {"/a.txt"}, 0},
      {"its token and its entity tag", "PUT", "/a.txt", "(<" + File + "> [" + Tag + "])", {"/a.txt"}, 0},
      {"its token and a wrong entity tag", "PUT", "/a.txt", "(<" + File + "> [\"otra\"])", {"/a.txt"}, 412},
      {"tagged with the full URL", "PUT", "/a.txt", "<http://127.0.0.1:8080/a.txt> (<" + File + "> [" + Tag + "])", {"/a.txt"}, 0},
      {"tagged with a wrong entity tag", "PUT", "/a.txt", "<http://127.0.0.1/a.txt> (<" + File + "> [\"otra\"])", {"/a.txt"}, 412},
      {"tagged for another server", "PUT", "/a.txt", "<http://evil.example/a.txt> (<" + File + ">)", {"/a.txt"}, 412},
      {"both lists wrong", "PUT", "/a.txt", "(<" + File + "> [\"x\"]) (Not <DAV:no-lock> [\"x\"])", {"/a.txt"}, 412},
      {"one of two lists holds", "PUT", "/a.txt", "(Not <DAV:no-lock> [" + Tag + "]) (<" + File + ">)", {"/a.txt"}, 0},
      // A token counts where its list holds, not in one whose condition failed.
      {"its token in the list that fails", "PUT", "/a.txt", "(<" + File + "> [\"x\"]) (Not <DAV:no-lock> [" + Tag + "])", {"/a.txt"}, 423},
      {"its token under Not", "PUT", "/a.txt", "(Not <" + File + "> [\"x\"]) (Not <DAV:no-lock>)", {"/a.txt"}, 423},
      {"locked, no-lock and its entity tag", "PUT", "/a.txt", "(<DAV:no-lock> [" + Tag + "])", {"/a.txt"}, 412},
      {"unlocked, a token that is none", "PUT", "/b.txt", "(<opaquelocktoken:nada>)", {"/b.txt"}, 412},
      {"unlocked, no-lock", "PUT", "/b.txt", "(<DAV:no-lock>)", {"/b.txt"}, 412},
      {"unlocked, Not of a wrong tag", "PUT", "/b.txt", "(Not [\"x\"])", {"/b.txt"}, 0},
      {"malformed", "PUT", "/b.txt", "(<x", {"/b.txt"}, 400},
      {"member of a deep lock", "PUT", "/d/x/y.txt", "", {"/d/x/y.txt"}, 423},
      {"new member of a deep lock", "PUT", "/d/new.txt", "", {"/d/new.txt"}, 423},
      {"member of a deep lock, its token", "PUT", "/d/x/y.txt", "(<" + Folder + ">)", {"/d/x/y.txt"}, 0},
      {"folder named with a slash", "DELETE", "/d/", "(<" + Folder + ">)", {"/d/"}, 0},
      {"the folder above a locked member", "DELETE", "/", "", {"/"}, 423},
      {"member of a shallow lock", "PUT", "/e/f.txt", "", {"/e/f.txt"}, 0},
      {"new member of a shallow lock", "PUT", "/e/g.txt", "", {"/e/g.txt"}, 423},
      {"member of a shallow lock deleted", "DELETE", "/e/f.txt", "", {"/e/f.txt"}, 423},
      {"new member of a shallow lock, the folder's token tagged", "PUT", "/e/g.txt", "</e> (<" + Own + ">)", {"/e/g.txt"}, 0},
      // Untagged, the folder's token is no state of the new name: the condition fails.
      {"new member of a shallow lock, the folder's token untagged", "PUT", "/e/g.txt", "(<" + Own + ">)", {"/e/g.txt"}, 412},
      {"a MOVE onto a locked file", "MOVE", "/b.txt", "", {"/b.txt", "/a.txt"}, 423},
      {"a MOVE onto it with a tagged token", "MOVE", "/b.txt", "</a.txt> (<" + File + ">)", {"/b.txt", "/a.txt"}, 0},
  };
  // The rows share the three locks and the one entity tag taken above, so a row that released a
  // lock or changed a.txt would upset those after it.
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(MayWriteAs(C.Method, C.Document, C.If, C.Paths), C.Status) << Last;
  }
  // Run again so that Last holds this very refusal. It must name /d, the lock's root, since that
  // tells the client which token to send.
  MayWriteAs("PUT", "/d/x/y.txt", "", {"/d/x/y.txt"});
  EXPECT_NE(Last.find("<D:lock-token-submitted><D:href>/d</D:href></D:lock-token-submitted>"), std::string::npos) << Last;
}

TEST_F(DavLocksTest, ALockTakenByAUserServesThatUserAlone) {
  // With users restricted, Run has to log in, and the lock is tied to the name it was taken under.
  State.RestrictUsers = true;
  Users.Append("ana", TUserTable::HashPassword("Clave"));
  Users.Append("luis", TUserTable::HashPassword("Clave"));
  TAnswer A = Run("LOCK", "/a.txt", {}, Exclusive, "ana");
  ASSERT_EQ(A.Status, 200) << A.Body;
  const std::string Token = A.LockToken.substr(1, A.LockToken.size() - 2);
  EXPECT_EQ(MayWriteAs("PUT", "/a.txt", "(<" + Token + ">)", {"/a.txt"}, "ana"), 0);
  // The token is a true state of the file, so the If holds and this is not 412; but it does not
  // count for another user, hence 423.
  EXPECT_EQ(MayWriteAs("PUT", "/a.txt", "(<" + Token + ">)", {"/a.txt"}, "luis"), 423);
  // Another user gets 403 for releasing the lock and 412 for refreshing it. That ana can still
  // unlock afterwards shows both attempts left it in place.
  EXPECT_EQ(Run("UNLOCK", "/a.txt", {{"Lock-Token", "<" + Token + ">"}}, "", "luis").Status, 403);
  EXPECT_EQ(Run("LOCK", "/a.txt", {{"If", "(<" + Token + ">)"}}, "", "luis").Status, 412);
  EXPECT_EQ(Run("UNLOCK", "/a.txt", {{"Lock-Token", "<" + Token + ">"}}, "", "ana").Status, 204);
}

TEST_F(DavLocksTest, ForgetLocksRemovesThoseAtAndBelowAPath) {
  const std::string Member = Take("/d/x/y.txt"), Other = Take("/d/z.txt"), Outside = Take("/a.txt");
  // The trailing slash is accepted, and the lock on /d/z.txt stays because it lies beside /d/x,
  // not below it.
  ForgetLocks("/d/x/");
  EXPECT_EQ(LockDiscoveryXml("/d/x/y.txt"), "");
  EXPECT_NE(LockDiscoveryXml("/d/z.txt").find(Other), std::string::npos);
  ForgetLocks("/d");
  EXPECT_EQ(LockDiscoveryXml("/d/z.txt"), "");
  // The write check must agree with discovery that the lock is gone, while the lock outside /d
  // keeps blocking its file.
  EXPECT_EQ(MayWriteAs("PUT", "/d/z.txt", "", {"/d/z.txt"}), 0);
  EXPECT_EQ(MayWriteAs("PUT", "/a.txt", "", {"/a.txt"}), 423);
}

// --- On the wire ------------------------------------------------------------------------

class DavLocksOnTheWire : public DavLocksTest {
protected:
  // The base constructor has already filled the share, so the server starts on a ready State. A
  // port of 0 means it did not start, and the test stops there.
  void SetUp() override {
    Port = ServeHandlerOnLoopback(Srv, State);
    ASSERT_NE(Port, 0);
  }
  // Stops the server while State and the temporary folder still exist, because its handler uses
  // them.
  void TearDown() override { Srv.SetActive(false); }

  // Target must already be percent-encoded, and Extra must consist of complete header lines that
  // end in CRLF, since the blank line follows directly. Content-Length is sent just when there is
  // a body.
  std::string Ask(const std::string& Method, const std::string& Target, const std::string& Extra = "",
                  const std::string& Content = "") {
    std::string Length = Content.empty() ? "" : "Content-Length: " + std::to_string(Content.size()) + "\r\n";
    return testsupport::RawRequest(Port, Method + " " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Extra + Length +
                                             "\r\n" + Content);
  }

  TIdHTTPServer Srv;
  uint16_t Port = 0;
};

TEST_F(DavLocksOnTheWire, LockAndUnlockAsAClientSeesThem) {
  // The space travels as %20 in the request and in the lockroot of the answer, but the file on
  // disk has a real space: the path is decoded on the way in and encoded again on the way out.
  std::string Locked = Ask("LOCK", "/a%20nueva.txt", "Timeout: Second-60\r\n", Exclusive);
  ASSERT_TRUE(Locked.starts_with("HTTP/1.1 201 ")) << Locked;
  std::smatch M;
  // The line breaks at both ends pin a complete header line, and the group captures the token
  // without its brackets.
  ASSERT_TRUE(std::regex_search(Locked, M, std::regex("\r\nLock-Token: <(opaquelocktoken:[^>]+)>\r\n"))) << Locked;
  const std::string Token = M[1];
  EXPECT_NE(Locked.find("<D:lockroot><D:href>/a%20nueva.txt</D:href></D:lockroot>"), std::string::npos) << Locked;
  EXPECT_TRUE(fs::exists(Root.Path() / "a nueva.txt"));
  std::string Again = Ask("LOCK", "/a%20nueva.txt", "", Shared);
  EXPECT_TRUE(Again.starts_with("HTTP/1.1 423 Locked\r\n")) << Again;
  EXPECT_TRUE(Ask("UNLOCK", "/a%20nueva.txt", "Lock-Token: <" + Token + ">\r\n").starts_with("HTTP/1.1 204 "));
  // 200 this time, because the first LOCK created the file and UNLOCK did not remove it.
  EXPECT_TRUE(Ask("LOCK", "/a%20nueva.txt", "", Shared).starts_with("HTTP/1.1 200 "));
}

} // namespace
