// Real WebDAV clients against the real binary with writing on, each round-tripping a tree
// with accents, ñ, spaces and nesting byte for byte: rclone in its `vendor other` mode and
// cadaver driven by commands on its standard input (each open and restricted), and davfs2
// where the FUSE device exists and a mount works here. Loopback only.
#include "DavSupport.h"

#include <sys/stat.h>

using namespace dav;

namespace {

bool Contains(const std::string& Text, const std::string& Part) { return Text.find(Part) != std::string::npos; }

// ---- rclone ----

class RcloneRoundTrip : public ::testing::TestWithParam<TAccess> {
protected:
  void SetUp() override {
    const std::string Failed = StartWritable(S, GetParam());
    ASSERT_TRUE(Failed.empty()) << Failed;
    Env = {"RCLONE_CONFIG_TV_TYPE=webdav", "RCLONE_CONFIG_TV_URL=" + S.Url("/"), "RCLONE_CONFIG_TV_VENDOR=other"};
    if (GetParam() == TAccess::Restricted) {
      const TRunResult Obscured = e2e::Run({"rclone", "obscure", Password});
      ASSERT_TRUE(Obscured.Exited(0)) << Obscured.Describe();
      std::string Pass = Obscured.Out;
      while (!Pass.empty() && (Pass.back() == '\n' || Pass.back() == '\r')) Pass.pop_back();
      Env.insert(Env.end(), {"RCLONE_CONFIG_TV_USER=" + User, "RCLONE_CONFIG_TV_PASS=" + Pass});
    }
  }
  /// One rclone command; retries off, so a refusal shows at once.
  TRunResult Rclone(std::vector<std::string> Args) {
    Args.insert(Args.begin(), {"rclone", "--config", (Work.Path() / "none.conf").string(), "--retries", "1",
                               "--low-level-retries", "1", "--contimeout", "20s", "--timeout", "60s"});
    return RunWithEnv(Env, Args);
  }

  THeadless S;
  testsupport::TempDir Work;
  std::vector<std::string> Env;
};

TEST_P(RcloneRoundTrip, CopyCheckMoveDownloadAndDelete) {
  const fs::path Local = Work.Path() / "local", Back = Work.Path() / "back";
  MakeTree(Local);
  const auto Want = Listing(Local);

  TRunResult R = Rclone({"copy", "--create-empty-src-dirs", Local.string(), "tv:subida"});
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  EXPECT_EQ(Listing(S.Root.Path() / "subida"), Want);
  R = Rclone({"check", "--download", Local.string(), "tv:subida"});
  EXPECT_TRUE(R.Exited(0) && Contains(R.Err, "0 differences found")) << R.Describe();

  // A folder moved on the server lands whole and leaves nothing at its old name.
  R = Rclone({"moveto", "tv:subida", "tv:Movida aquí"});
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  EXPECT_FALSE(fs::exists(S.Root.Path() / "subida"));
  EXPECT_EQ(Listing(S.Root.Path() / "Movida aquí"), Want);

  R = Rclone({"copy", "--create-empty-src-dirs", "tv:Movida aquí", Back.string()});
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  EXPECT_EQ(Listing(Back), Want);

  R = Rclone({"deletefile", "tv:Movida aquí/léame.txt"});
  EXPECT_TRUE(R.Exited(0)) << R.Describe();
  EXPECT_FALSE(fs::exists(S.Root.Path() / "Movida aquí" / "léame.txt"));
  EXPECT_TRUE(fs::exists(S.Root.Path() / "Movida aquí" / "dos palabras.bin"));
  R = Rclone({"purge", "tv:Movida aquí"});
  EXPECT_TRUE(R.Exited(0)) << R.Describe();
  EXPECT_FALSE(fs::exists(S.Root.Path() / "Movida aquí"));
  EXPECT_TRUE(S.Proc().Running()) << S.Proc().Err();
}

INSTANTIATE_TEST_SUITE_P(Access, RcloneRoundTrip, ::testing::Values(TAccess::Open, TAccess::Restricted),
                         [](const auto& Info) { return std::string(AccessName(Info.param)); });

// ---- cadaver ----

/// cadaver reads one command a line; names in double quotes may hold spaces. It runs in
/// `Work`, which is also its home: the credentials come from the .netrc there.
TRunResult Cadaver(const THeadless& S, const std::string& Commands, const fs::path& Work) {
  return RunWithEnv({"HOME=" + Work.string()},
                    {"sh", "-c", "cd " + Quote(Work.string()) + " && exec cadaver " + Quote(S.Url("/"))}, Commands + "quit\n");
}

class CadaverScripted : public ::testing::TestWithParam<TAccess> {};

TEST_P(CadaverScripted, PutGetMkcolMovePropgetDelete) {
  THeadless S;
  const std::string Failed = StartWritable(S, GetParam());
  ASSERT_TRUE(Failed.empty()) << Failed;
  testsupport::TempDir Work;
  if (GetParam() == TAccess::Restricted) {
    WriteFile(Work.Path() / ".netrc", "machine 127.0.0.1 login " + User + " password " + Password + "\n");
    fs::permissions(Work.Path() / ".netrc", fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string Data = Bytes(200000, 7), Small = "una línea con ñ\n";
  WriteFile(Work.Path() / "datos grandes.bin", Data);
  WriteFile(Work.Path() / "nota.txt", Small);

  TRunResult R = Cadaver(S,
                         "mkcol \"Carpeta ñ\"\n"
                         "mkcol \"Carpeta ñ/dentro de ella\"\n"
                         "put \"datos grandes.bin\" \"Carpeta ñ/dentro de ella/datos grandes.bin\"\n"
                         "put nota.txt \"Carpeta ñ/canción.txt\"\n"
                         "get \"Carpeta ñ/dentro de ella/datos grandes.bin\" vuelta.bin\n"
                         "move \"Carpeta ñ/canción.txt\" \"Carpeta ñ/movida.txt\"\n"
                         "get \"Carpeta ñ/movida.txt\" vuelta.txt\n"
                         "propget \"Carpeta ñ/movida.txt\"\n"
                         "ls \"Carpeta ñ\"\n",
                         Work.Path());
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  EXPECT_FALSE(Contains(R.Out, "failed")) << R.Describe();
  const fs::path Folder = S.Root.Path() / "Carpeta ñ";
  EXPECT_TRUE(SameBytes(ReadFile(Folder / "dentro de ella" / "datos grandes.bin"), Data));
  EXPECT_TRUE(SameBytes(ReadFile(Work.Path() / "vuelta.bin"), Data));
  EXPECT_EQ(ReadFile(Work.Path() / "vuelta.txt"), Small);
  EXPECT_FALSE(fs::exists(Folder / "canción.txt"));
  EXPECT_EQ(ReadFile(Folder / "movida.txt"), Small);
  // propget names the live properties with the file's real length; ls names both members.
  EXPECT_TRUE(Contains(R.Out, "getcontentlength = " + std::to_string(Small.size()))) << R.Out;
  EXPECT_TRUE(Contains(R.Out, "getlastmodified = ")) << R.Out;
  EXPECT_TRUE(Contains(R.Out, "movida.txt") && Contains(R.Out, "dentro de ella")) << R.Out;

  // cadaver names folders without their trailing slash.
  R = Cadaver(S, "delete \"Carpeta ñ/movida.txt\"\nrmcol \"Carpeta ñ\"\n", Work.Path());
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  EXPECT_FALSE(Contains(R.Out, "failed")) << R.Describe();
  EXPECT_FALSE(fs::exists(Folder));
  EXPECT_TRUE(S.Proc().Running()) << S.Proc().Err();
}

INSTANTIATE_TEST_SUITE_P(Access, CadaverScripted, ::testing::Values(TAccess::Open, TAccess::Restricted),
                         [](const auto& Info) { return std::string(AccessName(Info.param)); });

// ---- davfs2 ----

/// A davfs2 mount of the server, unmounted (and so written back) at the end.
class TDavMount {
public:
  explicit TDavMount(const THeadless& S) : Server(S) {
    fs::create_directories(Point());
    WriteFile(Conf.Path() / "davfs2.conf", "use_locks 1\nask_auth 0\n");
  }
  ~TDavMount() { Unmount(); }
  fs::path Point() const { return Dir.Path() / "montaje"; }
  /// Mounts; the reason of a failure, or empty.
  std::string Mount() {
    const TRunResult R = e2e::Run({"mount.davfs", "-o", "conf=" + (Conf.Path() / "davfs2.conf").string(), Server.Url("/"),
                              Point().string()},
                             "\n\n");
    if (!R.Exited(0)) return R.Describe();
    Mounted = true;
    return {};
  }
  /// Unmounts and waits until davfs2 has written every file back; false when it did not end.
  bool Unmount() {
    if (!Mounted) return true;
    Mounted = false;
    return e2e::Run({"umount.davfs", Point().string()}, {}, std::chrono::seconds(120)).Exited(0);
  }

private:
  const THeadless& Server;
  testsupport::TempDir Dir, Conf;
  bool Mounted = false;
};

TEST(Davfs2Mount, WritesATreeThroughTheMountAndReadsItBack) {
  struct stat Fuse{};
  if (::stat("/dev/fuse", &Fuse) != 0) GTEST_SKIP() << "davfs2 skipped: /dev/fuse does not exist here";
  if (::geteuid() != 0) GTEST_SKIP() << "davfs2 skipped: mounting without an fstab entry needs root";
  if (e2e::Run({"sh", "-c", "command -v mount.davfs"}).Out.empty()) GTEST_SKIP() << "davfs2 skipped: mount.davfs is not installed";
  THeadless S;
  const std::string Failed = StartWritable(S, TAccess::Open);
  ASSERT_TRUE(Failed.empty()) << Failed;
  testsupport::TempDir Work;
  const fs::path Local = Work.Path() / "local";
  MakeTree(Local);
  const auto Want = Listing(Local);

  {
    TDavMount M(S);
    if (const std::string Why = M.Mount(); !Why.empty()) {
      // Only a refusal by the machine is a skip; one that comes from the server's answers fails.
      if (Contains(Why, "fuse") || Contains(Why, "FUSE") || Contains(Why, "not permitted") || Contains(Why, "Permission denied"))
        GTEST_SKIP() << "davfs2 skipped: a FUSE mount does not work here: " << Why;
      FAIL() << "mount.davfs: " << Why;
    }
    // Made name by name, so nothing here leans on reading the mounted folders' listings.
    for (auto It = fs::recursive_directory_iterator(Local); It != fs::recursive_directory_iterator(); ++It) {
      const fs::path To = M.Point() / fs::relative(It->path(), Local);
      if (It->is_directory()) {
        std::error_code Ec;
        ASSERT_TRUE(fs::create_directory(To, Ec)) << To << ": " << Ec.message();
      } else {
        std::ofstream Out(To, std::ios::binary);
        Out << ReadFile(It->path());
        ASSERT_TRUE(Out.flush().good()) << To;
      }
    }
    ASSERT_TRUE(M.Unmount()) << "umount.davfs did not end";
  }
  EXPECT_EQ(Listing(S.Root.Path()), Want);

  TDavMount Again(S);
  ASSERT_EQ(Again.Mount(), "");
  for (const auto& Entry : Want) {
    if (Entry.back() == '/') {
      EXPECT_TRUE(fs::is_directory(Again.Point() / Entry)) << Entry;
      continue;
    }
    const std::string Name = Entry.substr(0, Entry.rfind(' ', Entry.rfind(' ') - 1));
    EXPECT_TRUE(SameBytes(ReadFile(Again.Point() / Name), ReadFile(Local / Name))) << Name;
  }
  EXPECT_TRUE(S.Proc().Running()) << S.Proc().Err();
}

} // namespace
