// Several members of a folder as one .zip: what the query may name, and an archive holding
// exactly the chosen, by the rules of the whole folder's.
#include "FolderArchive.h"
#include "FolderChoice.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

struct QueryCase {
  std::string Query;
  bool Asked, Bad;
  std::vector<std::string> Names;
};
class ChosenQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ChosenQuery, ReadsTheNames) {
  const TChosenMembers C = ChosenMembersFrom(GetParam().Query);
  EXPECT_EQ(C.Asked, GetParam().Asked);
  EXPECT_EQ(C.Bad, GetParam().Bad);
  if (GetParam().Asked && !GetParam().Bad) { EXPECT_EQ(C.Names, GetParam().Names); }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChosenQuery,
    ::testing::Values(QueryCase{"zip&sel=a.txt&sel=Fotos", true, false, {"a.txt", "Fotos"}},
                      QueryCase{"sel=a+b&zip&sel=%C3%B1%26%2B.txt&sel=a%20b", true, false, {"a b", "\xc3\xb1&+.txt"}},
                      QueryCase{"zip", false, false, {}},                 // the whole folder
                      QueryCase{"sel=a", false, false, {}},               // no archive asked for
                      QueryCase{"zip&sel=a&orden=fecha", false, false, {}},
                      QueryCase{"zip&sel=..%2Fsecreto", true, true, {}},   // out of the folder
                      QueryCase{"zip&sel=..", true, true, {}},
                      QueryCase{"zip&sel=.", true, true, {}},
                      QueryCase{"zip&sel=sub%2Finner.txt", true, true, {}},
                      QueryCase{"zip&sel=%2Fetc%2Fpasswd", true, true, {}},
                      QueryCase{"zip&sel=", true, true, {}},
                      QueryCase{"zip&sel=a%00b", true, true, {}}));

TEST(ChosenArchive, HoldsExactlyTheChosenWithAllBelowThem) {
  TempDir Root, Outside;
  Root.Write("share/a.txt", "alpha");
  Root.Write("share/not-chosen.txt", "no");
  Root.Write("share/sub/c.txt", "c");
  Root.Write("share/sub/deeper/b.bin", std::string(70000, 'b'));
  Root.Write("share/sub/.hidden", "h");
  Root.Write("share/other/d.txt", "d");
  Root.Write("share/.env", "secret");
  Root.Write("share/keep.ini", "protected");
  Outside.Write("o.txt", "outside");
  fs::create_directory_symlink(Outside.Path(), Root.Path() / "share/out");
  struct stat Keep {};
  ASSERT_EQ(::stat((Root.Path() / "share/keep.ini").c_str(), &Keep), 0);
  auto Leave = [&](const struct stat& St) { return St.st_ino == Keep.st_ino && St.st_dev == Keep.st_dev; };
  const std::string Folder = (Root.Path() / "share").string();
  const std::vector<std::string> Chosen{"sub", "a.txt", "keep.ini", "out", ".env", "gone.txt"};

  const std::string Zip = (Root.Path() / "chosen.zip").string();
  std::ofstream File(Zip, std::ios::binary);
  uint64_t Sent = 0;
  WriteChosenArchive(Root.Str(), Folder, Chosen, Leave, [&](const void* B, size_t N) {
    File.write(static_cast<const char*>(B), std::streamsize(N));
    Sent += N;
  });
  File.close();
  EXPECT_EQ(ChosenArchiveSize(Root.Str(), Folder, Chosen, Leave), Sent);
  EXPECT_LT(ChosenArchiveSize(Root.Str(), Folder, {"a.txt"}, Leave), Sent);

  EXPECT_EQ(testsupport::CommandOutput("python3 -c \"import zipfile,sys;z=zipfile.ZipFile(sys.argv[1]);assert z.testzip() is None;"
                    "print('|'.join(sorted(i.filename for i in z.infolist())))\" " + Zip),
            "a.txt|sub/|sub/c.txt|sub/deeper/|sub/deeper/b.bin\n")
      << "each chosen folder whole, nothing hidden, protected or outside";
}

} // namespace
