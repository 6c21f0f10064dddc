/*
 * Tests a writer that collects a file's content out of sight and gives it a name only when it is
 * complete. The order is Create, any number of writes, then either Publish, which looks for a free
 * name, or PublishOver, which may take the place of an existing entry. A writer that ends without
 * being published leaves no trace. The tests look at the folder's full listing after each step, so
 * a stray temporary name would show up.
 */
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
#include <sys/stat.h>
#include <unistd.h>

using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

class WholeFile : public ::testing::Test {
protected:
  // Each call opens the folder anew and hands the descriptor to the writer, which works relative
  // to it. O_DIRECTORY makes the open fail on anything but a folder.
  TFd OpenFolder() const { return TFd(::open(Dir.Str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

  /// Every name in the folder, hidden ones included.
  std::vector<std::string> Names() const {
    std::vector<std::string> Out;
    for (const auto& E : fs::directory_iterator(Dir.Path())) Out.push_back(E.path().filename().string());
    // The directory iterator promises no order, so the names are sorted before they are compared.
    std::sort(Out.begin(), Out.end());
    return Out;
  }

  // A file that cannot be opened reads as empty text, so comparing with non-empty content also
  // checks that the file exists.
  std::string Content(const std::string& Name) const {
    std::ifstream In(Dir.Path() / Name, std::ios::binary);
    std::ostringstream S;
    S << In.rdbuf();
    return S.str();
  }

  // Gives the candidate for each try: with base "a", try 0 is "a.txt" and try 1 is "a (1).txt".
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
  // The writer ended with the block above without being published, and its ten bytes are gone with
  // it.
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
  // Try 0 is taken on disk, try 1 is turned down by the callback, try 2 is taken again, and try 3,
  // "a (3).txt", is free.
  const std::string Final = Writer.Publish(Numbered("a"), [](const std::string& Name) { return Name == "a (1).txt"; });
  EXPECT_EQ(Final, "a (3).txt");
  EXPECT_EQ(Content("a.txt"), "the owner's");
  EXPECT_EQ(Content("a (2).txt"), "also the owner's");
  EXPECT_EQ(Content("a (3).txt"), "new");
  // A space sorts before a dot, so the numbered names come ahead of "a.txt".
  EXPECT_EQ(Names(), (std::vector<std::string>{"a (2).txt", "a (3).txt", "a.txt"}));
}

TEST_F(WholeFile, WhenNoNameIsFreeNothingIsNamedAndTheFolderStaysAsItWas) {
  Dir.Write("a.txt", "x");
  TWholeFileWriter Writer(OpenFolder(), "a.txt");
  ASSERT_TRUE(Writer.Create());
  Writer.Write("new", 3);
  // The callback turns down everything but "a.txt", which exists, so no try can succeed. The
  // search has to give up by itself and report an empty name.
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
    // Reached only if the write returned normally; a write that silently did nothing would let a
    // caller believe its data was stored.
    FAIL() << "a write into no file went through";
  } catch (const EFOpenError& E) {
    EXPECT_NE(E.Message.find("informe.pdf"), std::string::npos) << E.Message;
  }
  EXPECT_TRUE(Names().empty());
}

TEST_F(WholeFile, AFolderThatCannotBeWrittenRefusesTheFileAtOnce) {
  // Permission bits do not stop root, so under root Create would succeed and the test would mean
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  fs::permissions(Dir.Path(), fs::perms::owner_read | fs::perms::owner_exec);
  TWholeFileWriter Writer(OpenFolder(), "a.txt");
  // The refusal comes from Create, before any content is sent, and not at the end when the file is
  // to be named.
  EXPECT_FALSE(Writer.Create());
  EXPECT_EQ(errno, EACCES);
  // Write permission is given back so that the temporary folder can be cleaned up.
  fs::permissions(Dir.Path(), fs::perms::owner_all);
}

} // namespace

TEST_F(WholeFile, PublishOverPutsTheNewFileInTheOldOnesPlaceInOneStep) {
  Dir.Write("a.txt", "viejo");
  struct stat Old {};
  ASSERT_EQ(::stat((Dir.Path() / "a.txt").c_str(), &Old), 0);
  // A reader that opened the old file before keeps reading it whole.
  TFd Reader(::open((Dir.Path() / "a.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(Reader.Fd, 0);
  {
    TWholeFileWriter Writer(OpenFolder(), "a.txt");
    ASSERT_TRUE(Writer.Create());
    Writer.Write("nuevo contenido", 15);
    EXPECT_EQ(Content("a.txt"), "viejo") << "the old file shows until the new one is whole";
    // Starts as the opposite of what is expected, here and below, so the check fails if the call
    // leaves it untouched.
    bool Replaced = false;
    ASSERT_TRUE(Writer.PublishOver("a.txt", true, Replaced)) << strerror(errno);
    EXPECT_TRUE(Replaced);
  }
  EXPECT_EQ(Content("a.txt"), "nuevo contenido");
  EXPECT_EQ(Names(), std::vector<std::string>{"a.txt"}) << "no hidden name is left";
  struct stat New {};
  ASSERT_EQ(::stat((Dir.Path() / "a.txt").c_str(), &New), 0);
  // The open Reader keeps the old inode in use, so its number cannot be given to the new file and
  // the comparison is sound.
  EXPECT_NE(New.st_ino, Old.st_ino) << "nothing of the old file is kept";
  char Buffer[16] = {};
  // Reads from offset 0 through the old descriptor and gets the 5 bytes of "viejo", not the 15 of
  // the new content. The zeroed buffer ends the text.
  EXPECT_EQ(::pread(Reader.Fd, Buffer, sizeof Buffer, 0), 5);
  EXPECT_EQ(std::string(Buffer), "viejo");

  // A name that is free is simply made.
  TWholeFileWriter Writer(OpenFolder(), "b.txt");
  ASSERT_TRUE(Writer.Create());
  Writer.Write("b", 1);
  bool Replaced = true;
  ASSERT_TRUE(Writer.PublishOver("b.txt", true, Replaced));
  EXPECT_FALSE(Replaced);
  EXPECT_EQ(Content("b.txt"), "b");
}

TEST_F(WholeFile, PublishOverRefusedLeavesTheOldEntryAndNothingElse) {
  Dir.Write("a.txt", "viejo");
  fs::create_directory(Dir.Path() / "carpeta");
  Dir.Write("carpeta/dentro.txt", "d");
  struct Row {
    const char* Name;
    bool MayReplace;
    int Errno;
  } Rows[] = {{"a.txt", false, EEXIST}, {"carpeta", true, EISDIR}};
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    {
      TWholeFileWriter Writer(OpenFolder(), R.Name);
      ASSERT_TRUE(Writer.Create());
      Writer.Write("nuevo", 5);
      bool Replaced = true;
      // Cleared so that a value left by an earlier call cannot pass for the reason of this
      // refusal.
      errno = 0;
      EXPECT_FALSE(Writer.PublishOver(R.Name, R.MayReplace, Replaced));
      EXPECT_EQ(errno, R.Errno) << strerror(errno);
      EXPECT_FALSE(Replaced);
    }
    // Checked after the writer is gone, so whatever it might have left behind in the folder would
    // be listed here.
    EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "carpeta"}));
    EXPECT_EQ(Content("a.txt"), "viejo");
    EXPECT_EQ(Content("carpeta/dentro.txt"), "d");
  }
}

TEST_F(WholeFile, PublishOverALinkReplacesTheLinkNeverItsTarget) {
  TempDir Outside;
  Outside.Write("secreto.txt", "fuera");
  fs::create_symlink(Outside.Path() / "secreto.txt", Dir.Path() / "enlace.txt");
  TWholeFileWriter Writer(OpenFolder(), "enlace.txt");
  ASSERT_TRUE(Writer.Create());
  Writer.Write("nuevo", 5);
  bool Replaced = false;
  // The link's own name is replaced and the link is not followed. Writing through it would have
  // changed a file outside the folder.
  ASSERT_TRUE(Writer.PublishOver("enlace.txt", true, Replaced));
  EXPECT_TRUE(Replaced);
  EXPECT_FALSE(fs::is_symlink(Dir.Path() / "enlace.txt"));
  EXPECT_EQ(Content("enlace.txt"), "nuevo");
  EXPECT_EQ(testsupport::ReadFile(Outside.Path() / "secreto.txt"), "fuera");
}
