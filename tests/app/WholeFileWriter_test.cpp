#include "WholeFileWriter.h"

#include "IdGlobal.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>

using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

class WholeFile : public ::testing::Test {
protected:
  TFd OpenFolder() const { return TFd(::open(Dir.Str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

  /// Every name in the folder, hidden ones included.
  std::vector<std::string> Names() const {
    std::vector<std::string> Out;
    for (const auto& E : fs::directory_iterator(Dir.Path())) Out.push_back(E.path().filename().string());
    std::sort(Out.begin(), Out.end());
    return Out;
  }

  std::string Content(const std::string& Name) const {
    std::ifstream In(Dir.Path() / Name, std::ios::binary);
    std::ostringstream S;
    S << In.rdbuf();
    return S.str();
  }

  static std::function<std::string(int)> Numbered(const std::string& Base) {
    return [Base](int N) { return N == 0 ? Base + ".txt" : Base + " (" + std::to_string(N) + ").txt"; };
  }

  TempDir Dir;
};

TEST_F(WholeFile, NobodySeesTheFileUntilItIsNamedAndAWriterNeverNamedLeavesNothing) {
  {
    TWholeFileWriter Writer(OpenFolder(), "a.txt");
    ASSERT_TRUE(Writer.Create()) << strerror(errno);
    Writer.Write("hola ", 5);
    Writer.Write("mundo", 5);
    EXPECT_EQ(Writer.Written(), 10);
    EXPECT_TRUE(Names().empty());   // not even under a hidden name
  }
  EXPECT_TRUE(Names().empty());

  TWholeFileWriter Writer(OpenFolder(), "a.txt");
  ASSERT_TRUE(Writer.Create());
  Writer.Write("hola", 4);
  EXPECT_EQ(Writer.Publish(Numbered("a"), nullptr), "a.txt");
  EXPECT_EQ(Names(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Content("a.txt"), "hola");
}

TEST_F(WholeFile, ANameTakenOrSkippedGoesToTheNextAndNoFileIsEverReplaced) {
  Dir.Write("a.txt", "the owner's");
  Dir.Write("a (2).txt", "also the owner's");
  TWholeFileWriter Writer(OpenFolder(), "a.txt");
  ASSERT_TRUE(Writer.Create());
  Writer.Write("new", 3);
  const std::string Final = Writer.Publish(Numbered("a"), [](const std::string& Name) { return Name == "a (1).txt"; });
  EXPECT_EQ(Final, "a (3).txt");
  EXPECT_EQ(Content("a.txt"), "the owner's");
  EXPECT_EQ(Content("a (2).txt"), "also the owner's");
  EXPECT_EQ(Content("a (3).txt"), "new");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a (2).txt", "a (3).txt", "a.txt"}));
}

TEST_F(WholeFile, WhenNoNameIsFreeNothingIsNamedAndTheFolderStaysAsItWas) {
  Dir.Write("a.txt", "x");
  TWholeFileWriter Writer(OpenFolder(), "a.txt");
  ASSERT_TRUE(Writer.Create());
  Writer.Write("new", 3);
  EXPECT_EQ(Writer.Publish(Numbered("a"), [](const std::string& Name) { return Name != "a.txt"; }), "");
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Names(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Content("a.txt"), "x");
}

TEST_F(WholeFile, AWriteIntoADiscardedFileIsAnErrorNamingTheFile) {
  TWholeFileWriter Writer(OpenFolder(), "informe.pdf");
  ASSERT_TRUE(Writer.Create());
  Writer.Discard();
  try {
    Writer.Write("x", 1);
    FAIL() << "a write into no file went through";
  } catch (const EFOpenError& E) {
    EXPECT_NE(E.Message.find("informe.pdf"), std::string::npos) << E.Message;
  }
  EXPECT_TRUE(Names().empty());
}

TEST_F(WholeFile, AFolderThatCannotBeWrittenRefusesTheFileAtOnce) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  fs::permissions(Dir.Path(), fs::perms::owner_read | fs::perms::owner_exec);
  TWholeFileWriter Writer(OpenFolder(), "a.txt");
  EXPECT_FALSE(Writer.Create());
  EXPECT_EQ(errno, EACCES);
  fs::permissions(Dir.Path(), fs::perms::owner_all);
}

} // namespace
