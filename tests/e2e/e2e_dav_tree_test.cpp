// The tree methods (MKCOL, DELETE, COPY, MOVE) against the real binary run with --write, as a
// file manager sends them: folders named without their slash, Destination as a full URL,
// Overwrite F; and the refusals that leave the disk as it was.
#include "E2ESupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace e2e;
using testsupport::ReadFile;
namespace fs = std::filesystem;

namespace {

/// Every name below a folder, hidden ones included, folders with a trailing "/".
std::vector<std::string> Tree(const fs::path& Folder) {
  // Paths are taken relative to the folder and sorted, since the directory iterator promises no
  // order; two snapshots of an unchanged tree therefore compare equal with ==. Only names are
  // recorded, not contents.
  std::vector<std::string> Out;
  for (auto& E : fs::recursive_directory_iterator(Folder))
    Out.push_back(fs::relative(E.path(), Folder).string() + (E.is_directory() ? "/" : ""));
  std::sort(Out.begin(), Out.end());
  return Out;
}

class DavTree : public ::testing::Test {
protected:
  // Lays out the share but starts no server, because each test picks its own options. The .git
  // inside docs makes the whole folder refuse DELETE and COPY, and "años" and "foto 1.jpg" force
  // percent-escapes in the request paths.
  void SetUp() override {
    S.Root.Write("docs/informe.pdf", "pdf bytes");
    S.Root.Write("docs/años/foto 1.jpg", "jpg bytes");
    S.Root.Write("docs/.git/HEAD", "ref: refs/heads/main");
    S.Root.Write("notas.txt", "notas");
  }
  void TearDown() override {
    if (S.Child->Running()) {
      int Status = S.Stop();
      EXPECT_TRUE(ExitedCleanly(Status)) << S.Proc().Err();
    }
  }
  /// Whether this binary offers --write (it came with the writing methods).
  static bool HasWriteOption() { return RunTarvelo({"--help"}).Out.find("--write") != std::string::npos; }

  // Each entry of Headers becomes its own -H argument, and Path goes to S.Url as given, so callers
  // write the escapes themselves.
  THttpAnswer Dav(const std::string& Method, const std::string& Path, std::vector<std::string> Headers = {}) {
    std::vector<std::string> Args{"-X", Method};
    for (const std::string& H : Headers) Args.insert(Args.end(), {"-H", H});
    Args.push_back(S.Url(Path));
    return Curl(S, Args);
  }
  // Destination carries the server's own address as a full URL. A row that needs a foreign host
  // has to spell the header out instead.
  std::string To(const std::string& Path) const { return "Destination: " + S.Url(Path); }
  THeadless S;
};

} // namespace

// The steps build on one another: each status depends on what the earlier requests left on the
// disk, so they can't be reordered.
TEST_F(DavTree, AFileManagerMakesCopiesMovesAndDeletesFolders) {
  if (!HasWriteOption()) GTEST_SKIP() << "this binary has no --write option yet";
  ASSERT_TRUE(S.Start({"--write"})) << S.Proc().Err();
  // With .git inside, COPY and DELETE of /docs answer 403, as the refusal rows below expect; it
  // has to go before either is tried here.
  fs::remove_all(S.Root.Path() / "docs/.git");

  EXPECT_EQ(Dav("MKCOL", "/carpeta%20nueva").Status, 201);
  // The slash makes no difference: this names the folder just made, so it already exists.
  EXPECT_EQ(Dav("MKCOL", "/carpeta%20nueva/").Status, 405);
  EXPECT_EQ(Dav("COPY", "/docs", {To("/carpeta%20nueva/docs")}).Status, 201);
  // The copy above put informe.pdf there, so Overwrite: F must refuse. The "pdf bytes" read at the
  // end shows that it was left alone.
  EXPECT_EQ(Dav("COPY", "/notas.txt", {To("/carpeta%20nueva/docs/informe.pdf"), "Overwrite: F"}).Status, 412);
  // This moves the copied folder, not the original. /fotos doesn't exist yet, hence 201 and not
  // 204.
  EXPECT_EQ(Dav("MOVE", "/carpeta%20nueva/docs/a%C3%B1os", {To("/fotos"), "Overwrite: F", "Depth: infinity"}).Status,
            201);
  // Without an Overwrite header an existing target is replaced, which is answered with 204; foto
  // 1.jpg then holds "notas".
  EXPECT_EQ(Dav("MOVE", "/notas.txt", {To("/fotos/foto%201.jpg")}).Status, 204);
  THttpAnswer Gone = Dav("DELETE", "/docs");
  EXPECT_EQ(Gone.Status, 204) << Gone.HeaderBlock;
  EXPECT_EQ(Gone.Body, "");

  EXPECT_EQ(Tree(S.Root.Path()), (std::vector<std::string>{"carpeta nueva/", "carpeta nueva/docs/",
                                                            "carpeta nueva/docs/informe.pdf", "fotos/",
                                                            "fotos/foto 1.jpg"}));
  EXPECT_EQ(ReadFile(S.Root.Path() / "carpeta nueva/docs/informe.pdf"), "pdf bytes");
  EXPECT_EQ(ReadFile(S.Root.Path() / "fotos/foto 1.jpg"), "notas");
}

TEST_F(DavTree, RefusedWritesLeaveTheDiskAsItWas) {
  if (!HasWriteOption()) GTEST_SKIP() << "this binary has no --write option yet";
  ASSERT_TRUE(S.Start({"--write"})) << S.Proc().Err();
  const auto Before = Tree(S.Root.Path());
  // Paths that name .git itself expect 400, while a folder that merely holds it expects 403. A
  // missing parent gives 409, both for a COPY target and for MKCOL.
  struct TRow {
    std::string Method, Path;
    std::vector<std::string> Headers;
    int Status;
  } Rows[] = {
      {"DELETE", "/", {}, 403},
      {"DELETE", "/docs", {}, 403},   // holds the owner's .git
      {"DELETE", "/docs/.git", {}, 400},
      {"COPY", "/docs", {To("/copia")}, 403},
      {"COPY", "/notas.txt", {"Destination: http://otro.example/notas.txt"}, 502},
      {"COPY", "/notas.txt", {To("/docs/.git/notas.txt")}, 400},
      {"COPY", "/notas.txt", {To("/no/hay/notas.txt")}, 409},
      {"MOVE", "/docs", {To("/docs/dentro")}, 403},
      {"MOVE", "/notas.txt", {To("/docs/informe.pdf"), "Overwrite: F"}, 412},
      {"MOVE", "/notas.txt", {To("/otra.txt"), "Depth: 0"}, 400},
      {"MKCOL", "/docs", {}, 405},
      {"MKCOL", "/no/hay", {}, 409},
  };
  // All rows share one server and one tree. Since each must be refused, every row meets the same
  // starting state.
  for (const TRow& R : Rows) {
    THttpAnswer A = Dav(R.Method, R.Path, R.Headers);
    EXPECT_EQ(A.Status, R.Status) << R.Method << " " << R.Path << "\n" << A.HeaderBlock << A.Body;
  }
  EXPECT_EQ(Tree(S.Root.Path()), Before);
}

TEST_F(DavTree, WithoutWriteEveryTreeMethodIs405) {
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  const auto Before = Tree(S.Root.Path());
  // One request shape serves all four methods; Destination only has a meaning for COPY and MOVE.
  for (auto Method : {"MKCOL", "DELETE", "COPY", "MOVE"}) {
    THttpAnswer A = Dav(Method, "/notas.txt", {To("/otra.txt")});
    EXPECT_EQ(A.Status, 405) << Method << "\n" << A.HeaderBlock;
    EXPECT_EQ(A.Header("allow").find("DELETE"), std::string::npos) << Method << ": " << A.Header("allow");
  }
  EXPECT_EQ(Tree(S.Root.Path()), Before);
}
