// PROPFIND against the real binary with curl: the share as a file manager lists it, under
// the listing and hidden rules, with the tag GET sends; writes refused while they are off.
#include "E2ESupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace e2e;

namespace {

class DavPropsE2E : public ::testing::Test {
protected:
  void SetUp() override {
    // What the server stores for the share goes to a folder of the test's, never the user's.
    ::setenv("XDG_DATA_HOME", Data.Str().c_str(), 1);
    S.Root.Write("fotos/playa.jpg", "jpeg");
    S.Root.Write("fotos/.oculto", "x");
    S.Root.Write("léeme.txt", "hola");
  }
  THttpAnswer Propfind(const std::string& Path, const std::string& Depth) {
    return Curl(S, {"-X", "PROPFIND", "-H", "Depth: " + Depth, S.Url(Path)});
  }

  testsupport::TempDir Data;
  THeadless S;
};

TEST_F(DavPropsE2E, AFileManagerListsTheShareByTheListingRule) {
  ASSERT_TRUE(S.Start({"--list"})) << S.Proc().Err();
  THttpAnswer A = Propfind("/fotos", "1");
  ASSERT_EQ(A.Status, 207) << A.HeaderBlock << A.Body;
  EXPECT_NE(A.Body.find("<D:href>/fotos/</D:href>"), std::string::npos) << A.Body;
  EXPECT_NE(A.Body.find("<D:href>/fotos/playa.jpg</D:href>"), std::string::npos) << A.Body;
  EXPECT_NE(A.Body.find("<D:getcontenttype>image/jpeg</D:getcontenttype>"), std::string::npos);
  EXPECT_EQ(A.Body.find("oculto"), std::string::npos);

  // The tag a file manager sees is the one GET sends.
  const THttpAnswer Get = Curl(S, {S.Url("/fotos/playa.jpg")});
  ASSERT_EQ(Get.Status, 200);
  std::string Tag = Get.Header("etag");
  ASSERT_FALSE(Tag.empty()) << Get.HeaderBlock;
  for (size_t At; (At = Tag.find('"')) != std::string::npos;) Tag.replace(At, 1, "&quot;");
  EXPECT_NE(A.Body.find("<D:getetag>" + Tag + "</D:getetag>"), std::string::npos) << Tag << "\n" << A.Body;
  EXPECT_EQ(Curl(S, {"-H", "If-None-Match: " + Get.Header("etag"), S.Url("/fotos/playa.jpg")}).Status, 304);

  const THttpAnswer Root = Propfind("/", "1");
  EXPECT_NE(Root.Body.find("<D:href>/l%C3%A9eme.txt</D:href>"), std::string::npos) << Root.Body;
  EXPECT_EQ(Propfind("/fotos/", "infinity").Status, 403);
  // Writes are off: PROPPATCH is refused and names what is accepted.
  const THttpAnswer Patch = Curl(S, {"-X", "PROPPATCH", "--data-binary",
                                     "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x xmlns=\"urn:x\">1</x>"
                                     "</D:prop></D:set></D:propertyupdate>",
                                     S.Url("/léeme.txt")});
  EXPECT_EQ(Patch.Status, 405);
  EXPECT_EQ(Patch.Header("allow").find("PROPPATCH"), std::string::npos) << Patch.Header("allow");
  EXPECT_FALSE(std::filesystem::exists(Data.Path() / "tarvelo"));
}

TEST_F(DavPropsE2E, WithoutTheListingAFolderIsAloneInItsAnswer) {
  ASSERT_TRUE(S.Start({"--no-list"})) << S.Proc().Err();
  const THttpAnswer A = Propfind("/fotos/", "1");
  ASSERT_EQ(A.Status, 207) << A.Body;
  EXPECT_NE(A.Body.find("<D:href>/fotos/</D:href>"), std::string::npos);
  EXPECT_EQ(A.Body.find("playa"), std::string::npos) << A.Body;
}

} // namespace
