/*
 * Checks how ServeDavRequest answers PROPFIND and PROPPATCH, and how the store of dead properties
 * keeps up with the files it describes. Most tests hand a request built in memory to the handler,
 * parse the XML that comes back, and look up a property together with the status of the propstat
 * holding it. The fixture puts the store in a temporary folder outside the share, so what one
 * request sets is there for the next request of the same test. A second fixture drives the store
 * without HTTP: the disk changes first and the store is told afterwards. One last test uses a real
 * server, to see a long answer sent without a known length.
 */
#include "DavMethods.h"
#include "DavProps.h"
#include "DavXml.h"
#include "DeadProperties.h"
#include "EntityTag.h"
#include "FileRequestHandler.h"
#include "IdCustomHTTPServer.h"
#include "IdHTTPHeaderInfo.h"
#include "PortZeroServer.h"
#include "RecordBody.h"
#include "ServerState.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::TempDir;

namespace {

const std::string Ns = "http://example.com/neon/litmus/";

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& Text, const std::string& Piece) {
  size_t N = 0;
  for (size_t At = Text.find(Piece); At != std::string::npos; At = Text.find(Piece, At + 1)) ++N;
  return N;
}

class DavPropsTest : public ::testing::Test {
protected:
  // The tree holds one entry for each kind of case: a plain file, a hidden one, a protected one
  // beside an ordinary one, and names with a space and a non-ASCII letter for the
  // percent-encoding.
  DavPropsTest() {
    Root.Write("a.txt", "hola");
    Root.Write("sub/b.css", "body{}");
    Root.Write("sub/.hidden", "x");
    Root.Write("sub/own.ini", "[x]");
    Root.Write("dos palabras/ñ.html", "<p>");
    State.SetRootFolder(Root.Str());
    // Protected files are named by full path, not relative to the root.
    State.SetProtectedFiles({(Root.Path() / "sub/own.ini").string()});
    UseDeadPropertyFolder(Store.Str());
    Writes(true);
  }
  // This body runs before the members are destroyed, so the shared store is pointed away from the
  // folder while that folder still exists.
  ~DavPropsTest() override { UseDeadPropertyFolder(Store.Str() + "/gone"); }

  // Listing is switched on with either value of On, so a test that turns writes off changes
  // nothing else about serving.
  void Writes(bool On) {
    State.ChangeServing([&](TServingOptions& O) {
      O.AllowWrites = On;
      O.ListDirectories = true;
    });
  }

  struct Answer {
    int Status = 0;
    std::string Body;
    std::string Type;
  };

  // Builds the request by hand and calls the handler with no connection (a null context), then
  // gathers the answer's bytes through RecordBody. The request body travels in FormParams.
  Answer Run(const std::string& Method, const std::string& Document, const std::string& Body = "",
             const std::vector<std::string>& Headers = {}) {
    TIdHTTPRequestInfo Rq;
    Rq.Command = Method;
    // No request line is parsed here, so the command type has to be derived from the method name
    // and set along with it.
    Rq.CommandType = HTTPCommandTypeOf(Method);
    Rq.Document = Document;
    Rq.RemoteIP = "127.0.0.1";
    Rq.FormParams = Body;
    for (const std::string& H : Headers) Rq.RawHeaders.Add(H);
    TIdHTTPResponseInfo Rs(nullptr);
    ServeDavRequest(State, nullptr, Rq, Rs);
    return {Rs.ResponseNo, testsupport::RecordBody(Rs).Bytes, Rs.ContentType};
  }

  // An empty Depth sends no header at all, which is a different case from a header with an empty
  // value.
  Answer Propfind(const std::string& Document, const std::string& Depth, const std::string& Body = "") {
    return Run("PROPFIND", Document, Body, Depth.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Depth: " + Depth});
  }

  // Wraps the instructions in a propertyupdate that binds D to DAV: and Z to Ns, so callers can
  // write Z:color without declaring the prefix.
  Answer Proppatch(const std::string& Document, const std::string& Instructions) {
    return Run("PROPPATCH", Document,
               "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"" + Ns + "\">" + Instructions +
                   "</D:propertyupdate>");
  }

  /// The answer's body read back as XML: it must be well-formed.
  static TXmlElement Parsed(const Answer& A) {
    TXmlResult R = ParseDavBody(A.Body);
    EXPECT_TRUE(R.Root) << R.Error << "\n" << A.Body;
    // After a parse failure has been recorded, an empty element stands in for the root, so lookups
    // by href or name give null.
    return R.Root.value_or(TXmlElement{});
  }

  /// The <D:response> of `Href`, or null.
  static const TXmlElement* ResponseOf(const TXmlElement& Multistatus, const std::string& Href) {
    // The pointer returned leads into Multistatus, so that document must outlive its use. A
    // response is matched by the exact, still percent-encoded text of its href.
    for (const TXmlElement& R : Multistatus.Children)
      if (const TXmlElement* H = R.Child("DAV:", "href"); H && H->Text == Href) return &R;
    return nullptr;
  }

  /// The property of a response with the status of its propstat ("HTTP/1.1 200 OK").
  static std::pair<const TXmlElement*, std::string> Property(const TXmlElement& Response, const std::string& Namespace,
                                                              const std::string& Name) {
    // Looks through the propstat groups in order and gives the first match with its group's
    // status. A null element means the property is mentioned nowhere in the response; one reported
    // as missing comes back non-null with a 404 status. Tests rely on that difference.
    for (const TXmlElement& P : Response.Children) {
      if (!P.Is("DAV:", "propstat")) continue;
      const TXmlElement* Prop = P.Child("DAV:", "prop");
      const TXmlElement* Status = P.Child("DAV:", "status");
      if (Prop)
        if (const TXmlElement* E = Prop->Child(Namespace, Name)) return {E, Status ? Status->Text : ""};
    }
    return {nullptr, ""};
  }

  // Two separate folders, so that the store's files lie outside the share being listed.
  TempDir Root, Store;
  TUserTable Users;
  THistoryModel History;
  // Declared after Users and History because it is built from references to them.
  TServerState State{Users, History};
};

// --- PROPFIND -------------------------------------------------------------------------

TEST_F(DavPropsTest, AFileHasItsLivePropertiesAndTheTagGetSends) {
  const Answer A = Propfind("/a.txt", "0");
  ASSERT_EQ(A.Status, 207) << A.Body;
  EXPECT_EQ(A.Type, "application/xml; charset=utf-8");
  const TXmlElement M = Parsed(A);
  EXPECT_TRUE(M.Is("DAV:", "multistatus"));
  ASSERT_EQ(M.Children.size(), 1u);
  const TXmlElement* R = ResponseOf(M, "/a.txt");
  ASSERT_NE(R, nullptr) << A.Body;
  // The expected tag is computed from the file's own stat with EntityTagOf, so the test does not
  // fix the tag's format, just that PROPFIND uses the same one.
  struct stat St {};
  ASSERT_EQ(::stat((Root.Path() / "a.txt").c_str(), &St), 0);
  // "hola" is 4 bytes long.
  EXPECT_EQ(Property(*R, "DAV:", "getcontentlength").first->Text, "4");
  EXPECT_EQ(Property(*R, "DAV:", "getetag").first->Text, EntityTagOf(St));
  EXPECT_EQ(Property(*R, "DAV:", "getcontenttype").first->Text, "text/plain");
  EXPECT_EQ(Property(*R, "DAV:", "displayname").first->Text, "a.txt");
  // A plain file still has a resourcetype; it is empty, where a folder's holds a collection
  // element.
  EXPECT_TRUE(Property(*R, "DAV:", "resourcetype").first->Children.empty());
  EXPECT_NE(Property(*R, "DAV:", "getlastmodified").first->Text.find(" GMT"), std::string::npos);
  // The date takes 10 characters, T one, the time 8 and Z one: 10 + 1 + 8 + 1 = 20.
  EXPECT_EQ(Property(*R, "DAV:", "creationdate").first->Text.size(), 20u);   // 2027-01-04T10:00:00Z
  EXPECT_EQ(Property(*R, "DAV:", "supportedlock").first->Children.size(), 2u);
  EXPECT_NE(Property(*R, "DAV:", "lockdiscovery").first, nullptr);
  // The quotas only when named.
  EXPECT_EQ(Property(*R, "DAV:", "quota-available-bytes").first, nullptr);
  EXPECT_EQ(Property(*R, "DAV:", "getcontentlength").second, "HTTP/1.1 200 OK");
}

TEST_F(DavPropsTest, AFolderListsItsMembersOnlyWithTheListingAndNeverHiddenOrOwnFiles) {
  Answer A = Propfind("/sub", "1");
  ASSERT_EQ(A.Status, 207);
  TXmlElement M = Parsed(A);
  // The two responses are the folder itself and b.css. The hidden file and the protected own.ini
  // leave no entry.
  EXPECT_EQ(M.Children.size(), 2u) << A.Body;
  // Asked for as /sub, the folder is named with its closing slash in the answer.
  const TXmlElement* Folder = ResponseOf(M, "/sub/");
  ASSERT_NE(Folder, nullptr) << A.Body;
  EXPECT_NE(Property(*Folder, "DAV:", "resourcetype").first->Child("DAV:", "collection"), nullptr);
  EXPECT_EQ(Property(*Folder, "DAV:", "getcontentlength").first, nullptr);
  EXPECT_NE(ResponseOf(M, "/sub/b.css"), nullptr);
  // The whole body is searched, not just the hrefs, so a name showing up in displayname or
  // anywhere else fails the test as well.
  EXPECT_EQ(A.Body.find("hidden"), std::string::npos);
  EXPECT_EQ(A.Body.find("own.ini"), std::string::npos);

  // Names percent-encoded, folders with their slash.
  M = Parsed(Propfind("/", "1"));
  EXPECT_NE(ResponseOf(M, "/"), nullptr);
  EXPECT_NE(ResponseOf(M, "/dos%20palabras/"), nullptr);
  // ñ is two bytes in UTF-8, C3 B1, and each is encoded on its own. The parsed document is a
  // temporary, which is fine here because the pointer is compared with null before the statement
  // ends.
  EXPECT_NE(ResponseOf(Parsed(Propfind("/dos palabras/", "1")), "/dos%20palabras/%C3%B1.html"), nullptr);

  // With listing off, Depth 1 is no error: the folder still describes itself and its members are
  // left out.
  State.ChangeServing([](TServingOptions& O) { O.ListDirectories = false; });
  M = Parsed(Propfind("/sub/", "1"));
  ASSERT_EQ(M.Children.size(), 1u);
  EXPECT_NE(ResponseOf(M, "/sub/"), nullptr);
}

TEST_F(DavPropsTest, DepthInfinityOnAFolderIsRefusedAndOnAFileIsDepthZero) {
  // The empty string stands for a request with no Depth header, which is treated like infinity;
  // the value is read without regard to case. A file has no members to walk, so the same depths
  // are accepted for it.
  for (const std::string Depth : {"", "infinity", "Infinity"}) {
    SCOPED_TRACE(Depth);
    const Answer A = Propfind("/sub/", Depth);
    EXPECT_EQ(A.Status, 403);
    const TXmlElement E = Parsed(A);
    EXPECT_TRUE(E.Is("DAV:", "error"));
    EXPECT_NE(E.Child("DAV:", "propfind-finite-depth"), nullptr);
    EXPECT_EQ(Propfind("/a.txt", Depth).Status, 207);
  }
}

TEST_F(DavPropsTest, RefusedAndMissingTargets) {
  struct Row {
    std::string Document, Depth, Body;
    int Status;
  };
  // Hidden, protected and out-of-root paths give the same 404 as a missing file, so a client
  // cannot tell them apart by status. A file named with a closing slash is not found either. The
  // 400 rows are a depth that is not accepted, XML left unclosed, a DOCTYPE, a propfind that asks
  // for nothing, a wrong root element, and two kinds of question in one request.
  for (const Row& R : std::vector<Row>{
           {"/missing.txt", "0", "", 404},
           {"/sub/.hidden", "0", "", 404},
           {"/sub/own.ini", "0", "", 404},
           {"/../etc/passwd", "0", "", 404},
           {"/a.txt/", "0", "", 404},
           {"/a.txt", "2", "", 400},
           {"/a.txt", "0", "<D:propfind xmlns:D=\"DAV:\"><D:prop>", 400},
           {"/a.txt", "0", "<!DOCTYPE x [<!ENTITY e \"e\">]><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>", 400},
           {"/a.txt", "0", "<D:propfind xmlns:D=\"DAV:\"/>", 400},
           {"/a.txt", "0", "<D:other xmlns:D=\"DAV:\"><D:allprop/></D:other>", 400},
           {"/a.txt", "0", "<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:propname/></D:propfind>", 400},
       }) {
    SCOPED_TRACE(R.Document + " " + R.Body);
    const Answer A = Propfind(R.Document, R.Depth, R.Body);
    EXPECT_EQ(A.Status, R.Status) << A.Body;
    // A 400 has to carry some text; the wording is left open.
    if (R.Status == 400) {
      EXPECT_FALSE(A.Body.empty());
    }
  }
}

TEST_F(DavPropsTest, NamedPropertiesAndNamesOnly) {
  // Mixes properties the file has with ones it lacks, in both namespaces, so the answer must sort
  // them into a 200 group and a 404 group.
  Answer A = Propfind("/a.txt", "0",
                      "<D:propfind xmlns:D=\"DAV:\" xmlns:Z=\"" + Ns +
                          "\"><D:prop><D:getcontentlength/><Z:nothere/><D:quota-available-bytes/>"
                          "<D:quota-used-bytes/><D:nosuch/></D:prop></D:propfind>");
  ASSERT_EQ(A.Status, 207);
  TXmlElement M = Parsed(A);
  // R refers into M, so it must not be used once M is assigned again further down.
  const TXmlElement& R = M.Children.at(0);
  EXPECT_EQ(Property(R, "DAV:", "getcontentlength").second, "HTTP/1.1 200 OK");
  EXPECT_EQ(Property(R, Ns, "nothere").second, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Property(R, "DAV:", "nosuch").second, "HTTP/1.1 404 Not Found");
  // The tag was not asked for, so it appears in no group at all, unlike nosuch, which is listed
  // under 404.
  EXPECT_EQ(Property(R, "DAV:", "getetag").first, nullptr);
  EXPECT_EQ(Property(R, "DAV:", "quota-available-bytes").second, "HTTP/1.1 200 OK");
  // stoull throws on text that is not a number, so this checks the form of the value as well as
  // its size.
  EXPECT_GT(std::stoull(Property(R, "DAV:", "quota-used-bytes").first->Text), 0u);

  // A folder has no length: asked, it is not found.
  M = Parsed(Propfind("/sub/", "0", "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/></D:prop></D:propfind>"));
  EXPECT_EQ(Property(M.Children.at(0), "DAV:", "getcontentlength").second, "HTTP/1.1 404 Not Found");

  // A dead property is set first, so that the request for names has one of those to report besides
  // the live ones.
  ASSERT_EQ(Proppatch("/a.txt", "<D:set><D:prop><Z:color>rojo</Z:color></D:prop></D:set>").Status, 207);
  M = Parsed(Propfind("/a.txt", "0", "<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>"));
  const TXmlElement& N = M.Children.at(0);
  // propname gives each name with an empty element. The quota is among the names even though a
  // plain request for everything leaves it out.
  for (const char* Live : {"resourcetype", "getcontentlength", "getetag", "displayname", "quota-used-bytes"})
    EXPECT_TRUE(Property(N, "DAV:", Live).first && Property(N, "DAV:", Live).first->Text.empty()) << Live;
  ASSERT_NE(Property(N, Ns, "color").first, nullptr);
  EXPECT_TRUE(Property(N, Ns, "color").first->Text.empty());

  // allprop gives the dead ones with their values, include adds what allprop leaves out.
  M = Parsed(Propfind("/a.txt", "0",
                      "<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:include><D:quota-used-bytes/></D:include></D:propfind>"));
  EXPECT_EQ(Property(M.Children.at(0), Ns, "color").first->Text, "rojo");
  EXPECT_NE(Property(M.Children.at(0), "DAV:", "quota-used-bytes").first, nullptr);
  EXPECT_NE(Property(M.Children.at(0), "DAV:", "getetag").first, nullptr);
}

TEST_F(DavPropsTest, NamesThatAreNoUtf8StillGiveWellFormedXml) {
  // The byte FF cannot occur in UTF-8, and U+0001 is not allowed in XML 1.0 even as a character
  // reference, so neither can be copied into the answer as it is.
  Root.Write("sub/ra\xff" "ro\x01.txt", "x");
  const Answer A = Propfind("/sub/", "1");
  const TXmlElement M = Parsed(A);
  const TXmlElement* R = ResponseOf(M, "/sub/ra%FFro%01.txt");
  ASSERT_NE(R, nullptr) << A.Body;
  // The href keeps the exact bytes as %FF and %01, so the file can still be addressed. The display
  // name has U+FFFD, written EF BF BD, in place of each of them.
  EXPECT_EQ(Property(*R, "DAV:", "displayname").first->Text, "ra\xEF\xBF\xBDro\xEF\xBF\xBD.txt");
}

// --- PROPPATCH ------------------------------------------------------------------------

TEST_F(DavPropsTest, DeadPropertiesRoundTripAsWritten) {
  const std::string High = "\xf0\x90\x80\x80 \xc3\xb1 <&>";   // U+10000, ñ, escaped marks
  // Three shapes in one request: text that needs escaping, an element in no namespace, and a
  // nested element whose prefix Y is declared inside the value. That declaration has to survive
  // storage, or the inner name could not be resolved later.
  const Answer Set = Proppatch("/a.txt",
                               "<D:set><D:prop><Z:high>" + XmlEscape(High) +
                                   "</Z:high><empty xmlns=\"\">x</empty>"
                                   "<Z:nested xmlns:Y=\"urn:y\"><Y:inner a=\"1\">v</Y:inner></Z:nested></D:prop></D:set>");
  ASSERT_EQ(Set.Status, 207) << Set.Body;
  TXmlElement M = Parsed(Set);
  EXPECT_EQ(Property(M.Children.at(0), Ns, "high").second, "HTTP/1.1 200 OK");

  M = Parsed(Propfind("/a.txt", "0",
                      "<D:propfind xmlns:D=\"DAV:\" xmlns:Z=\"" + Ns +
                          "\"><D:prop><Z:high/><empty xmlns=\"\"/><Z:nested/></D:prop></D:propfind>"));
  const TXmlElement& R = M.Children.at(0);
  // The value was escaped for sending and is unescaped by the parser, so it is compared with the
  // raw string.
  EXPECT_EQ(Property(R, Ns, "high").first->Text, High);
  EXPECT_EQ(Property(R, "", "empty").first->Text, "x");
  const TXmlElement* Nested = Property(R, Ns, "nested").first;
  ASSERT_NE(Nested, nullptr);
  ASSERT_EQ(Nested->Children.size(), 1u);
  // The name is compared by namespace URI, so the test does not depend on which prefix the answer
  // uses.
  EXPECT_TRUE(Nested->Children[0].Is("urn:y", "inner"));
  EXPECT_EQ(Nested->Children[0].Text, "v");

  // Set then remove in one request: gone; remove of a name never set: fine.
  ASSERT_EQ(Proppatch("/a.txt", "<D:set><D:prop><Z:high>2</Z:high></D:prop></D:set>"
                                "<D:remove><D:prop><Z:high/><Z:never/></D:prop></D:remove>").Status, 207);
  M = Parsed(Propfind("/a.txt", "0", "<D:propfind xmlns:D=\"DAV:\" xmlns:Z=\"" + Ns + "\"><D:prop><Z:high/></D:prop></D:propfind>"));
  EXPECT_EQ(Property(M.Children.at(0), Ns, "high").second, "HTTP/1.1 404 Not Found");

  // Nothing of it lies in the share.
  for (const auto& E : std::filesystem::recursive_directory_iterator(Root.Path()))
    EXPECT_EQ(E.path().filename().string().find("Properties"), std::string::npos) << E.path();
}

TEST_F(DavPropsTest, ALivePropertyRefusesTheWholeRequest) {
  // One request mixes a live property with a set and a remove that would both succeed alone. The
  // live one is answered 403, the other two 424, and none is carried out. The refusal is told per
  // property, so the answer as a whole is still 207.
  const Answer A = Proppatch("/a.txt", "<D:set><D:prop><Z:color>rojo</Z:color><D:getetag>\"x\"</D:getetag>"
                                       "</D:prop></D:set><D:remove><D:prop><Z:size/></D:prop></D:remove>");
  ASSERT_EQ(A.Status, 207) << A.Body;
  const TXmlElement M = Parsed(A);
  const TXmlElement& R = M.Children.at(0);
  EXPECT_EQ(Property(R, "DAV:", "getetag").second, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(Property(R, Ns, "color").second, "HTTP/1.1 424 Failed Dependency");
  EXPECT_EQ(Property(R, Ns, "size").second, "HTTP/1.1 424 Failed Dependency");
  EXPECT_NE(A.Body.find("<D:cannot-modify-protected-property/>"), std::string::npos);
  // Shows that color was not stored before getetag was refused.
  EXPECT_EQ(DeadPropertyStore()->ResourceCount(), 0u);
}

TEST_F(DavPropsTest, RefusedProppatches) {
  struct Row {
    std::string Document, Body;
    int Status;
  };
  // A valid request, so that the rows using it can fail through their path alone and not through
  // the body.
  const std::string Set = "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"" + Ns + "\"><D:set><D:prop><Z:c>1</Z:c></D:prop></D:set></D:propertyupdate>";
  // The 400 rows are an empty body, an update without instructions, a wrong root element, a set
  // without prop, and a DOCTYPE.
  for (const Row& R : std::vector<Row>{
           {"/missing.txt", Set, 404},
           {"/sub/.hidden", Set, 404},
           {"/sub/own.ini", Set, 404},
           {"/a.txt", "", 400},
           {"/a.txt", "<D:propertyupdate xmlns:D=\"DAV:\"/>", 400},
           {"/a.txt", "<D:propfind xmlns:D=\"DAV:\"/>", 400},
           {"/a.txt", "<D:propertyupdate xmlns:D=\"DAV:\"><D:set/></D:propertyupdate>", 400},
           {"/a.txt", "<!DOCTYPE d><D:propertyupdate xmlns:D=\"DAV:\"/>", 400},
       }) {
    SCOPED_TRACE(R.Document + " " + R.Body);
    const Answer A = Run("PROPPATCH", R.Document, R.Body);
    EXPECT_EQ(A.Status, R.Status) << A.Body;
  }
  Writes(false);
  // The request is valid and the file exists; the write switch alone turns it into a 405.
  EXPECT_EQ(Run("PROPPATCH", "/a.txt", Set).Status, 405);
  EXPECT_EQ(DeadPropertyStore()->ResourceCount(), 0u);
}

TEST_F(DavPropsTest, TheStoreRefusesPastItsLimitsAndKeepsWhatItHad) {
  // With about 90 bytes a property, three short ones put a.txt near 273 bytes. The 500-character
  // value breaks the limit of 500 by itself. The 300-character one takes about 390, for a total
  // near 663. A second such value would bring c.txt to about 780, past 500. Growing a.txt's c by
  // 99 bytes leaves a.txt near 372, within its own limit, but lifts the total to about 762, past
  // 750.
  TDeadLimits Small;
  Small.PropertiesPerResource = 3;
  Small.BytesPerResource = 500;   // a property here takes about 90 bytes and its value
  Small.Resources = 2;
  Small.Bytes = 750;
  // Opens the store again on the same folder with the small limits; it has to happen before the
  // first property is set.
  UseDeadPropertyFolder(Store.Str(), Small);
  Root.Write("c.txt", "c");
  Root.Write("d.txt", "d");
  auto SetOn = [&](const std::string& Doc, const std::string& Props) {
    const Answer A = Proppatch(Doc, "<D:set><D:prop>" + Props + "</D:prop></D:set>");
    EXPECT_EQ(A.Status, 207);
    const TXmlElement M = Parsed(A);
    // The first child of a response is its href, so the propstat is at index 1.
    const TXmlElement& P = M.Children.at(0).Children.at(1);   // the one propstat
    return P.Child("DAV:", "status")->Text;
  };
  EXPECT_EQ(SetOn("/a.txt", "<Z:a>1</Z:a><Z:b>2</Z:b><Z:c>3</Z:c>"), "HTTP/1.1 200 OK");
  EXPECT_EQ(SetOn("/a.txt", "<Z:d>4</Z:d>"), "HTTP/1.1 507 Insufficient Storage");   // a fourth
  EXPECT_EQ(SetOn("/c.txt", "<Z:big>" + std::string(500, 'x') + "</Z:big>"), "HTTP/1.1 507 Insufficient Storage");
  EXPECT_EQ(SetOn("/c.txt", "<Z:mid>" + std::string(300, 'x') + "</Z:mid>"), "HTTP/1.1 200 OK");
  EXPECT_EQ(SetOn("/d.txt", "<Z:e>1</Z:e>"), "HTTP/1.1 507 Insufficient Storage");   // a third resource
  EXPECT_EQ(SetOn("/c.txt", "<Z:more>" + std::string(300, 'x') + "</Z:more>"), "HTTP/1.1 507 Insufficient Storage");
  // Within its own limits, past the total.
  EXPECT_EQ(SetOn("/a.txt", "<Z:c>" + std::string(100, 'x') + "</Z:c>"), "HTTP/1.1 507 Insufficient Storage");
  // The refused change to d.txt left no empty entry behind: a.txt and c.txt are the two.
  EXPECT_EQ(DeadPropertyStore()->ResourceCount(), 2u);
  const TXmlElement M = Parsed(Propfind("/a.txt", "0", "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>"));
  // The refused replacement left the old value in place, and the refused fourth property is
  // absent.
  EXPECT_EQ(Property(M.Children.at(0), Ns, "c").first->Text, "3");
  EXPECT_EQ(Property(M.Children.at(0), Ns, "d").first, nullptr);
}

// --- The store following the tree ---------------------------------------------------

class DeadPropertyStoreTest : public ::testing::Test {
protected:
  std::string P(const std::string& Relative) { return (Share.Path() / Relative).string(); }
  // Throws when nothing exists at the path, so the file has to be written before a property is set
  // on it.
  TResourceId Id(const std::string& Relative) { return ResourceIdAt(P(Relative)).value(); }
  // Finds the resource by what lies at the path now, then asks the store by that id. "(missing)"
  // means there is no such file, an empty string that it has no properties. The first property is
  // enough because Set uses the single name v.
  std::string Value(TDeadPropertyStore& S, const std::string& Relative) {
    const auto Id = ResourceIdAt(P(Relative));
    if (!Id) return "(missing)";
    const auto Props = S.Of(*Id);
    return Props.empty() ? "" : Props.front().Xml;
  }
  // A failed ASSERT leaves this helper, not the test that called it.
  void Set(TDeadPropertyStore& S, const std::string& Relative, const std::string& Xml) {
    ASSERT_EQ(S.Change(Id(Relative), P(Relative), {{TDeadPropertyStore::KeyOf(Ns, "v"), Xml}}),
              TDeadPropertyStore::TResult::Done);
  }

  TempDir Share, Folder;
};

TEST_F(DeadPropertyStoreTest, FollowsMovesAndCopiesAndGoesWithDeletes) {
  TDeadPropertyStore S(Folder.Str());
  Share.Write("t/a.txt", "a");
  Share.Write("t/b.txt", "b");
  Set(S, "t/a.txt", "<v>a</v>");
  Set(S, "t", "<v>t</v>");

  // The disk changes before the store is told. Moved gets the old and the new path of the folder,
  // and the members below it must follow without being named.
  std::filesystem::rename(P("t"), P("u"));
  S.Moved(P("t"), P("u"));
  EXPECT_EQ(Value(S, "u/a.txt"), "<v>a</v>");
  EXPECT_EQ(Value(S, "u"), "<v>t</v>");

  // The copies are new files with ids of their own, so the store knows nothing of them until
  // Copied is called.
  std::filesystem::copy(P("u"), P("w"), std::filesystem::copy_options::recursive);
  S.Copied(P("u"), P("w"));
  EXPECT_EQ(Value(S, "w/a.txt"), "<v>a</v>");
  EXPECT_EQ(Value(S, "w"), "<v>t</v>");
  EXPECT_EQ(Value(S, "w/b.txt"), "");
  // The folder and its a.txt, once under u and once under w. b.txt never had a property, so its
  // copy adds no entry.
  EXPECT_EQ(S.ResourceCount(), 4u);

  // A move over an existing entry: the replaced one's properties go.
  Share.Write("x.txt", "x");
  Set(S, "x.txt", "<v>x</v>");
  S.Removed(P("x.txt"));   // called while it still exists: kept
  EXPECT_EQ(Value(S, "x.txt"), "<v>x</v>");
  std::filesystem::rename(P("w/a.txt"), P("x.txt"));
  S.Moved(P("w/a.txt"), P("x.txt"));
  EXPECT_EQ(Value(S, "x.txt"), "<v>a</v>");
  // Still four: u, u/a.txt, w and x.txt. The old entry of x.txt went and the one from w/a.txt took
  // its place.
  EXPECT_EQ(S.ResourceCount(), 4u);

  std::filesystem::remove_all(P("u"));
  S.Removed(P("u"));
  // Removing u takes its own entry and that of the file inside it, leaving w and x.txt.
  EXPECT_EQ(S.ResourceCount(), 2u);
  EXPECT_EQ(Value(S, "w"), "<v>t</v>");
  EXPECT_EQ(Value(S, "x.txt"), "<v>a</v>");
}

TEST_F(DeadPropertyStoreTest, ARecordIsReadBackAndOneWhosePlaceHoldsAnotherFileIsDropped) {
  Share.Write("keep.txt", "k");
  Share.Write("swap.txt", "s");
  Share.Write("gone.txt", "g");
  {
    TDeadPropertyStore S(Folder.Str());
    Set(S, "keep.txt", "<v>k</v>");
    Set(S, "swap.txt", "<v>s</v>");
    Set(S, "gone.txt", "<v>g</v>");
  }
  // Changed behind the server's back: one replaced by another file, one deleted.
  std::filesystem::remove(P("swap.txt"));
  Share.Write("other.txt", "o");   // holds on to an inode, so swap.txt cannot get its old one back
  Share.Write("swap.txt", "new");
  std::filesystem::remove(P("gone.txt"));

  TDeadPropertyStore Again(Folder.Str());
  EXPECT_EQ(Value(Again, "keep.txt"), "<v>k</v>");
  EXPECT_EQ(Value(Again, "swap.txt"), "");
  // keep.txt alone remains: swap.txt now holds a different file and gone.txt has none.
  EXPECT_EQ(Again.ResourceCount(), 1u);
  size_t Files = 0;
  // Adds 1 for each name not starting with a dot. The result shows that the dropped records left
  // the disk too, not just memory.
  for (const auto& E : std::filesystem::directory_iterator(Folder.Path())) Files += !E.path().filename().string().starts_with('.');
  EXPECT_EQ(Files, 1u);
}

// --- On the wire: a big folder in pieces --------------------------------------------

TEST_F(DavPropsTest, ABigFolderGoesOutInPiecesAsOneWellFormedMultistatus) {
  // Enough members to push the answer past 64 KiB, the size checked below.
  constexpr int Members = 3000;
  for (int I = 0; I < Members; ++I) {
    const std::string Name = (Root.Path() / "big" / ("file-" + std::to_string(I) + ".txt")).string();
    std::filesystem::create_directories(Root.Path() / "big");
    FILE* F = std::fopen(Name.c_str(), "w");
    ASSERT_NE(F, nullptr);
    std::fclose(F);
  }
  TIdHTTPServer Srv;
  // PROPFIND reaches the application through the handler for other commands. Here the real
  // connection is passed on, where the direct calls above pass null.
  Srv.OnCommandOther = [this](TIdContext& C, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
    ServeOtherRequest(State, &C, Rq, Rs);
  };
  const uint16_t Port = testsupport::StartOnPortZero(Srv);
  ASSERT_NE(Port, 0);
  const std::string Reply =
      testsupport::RawRequest(Port, "PROPFIND /big/ HTTP/1.1\r\nHost: x\r\nDepth: 1\r\nContent-Length: 0\r\n\r\n");
  // Stopped before the checks, because a failed ASSERT leaves the test at once.
  Srv.SetActive(false);
  ASSERT_TRUE(Reply.starts_with("HTTP/1.1 207 Multi-Status\r\n")) << Reply.substr(0, 300);
  const std::string Head = Reply.substr(0, Reply.find("\r\n\r\n"));
  EXPECT_EQ(Head.find("Content-Length"), std::string::npos) << Head;   // sent as it was made
  const std::string Body = Reply.substr(Reply.find("\r\n\r\n") + 4);
  EXPECT_GT(Body.size(), 64u * 1024);
  // One response for each member and one for the folder itself: 3000 + 1 = 3001.
  EXPECT_EQ(Count(Body, "<D:response>"), size_t(Members + 1));
  EXPECT_TRUE(Body.ends_with("</D:multistatus>\n"));
  // The tag is searched without its closing bracket, since attributes may follow the name. The end
  // tag does not match because of its slash.
  EXPECT_EQ(Count(Body, "<D:multistatus"), 1u);
}

} // namespace
