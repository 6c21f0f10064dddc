/*
 * Exercises the table of names and passwords: the rules for adding and deleting rows, the round
 * trip through the settings file, and the password check while many threads ask at once. Rows come
 * in through Add, which applies the rules and hashes, through Append, which takes a value as it is
 * given, or through LoadUsers; SaveUsers writes them back and hashes the clear values. CheckUser
 * asks yes or no, while Check takes an address and tells refused, throttled, busy and stopping
 * apart. HashChecks is the shared measure: its difference before and after a step shows what an
 * answer cost. The threaded tests start their checks together and mostly assert bounds, since the
 * exact split depends on scheduling.
 */
#include "UserTable.h"
#include "SlowHash.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <sodium.h>
#include <thread>
#include <vector>

using testsupport::TempDir;
using TAdd = TUserTable::TAddResult;
using TCheckResult = TUserTable::TCheckResult;

namespace {

// The section that holds the table's keys, the same one the files written by hand below spell out.
constexpr const char* Sec = "httpservercfg";

// Gives each test an empty table and an empty folder. Ini() only names the file, so nothing exists
// there until a test writes it or saves the table.
class UserTableTest : public ::testing::Test {
protected:
  std::string Ini() const { return (Dir.Path() / "Tarvelo.ini").string(); }
  TempDir Dir;
  TUserTable Users;
};

} // namespace

TEST_F(UserTableTest, AddingStoresTheTrimmedLowerCasedNameAndAHashOfThePasswordAsTyped) {
  EXPECT_EQ(Users.Add("  Ana Maria ", " s3cret "), TAdd::Added);
  ASSERT_EQ(Users.Count(), 1);
  // Only the outer blanks are cut and the case lowered; the blank between the two words is part of
  // the name.
  EXPECT_EQ(Users.UserNames()[0], "ana maria");
  std::string Stored = Users.UserPasswords()[0];
  EXPECT_TRUE(TUserTable::IsHashed(Stored)) << Stored;
  EXPECT_TRUE(Stored.starts_with("$argon2id$"));
  EXPECT_EQ(Stored.find("s3cret"), std::string::npos);
  EXPECT_TRUE(Users.CheckUser("ana maria", " s3cret "));
  EXPECT_FALSE(Users.CheckUser("ana maria", "s3cret"));  // the blanks belong to the password
}

TEST_F(UserTableTest, AddAppliesItsRulesInOrderAndCountsCharactersNotBytes) {
  struct Case { std::string Name, Password; TAdd Result; };
  // The cases share one table and depend on their order: the first row stores the name that the
  // later upper-case rows collide with. Where a row breaks two rules, the expected result shows
  // which is tested first: empty, then name length, colon, password length, duplicate.
  const Case Cases[] = {
    {"abcdefghijklmnop", "0123456789abcdef", TAdd::Added},     // 16 and 16
    {"abcdefghijklmnopq", "pw", TAdd::NameTooLong},
    {"carla", "0123456789abcdefg", TAdd::PasswordTooLong},
    {"\xc3\xb1" "abcdefghijklmno", "pw", TAdd::Added},          // 16 characters, 17 bytes
    {"  ", "0123456789abcdefg", TAdd::EmptyInput},              // blank before long
    {"abcdefghijklmnopq", "0123456789abcdefg", TAdd::NameTooLong},  // the name is named first
    {"ABCDEFGHIJKLMNOP", "0123456789abcdefg", TAdd::PasswordTooLong},  // long before duplicate
    {"ABCDEFGHIJKLMNOP", "pw", TAdd::NameExists},
    {"ana:b", "pw", TAdd::NameHasColon},                        // Basic cannot carry it
    {":", "pw", TAdd::NameHasColon},
    {"abcdefghijklmnop:", "pw", TAdd::NameTooLong},
    {"a:b", "0123456789abcdefg", TAdd::NameHasColon},           // the name before the password
    {"ABCDEFGHIJKLMNO:", "pw", TAdd::NameHasColon},             // before the duplicate check too
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name + " / " + C.Password);
    EXPECT_EQ(Users.Add(C.Name, C.Password), C.Result);
  }
  // Only the first and the fourth row were added, so no refusal left a row behind.
  EXPECT_EQ(Users.Count(), 2);
  // The same rules for a name alone, before there is a password. Added here means that the name
  // passes them all.
  EXPECT_EQ(Users.CheckNewName("abcdefghijklmnopq"), TAdd::NameTooLong);
  EXPECT_EQ(Users.CheckNewName("pepe:"), TAdd::NameHasColon);
  EXPECT_EQ(Users.CheckNewName("abcdefghijklmnoP"), TAdd::NameExists);
  EXPECT_EQ(Users.CheckNewName(" "), TAdd::EmptyInput);
  EXPECT_EQ(Users.CheckNewName("nuevo"), TAdd::Added);
}

TEST_F(UserTableTest, BlankNameOrPasswordAddsNothing) {
  EXPECT_EQ(Users.Add("   ", "pw"), TAdd::EmptyInput);
  // Blanks count as part of a password, but one made of nothing else is treated as empty.
  EXPECT_EQ(Users.Add("bob", " \t "), TAdd::EmptyInput);
  EXPECT_EQ(Users.Add("", ""), TAdd::EmptyInput);
  EXPECT_EQ(Users.Count(), 0);
}

TEST_F(UserTableTest, ANameDifferingOnlyInCaseIsRefusedWhateverItsPosition) {
  struct Case { std::vector<std::string> Existing; std::string Typed; };
  // The clash sits at the first, the middle and the last position, and in a table of one row, so a
  // search that skips either end is caught.
  const Case Cases[] = {
    {{"ana", "bob", "carl"}, "ANA"},
    {{"ana", "bob", "carl"}, " Bob "},
    {{"ana", "bob", "carl"}, "cArL"},
    {{"zed"}, "ZED"},
  };
  for (const auto& C : Cases) {
    TUserTable T;
    // Append applies no rules and makes no hash, which keeps the setup cheap and fixes the stored
    // names exactly.
    for (const auto& N : C.Existing) T.Append(N, "clear");
    SCOPED_TRACE(C.Typed);
    EXPECT_EQ(T.Add(C.Typed, "pw"), TAdd::NameExists);
    EXPECT_EQ(T.Count(), int(C.Existing.size()));
  }
  // and in whatever order they were typed
  EXPECT_EQ(Users.Add("BOB", "a"), TAdd::Added);
  EXPECT_EQ(Users.Add("bob", "b"), TAdd::NameExists);
  EXPECT_EQ(Users.Add("Al", "c"), TAdd::Added);
  EXPECT_EQ(Users.Add("aL", "d"), TAdd::NameExists);
}

TEST_F(UserTableTest, LookupAndDeleteByPosition) {
  Users.Append("ana", "1");
  Users.Append("bob", "2");
  Users.Append("carl", "3");
  EXPECT_EQ(Users.IndexOfName("BOB"), 1);
  // StoredName gives the form Add would keep, trimmed and in lower case. IndexOfName ignores case
  // by itself, as the line above shows.
  EXPECT_EQ(Users.IndexOfName(TUserTable::StoredName("  Carl ")), 2);
  EXPECT_EQ(Users.IndexOfName("dave"), -1);
  Users.Delete(1);
  EXPECT_EQ(Users.UserNames(), (std::vector<std::string>{"ana", "carl"}));
  EXPECT_EQ(Users.UserPasswords(), (std::vector<std::string>{"1", "3"}));
  // Positions outside the table change nothing. That covers -1, the answer of IndexOfName for a
  // missing name, so deleting the result of a failed lookup is harmless.
  Users.Delete(7);
  Users.Delete(-1);
  EXPECT_EQ(Users.Count(), 2);
}

TEST_F(UserTableTest, SaveAndReloadGiveTheSameTableWithoutDuplicateRows) {
  ASSERT_EQ(Users.Add("ana", "pa"), TAdd::Added);
  ASSERT_EQ(Users.Add("bob", "pb"), TAdd::Added);
  TSettingsFile F(Ini());
  Users.SaveUsers(F);
  // The keys are numbered from 1 and the vectors from 0, so pass2 belongs to UserPasswords()[1].
  EXPECT_EQ(F.ReadInteger(Sec, "nrousers", -1), 2);
  EXPECT_EQ(F.ReadString(Sec, "user1", ""), "ana");
  EXPECT_EQ(F.ReadString(Sec, "pass2", ""), Users.UserPasswords()[1]);
  auto Names = Users.UserNames();
  auto Values = Users.UserPasswords();
  // Loading must replace the rows, not add to them: with appending, the first round would already
  // give four names. The values must stay equal too, because hashing a stored hash again would
  // change it.
  for (int Round = 0; Round < 3; ++Round) {  // every window activation reloads
    Users.LoadUsers(F);
    EXPECT_EQ(Users.UserNames(), Names);
    EXPECT_EQ(Users.UserPasswords(), Values);
  }
  EXPECT_TRUE(Users.CheckUser("bob", "pb"));
}

TEST_F(UserTableTest, SavingRemovesTheKeysOfEntriesPastTheCountAndKeepsTheRestInPlace) {
  // Other keys before, between and after; a second section of the same name is not ours to
  // change; a key with a leading zero is nobody's entry.
  Dir.Write("Tarvelo.ini",
            "[httpservercfg]\r\nrootpath=/srv\r\nnrousers=4\r\nuser1=a\r\npass1=pa\r\nlistardir=1\r\n"
            "user2=b\r\npass2=pb\r\nuser3=c\r\npass3=pc\r\nUSER4=d\r\nPass4=pd\r\nuser9=old\r\n"
            "pass07=z\r\nuserx=y\r\n[tarvelo]\r\nhttps=1\r\nuser5=ours\r\n[httpservercfg]\r\nuser3=shadow\r\n");
  TSettingsFile F(Ini());
  Users.LoadUsers(F);
  ASSERT_EQ(Users.Count(), 4);
  // The higher position goes first, so that 1 still means b when its turn comes. Left are a and c,
  // and c moves from entry 3 to entry 2.
  Users.Delete(3);
  Users.Delete(1);
  Users.SaveUsers(F);
  // Taken from the table after the save, because that save turned the clear values into salted
  // hashes that cannot be known beforehand.
  const std::string H1 = Users.UserPasswords()[0], H2 = Users.UserPasswords()[1];
  // USER4 and Pass4 go in spite of their case, and so does user9, which was already past the old
  // count of 4. The key user2 keeps its line and takes the new value, so a reader finds the file
  // in its old order.
  EXPECT_EQ(testsupport::ReadFile(Ini()),
            "[httpservercfg]\r\nrootpath=/srv\r\nnrousers=2\r\nuser1=a\r\npass1=" + H1 + "\r\nlistardir=1\r\n"
            "user2=c\r\npass2=" + H2 + "\r\npass07=z\r\nuserx=y\r\n[tarvelo]\r\nhttps=1\r\nuser5=ours\r\n"
            "[httpservercfg]\r\nuser3=shadow\r\n");

  // An emptied table has to remove the entries from the file too. Lowering the count alone would
  // leave old names and hashes there.
  Users.Clear();
  Users.SaveUsers(F);
  TUserTable Again;
  Again.LoadUsers(F);
  EXPECT_EQ(Again.Count(), 0);
  EXPECT_EQ(F.ReadString(Sec, "pass1", "gone"), "gone");
  EXPECT_EQ(F.ReadString(Sec, "user2", "gone"), "gone");
}

TEST_F(UserTableTest, DeletingTheLastOfThreeLeavesNoTraceOfIt) {
  for (auto N : {"a", "b", "c"}) Users.Append(N, std::string("p") + N);
  TSettingsFile F(Ini());
  Users.SaveUsers(F);
  // The last row has no successor to overwrite its keys, so user3 and pass3 disappear only if the
  // save removes them itself.
  Users.Delete(2);
  Users.SaveUsers(F);
  EXPECT_EQ(F.ReadInteger(Sec, "nrousers", -1), 2);
  EXPECT_EQ(F.ReadString(Sec, "user3", "gone"), "gone");
  EXPECT_EQ(F.ReadString(Sec, "pass3", "gone"), "gone");
  TUserTable Again;
  Again.LoadUsers(F);
  EXPECT_EQ(Again.UserNames(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(UserTableTest, LoadingOddCounts) {
  struct Case { std::string File; std::vector<std::string> Names; };
  // A negative count or one that is no number loads nothing, and 0x2 is read as 2. The row with
  // 10001 stops after a, because user2 has no pass2, whereas a believable count of 3 keeps such a
  // gap as an empty value. In the last row the key that comes first in the file wins, whatever its
  // case.
  const Case Cases[] = {
    {"[httpservercfg]\r\nnrousers=-3\r\nuser1=a\r\n", {}},
    {"[httpservercfg]\r\nnrousers=muchos\r\nuser1=a\r\n", {}},
    {"", {}},
    // Up to the count, a missing key is an empty value.
    {"[httpservercfg]\r\nnrousers=2\r\nuser1=a\r\npass1=x\r\n", {"a", ""}},
    {"[httpservercfg]\r\nnrousers=0x2\r\nuser1=Mixed Case\r\npass1=\r\nuser2=b\r\npass2=y\r\n", {"Mixed Case", "b"}},
    {"[httpservercfg]\r\nnrousers=3\r\nuser1=a\r\npass1=x\r\npass2=y\r\nuser3=c\r\npass3=z\r\n", {"a", "", "c"}},
    // A count past any table we write: the entries end at the first number without both keys.
    {"[httpservercfg]\r\nnrousers=2147483647\r\nuser1=a\r\npass1=x\r\nuser2=b\r\npass2=y\r\n", {"a", "b"}},
    {"[httpservercfg]\r\nnrousers=10001\r\nuser1=a\r\npass1=x\r\nuser2=b\r\nuser3=c\r\npass3=z\r\n", {"a"}},
    {"[httpservercfg]\r\nnrousers=1\r\nUSER1=Up\r\nPASS1=p\r\nuser1=low\r\n", {"Up"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.File);
    TempDir D;
    if (!C.File.empty()) D.Write("t.ini", C.File);
    TSettingsFile F((D.Path() / "t.ini").string());
    TUserTable T;
    // A row from before the load must be gone afterwards in every case, including those where the
    // file is missing or its count is unusable.
    T.Append("stale", "x");
    T.LoadUsers(F);
    EXPECT_EQ(T.UserNames(), C.Names);
  }
}

TEST(UserTableLoading, StopsAtTheCapAndReadsTheFileOnce) {
  TempDir D;
  // The count promises far more than the file holds, and the file holds five complete entries more
  // than the cap. So neither the count nor a missing key can end the loading, only the cap.
  std::string File = "[httpservercfg]\r\nnrousers=2147483647\r\n";
  for (int K = 1; K <= TUserTable::MaxLoadedUsers + 5; ++K)
    File += "user" + std::to_string(K) + "=u" + std::to_string(K) + "\r\npass" + std::to_string(K) + "=p\r\n";
  D.Write("t.ini", File);
  TSettingsFile F((D.Path() / "t.ini").string());
  TUserTable T;
  // Once per key, each reading the whole file again, this would read ~5 GB.
  T.LoadUsers(F);
  ASSERT_EQ(T.Count(), TUserTable::MaxLoadedUsers);
  EXPECT_EQ(T.UserNames().back(), "u" + std::to_string(TUserTable::MaxLoadedUsers));
  // Loading also makes the table remember which file it came from.
  EXPECT_EQ(T.SettingsFileName(), F.FileName());
}

TEST_F(UserTableTest, AClearPasswordOfAnOlderFileIsAcceptedThenHashedAtTheNextSave) {
  Dir.Write("Tarvelo.ini", "[httpservercfg]\r\nnrousers=2\r\nuser1=ana\r\npass1=Secreto\r\nuser2=bob\r\npass2=x\r\n");
  TSettingsFile F(Ini());
  Users.LoadUsers(F);
  EXPECT_TRUE(Users.CheckUser("ANA", "Secreto"));
  EXPECT_FALSE(Users.CheckUser("ana", "secreto"));  // clear values compare with case
  // The save is where clear values become hashes, in the file and in the table alike, so both hold
  // the same text afterwards.
  Users.SaveUsers(F);
  std::string Stored = F.ReadString(Sec, "pass1", "");
  EXPECT_TRUE(TUserTable::IsHashed(Stored)) << Stored;
  EXPECT_EQ(Users.UserPasswords()[0], Stored);
  // A second table knows only what the file says, so its checks prove that the new hash belongs to
  // the old password and keeps its case.
  TUserTable Reloaded;
  Reloaded.LoadUsers(F);
  EXPECT_TRUE(Reloaded.CheckUser("ana", "Secreto"));
  EXPECT_FALSE(Reloaded.CheckUser("ana", "secreto"));
  EXPECT_TRUE(Reloaded.CheckUser("bob", "x"));
}

TEST(UserTableForms, NoTypedPasswordLooksLikeAHash) {
  // The text begins like a hash but is too short to be one. Since Add takes at most 16 characters,
  // no password accepted there can be mistaken for a value that is already hashed.
  EXPECT_FALSE(TUserTable::IsHashed("$argon2id$v=19$m"));  // 16 characters: the box's limit
  EXPECT_FALSE(TUserTable::IsHashed("plain"));
  EXPECT_FALSE(TUserTable::IsHashed(""));
  std::string H1 = TUserTable::HashPassword("pw"), H2 = TUserTable::HashPassword("pw");
  EXPECT_TRUE(TUserTable::IsHashed(H1));
  EXPECT_NE(H1, H2);  // salted
  // 20480 KiB, or 20 MiB, and two passes. The limits on foreign hashes, tested further down, are
  // multiples of these two numbers.
  EXPECT_NE(H1.find("m=20480,t=2"), std::string::npos) << H1;
}

TEST_F(UserTableTest, NamesMatchWithoutCaseOfAToZOnly) {
  // Names are compared as bytes, with only A to Z folded. The capital of c3 a9 is c3 89, which
  // therefore stays a different name. The second entry is not valid UTF-8 and must still match
  // itself.
  Users.Append("jos\xc3\xa9", "clave");  // "josé" in UTF-8
  Users.Append("\xe9mile", "clave");     // "émile" in an 8-bit set
  EXPECT_TRUE(Users.CheckUser("JOS\xc3\xa9", "clave"));
  EXPECT_FALSE(Users.CheckUser("JOS\xc3\x89", "clave"));  // "JOSÉ": accented capital differs
  EXPECT_FALSE(Users.CheckUser("\xc9MILE", "clave"));
  EXPECT_TRUE(Users.CheckUser("\xe9MILE", "clave"));
  EXPECT_FALSE(Users.CheckUser("jose", "clave"));
}

TEST_F(UserTableTest, TheSameNameTwiceAdmitsEitherPassword) {
  // Add refuses such duplicates, but a file can hold them. The check has to try every row of the
  // name, hashed or clear, and not stop at the first mismatch.
  Users.Append("ana", TUserTable::HashPassword("uno"));
  Users.Append("ANA", "dos");
  Users.Append("ana", TUserTable::HashPassword("tres"));
  EXPECT_TRUE(Users.CheckUser("ana", "uno"));
  EXPECT_TRUE(Users.CheckUser("Ana", "dos"));
  EXPECT_TRUE(Users.CheckUser("ana", "tres"));
  EXPECT_FALSE(Users.CheckUser("ana", "cuatro"));
}

TEST_F(UserTableTest, AnEmptyTableAndAnEmptyStoredValueAdmitNobody) {
  EXPECT_FALSE(Users.CheckUser("", ""));
  EXPECT_FALSE(Users.CheckUser("ana", "x"));
  // Compared as plain text, an empty password would equal this empty value, so the check has to
  // refuse empty values explicitly.
  Users.Append("", "");  // a damaged file: nrousers larger than the entries present
  EXPECT_FALSE(Users.CheckUser("", ""));
}

TEST_F(UserTableTest, ASuccessIsRememberedUntilTheTableChanges) {
  ASSERT_EQ(Users.Add("ana", "pw"), TAdd::Added);
  // Every count below is taken relative to this one, so hashes made earlier do not matter.
  uint64_t Start = Users.HashChecks();
  EXPECT_TRUE(Users.CheckUser("ana", "pw"));
  EXPECT_EQ(Users.HashChecks(), Start + 1);
  // The remembered success is found under either case of the name, so five more checks cost no
  // hash.
  for (int I = 0; I < 5; ++I) EXPECT_TRUE(Users.CheckUser(I % 2 ? "ANA" : "ana", "pw"));
  EXPECT_EQ(Users.HashChecks(), Start + 1);

  // wrong passwords are never remembered
  EXPECT_FALSE(Users.CheckUser("ana", "nope"));
  EXPECT_FALSE(Users.CheckUser("ana", "nope"));
  EXPECT_EQ(Users.HashChecks(), Start + 3);

  // Only bob is new and ana's row is untouched, yet her next check hashes again: the memory is
  // dropped as a whole instead of row by row.
  Users.Append("bob", "x");  // any change forgets
  EXPECT_TRUE(Users.CheckUser("ana", "pw"));
  EXPECT_EQ(Users.HashChecks(), Start + 4);

  Users.Delete(Users.IndexOfName("ana"));  // a deleted user is not let in from memory
  EXPECT_FALSE(Users.CheckUser("ana", "pw"));

  TSettingsFile F(Ini());
  ASSERT_EQ(Users.Add("carl", "pc"), TAdd::Added);
  Users.SaveUsers(F);
  EXPECT_TRUE(Users.CheckUser("carl", "pc"));
  Users.LoadUsers(F);  // a reload is a change too
  // Read after the load, so the difference holds just the one check that the reload made necessary
  // again.
  uint64_t BeforeReloadCheck = Users.HashChecks();
  EXPECT_TRUE(Users.CheckUser("carl", "pc"));
  EXPECT_EQ(Users.HashChecks(), BeforeReloadCheck + 1);
}

// A check that waited for a slot has to look for a remembered success again before it hashes.
// Without that second look each of the 16 threads would pay for its own hash.
TEST_F(UserTableTest, ManySimultaneousFirstChecksOfOneUserHashOnlyWhileNoneHasSucceeded) {
  ASSERT_EQ(Users.Add("ana", "pw"), TAdd::Added);
  const uint64_t Start = Users.HashChecks();
  std::atomic<int> Ready{0}, Admitted{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 16; ++T)
    Threads.emplace_back([&] {
      // Each thread announces itself and then spins until all 16 have started, so the first checks
      // overlap instead of running one after another.
      ++Ready;
      while (Ready < 16) std::this_thread::yield();
      if (Users.CheckUser("ana", "pw")) ++Admitted;
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Admitted, 16);
  // Only the checks that held a slot together before the first success hash the password.
  EXPECT_LE(Users.HashChecks() - Start, uint64_t(TUserTable::MaxConcurrentChecks));
}

TEST_F(UserTableTest, ChecksOnManyThreadsSeeTheTableBeforeOrAfterEachChange) {
  Users.Append("ana", "a");
  std::atomic<bool> Stop{false};
  std::atomic<int> Wrong{0}, Done{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&] {
      for (int I = 0; I < 20000 && !Stop; ++I) {
        if (!Users.CheckUser("ana", "a")) ++Wrong;  // never removed
        if (Users.CheckUser("ana", "b")) ++Wrong;   // never added
        // The answer is ignored because admitted and refused are both right, depending on which
        // side of a change the check falls.
        Users.CheckUser("tmp", "t");                // comes and goes
        ++Done;
      }
    });
  // Change the table only once the checks are running, so the two really overlap.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Done > 0; }));
  for (int I = 0; I < 2000; ++I) {
    Users.Append("tmp", "t");
    // Looking up the position and deleting it are two separate calls. That works because this
    // thread is the only one that changes the table; with a second writer the position could be
    // stale.
    Users.Delete(Users.IndexOfName("tmp"));
  }
  Stop = true;
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Wrong, 0);
  EXPECT_GT(Done, 0);
  // Each Append was paired with a Delete, so a leftover or missing row would mean that a change
  // went wrong under the load.
  EXPECT_EQ(Users.UserNames(), std::vector<std::string>{"ana"});
}

TEST_F(UserTableTest, AFailedSaveKeepsTheTableAndTheEarlierFile) {
  // A plain file stands where the path needs a folder, so the write fails for every user, even one
  // to whom permissions do not apply.
  Dir.Write("plain", "x");
  TSettingsFile Bad((Dir.Path() / "plain" / "Tarvelo.ini").string());
  Users.Append("ana", "clear");
  EXPECT_THROW(Users.SaveUsers(Bad), ESettingsWriteError);
  EXPECT_EQ(Users.Count(), 1);
  // The caller can go on serving logins after the exception: the row is still there and still
  // opens with its password.
  EXPECT_TRUE(Users.CheckUser("ana", "clear"));
}

// ---- Restricted access never opens by accident --------------------------------------------

namespace {

/// What the test knows of an entry: its name, the password that really opens it if any, and
/// whether its stored value is empty (and so must stay empty in the file).
struct TKnown {
  std::string Name;
  // Left unset when no password may open the entry, for instance because its name or its stored
  // value is empty.
  std::optional<std::string> Password;
  // Stays false for an entry without a name that does have a clear value: it admits nobody either,
  // but its value need not stay empty.
  bool EmptyValue = false;
};

// Entries has to list every row a load gives, in table order, because the test compares counts and
// looks values up by position.
struct TDamagedFile {
  const char* What;
  std::string Text;             // the section's lines after the header
  std::vector<TKnown> Entries;  // the table a load gives
};

// Hashed once, on first use, and shared by the tests that need a valid entry for the password
// "pa". A static local is initialised only once even if several threads arrive together.
const std::string& HashOfPa() {
  static const std::string H = TUserTable::HashPassword("pa");
  return H;
}

std::vector<TDamagedFile> DamagedFiles() {
  const std::string H = HashOfPa();
  // The expected entries follow the loading rules. With a count of 3 but no pass2 and no user3,
  // bob gets an empty value and the third row gets an empty name with the value Clave. In the last
  // file ANA repeats ana's name with an empty value, which must not open the account to an empty
  // password.
  return {
    {"count above the entries", "nrousers=2\r\nuser1=ana\r\npass1=" + H + "\r\n", {{"ana", "pa"}, {"", {}, true}}},
    {"missing pass2 and user3", "nrousers=3\r\nuser1=ana\r\npass1=" + H + "\r\nuser2=bob\r\npass3=Clave\r\n",
     {{"ana", "pa"}, {"bob", {}, true}, {"", {}}}},
    {"empty value", "nrousers=1\r\nuser1=ana\r\npass1=\r\n", {{"ana", {}, true}}},
    {"blank value", "nrousers=1\r\nuser1=ana\r\npass1=   \r\n", {{"ana", {}, true}}},
    {"quoted empty value", "nrousers=1\r\nuser1=ana\r\npass1=\"\"\r\n", {{"ana", {}, true}}},
    {"empty name, clear value", "nrousers=1\r\nuser1=\r\npass1=Clave\r\n", {{"", {}}}},
    {"count below the entries", "nrousers=1\r\nuser1=ana\r\npass1=Clave\r\nuser2=bob\r\npass2=\r\n",
     {{"ana", "Clave"}}},
    {"count zero", "nrousers=0\r\nuser1=ana\r\npass1=\r\n", {}},
    {"legacy clear values", "nrousers=3\r\nuser1=ana\r\npass1=Secreto\r\nuser2=bob\r\npass2=\r\nuser3=ANA\r\npass3=\r\n",
     {{"ana", "Secreto"}, {"bob", {}, true}, {"ANA", {}, true}}},
  };
}

enum class TStep { Add, DeleteFirst, Reload };

/// No probe without valid credentials is admitted; every valid pair is.
void ExpectOnlyValidAdmitted(TUserTable& Users, const std::vector<TKnown>& Known) {
  // Comes first, because the probes below mean little if the rows are not the expected ones. A
  // failing ASSERT leaves only this function; the calling test goes on.
  ASSERT_EQ(Users.Count(), int(Known.size()));
  EXPECT_FALSE(Users.CheckUser("", ""));
  EXPECT_FALSE(Users.CheckUser("", "Clave"));
  for (const TKnown& K : Known) {
    SCOPED_TRACE("entry '" + K.Name + "'");
    EXPECT_FALSE(Users.CheckUser(K.Name, ""));
    // Clave is the clear value in several of the files, so this also tries a stored text that must
    // not open an entry without a name.
    if (!K.Password) {
      EXPECT_FALSE(Users.CheckUser(K.Name, "Clave"));
    }
    if (K.Password && !K.Name.empty()) {
      EXPECT_TRUE(Users.CheckUser(K.Name, *K.Password));
    }
  }
}

} // namespace

TEST(UserTableDamagedFiles, NoRequestWithoutValidCredentialsIsEverAdmitted) {
  // Every damaged file, then add, delete and reload in two orders: a check after each step.
  const std::vector<std::vector<TStep>> Sequences = {
    {TStep::Add, TStep::Reload},
    {TStep::DeleteFirst, TStep::Reload, TStep::Add},
  };
  for (const TDamagedFile& File : DamagedFiles()) {
    for (size_t S = 0; S < Sequences.size(); ++S) {
      SCOPED_TRACE(std::string(File.What) + ", sequence " + std::to_string(S));
      TempDir Dir;
      Dir.Write("Tarvelo.ini", "[httpservercfg]\r\n" + File.Text);
      TSettingsFile Settings((Dir.Path() / "Tarvelo.ini").string());
      TUserTable Users;
      Users.LoadUsers(Settings);
      // A model of the table, changed in step with it. Rows must be added at the end and removed
      // at the front in both, or the comparison by position below breaks.
      std::vector<TKnown> Known = File.Entries;
      ExpectOnlyValidAdmitted(Users, Known);
      int Added = 0;
      for (TStep Step : Sequences[S]) {
        switch (Step) {
          case TStep::Add: {
            std::string Name = "nuevo" + std::to_string(++Added);
            ASSERT_EQ(Users.Add(Name, "clave"), TAdd::Added);
            Known.push_back({Name, "clave"});
            Users.SaveUsers(Settings);
            break;
          }
          case TStep::DeleteFirst:
            // The continue belongs to the loop and not to the switch: with no row to delete, as in
            // the file with count zero, the probes after the step are skipped as well.
            if (Known.empty()) continue;
            Users.Delete(0);
            Known.erase(Known.begin());
            Users.SaveUsers(Settings);
            break;
          case TStep::Reload:
            // Saved before it is read back, so the clear values of the damaged file return as
            // hashes and have to admit the same passwords as before.
            Users.SaveUsers(Settings);
            Users.LoadUsers(Settings);
            break;
        }
        ExpectOnlyValidAdmitted(Users, Known);
        // What the file now holds: an empty value is still empty, never a hash.
        TUserTable Fresh;
        // A new table sees only what is on disk; the one under test could hide a wrong value in
        // the file behind its own memory.
        Fresh.LoadUsers(Settings);
        ASSERT_EQ(Fresh.Count(), int(Known.size()));
        for (size_t I = 0; I < Known.size(); ++I)
          if (Known[I].EmptyValue) {
            // If a save hashed the empty value, the result would be a valid hash of the empty
            // password, and from then on a login with no password would succeed.
            EXPECT_EQ(Fresh.UserPasswords()[I], "") << I;
          }
      }
    }
  }
}

// ---- A stop never waits for queued checks ---------------------------------------------------

TEST(UserTableQueue, ChecksWaitingForASlotGiveUpOnceRefused) {
  TUserTable Users;
  // The costly hash must still be within the accepted limits; otherwise a cheaper dummy would be
  // checked in its place and the queue could drain too soon.
  ASSERT_TRUE(TUserTable::AcceptableHash(testsupport::QueueChecksBehindSlowestHash(Users, "ana", "pa")));
  constexpr int Checks = 24;
  std::latch Go(Checks);
  std::atomic<int> Admitted{0}, Done{0}, Stopping{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < Checks; ++T)
    Threads.emplace_back([&, T] {
      Go.arrive_and_wait();
      // Each thread sends another wrong password and no address, so neither a remembered success
      // nor the throttle can shorten the wait.
      TCheckResult R = Users.Check("ana", "mala" + std::to_string(T), {}).Result;
      Admitted += R == TCheckResult::Admitted;
      Stopping += R == TCheckResult::Stopping;
      ++Done;
    });
  // The result is kept and judged only after the join. An ASSERT here would return while threads
  // are still running, and destroying a joinable std::thread ends the whole program.
  const bool Queued = testsupport::WaitUntil([&] { return Users.QueuedChecks() >= Checks / 2; }, std::chrono::seconds(60));
  Users.RefuseQueuedChecks(true);
  // Read after the refusal: checks that already held a slot are counted by now, so the number must
  // not rise again while the threads finish.
  const uint64_t AtRefusal = Users.HashChecks();
  for (auto& T : Threads) T.join();
  EXPECT_TRUE(Queued) << "the queue never held half the checks";
  EXPECT_EQ(Done, Checks);
  EXPECT_EQ(Admitted, 0);
  EXPECT_GE(Stopping, Checks / 2);
  // Only the checks that held a slot before the refusal ever hashed.
  EXPECT_EQ(Users.HashChecks(), AtRefusal);
  EXPECT_LT(AtRefusal, uint64_t(Checks));
  EXPECT_EQ(Users.QueuedChecks(), 0);

  // While refused, even the right password waits for nobody; afterwards it is let in again.
  EXPECT_EQ(Users.Check("ana", "pa", "10.0.0.1").Result, TCheckResult::Stopping);
  EXPECT_EQ(Users.HashChecks(), AtRefusal);
  Users.RefuseQueuedChecks(false);
  EXPECT_TRUE(Users.CheckUser("ana", "pa"));
}

// ---- Budgets of the password check --------------------------------------------------------

TEST(UserTableThrottle, FailuresPerAddressAreThrottledWithoutHashingWhileOthersGetIn) {
  TUserTable Users;
  Users.Append("ana", HashOfPa());
  for (int I = 0; I < TUserTable::MaxFailuresPerWindow; ++I)
    EXPECT_EQ(Users.Check("ana", "mala", "10.0.0.1").Result, TCheckResult::Refused) << I;
  // Taken once the budget is spent. The throttled answers that follow must leave it unchanged,
  // since a flood that still cost hashes would load the machine all the same.
  const uint64_t Hashed = Users.HashChecks();
  for (const char* Password : {"mala", "pa"}) {  // a right guess learns nothing either
    TUserTable::TCheck C = Users.Check("ana", Password, "10.0.0.1");
    EXPECT_EQ(C.Result, TCheckResult::Throttled) << Password;
    EXPECT_GE(C.RetryAfter, 1);
    EXPECT_LE(C.RetryAfter, TUserTable::FailureWindowSeconds);
  }
  // The name is not in the table and the answer is the same: the failures belong to the address,
  // not to the account that was tried.
  EXPECT_EQ(Users.Check("nadie", "x", "10.0.0.1").Result, TCheckResult::Throttled);
  EXPECT_EQ(Users.HashChecks(), Hashed);
  // The same machine by another spelling of its address.
  EXPECT_EQ(Users.Check("ana", "pa", "::ffff:10.0.0.1").Result, TCheckResult::Throttled);

  // The account itself is not locked, so somebody guessing from one address cannot shut its owner
  // out at another.
  EXPECT_EQ(Users.Check("ana", "pa", "10.0.0.2").Result, TCheckResult::Admitted);
  // Remembered now, yet still not for the throttled address.
  EXPECT_EQ(Users.Check("ana", "pa", "10.0.0.1").Result, TCheckResult::Throttled);
  // No address (a caller of our own) and no credentials (a browser's first request) are
  // never counted.
  for (int I = 0; I < 2 * TUserTable::MaxFailuresPerWindow; ++I) {
    EXPECT_FALSE(Users.CheckUser("ana", "mala"));
    EXPECT_EQ(Users.Check("", "", "10.0.0.3").Result, TCheckResult::Refused);
  }
  // Ten empty requests went out from this address if the budget is five, twice as many as would
  // throttle it, and it still gets in.
  EXPECT_EQ(Users.Check("ana", "pa", "10.0.0.3").Result, TCheckResult::Admitted);
}

TEST(UserTableThrottle, AddressesOfOneMachineCountTogether) {
  // Failures under other spellings of one machine: its mapped IPv4 form, other addresses
  // of its /64, a scoped one.
  struct Case { std::vector<const char*> Failing; const char* Throttled; const char* Free; };
  // The failures of each case together use up the budget, so the next spelling must be throttled.
  // In the second case 2001:db8:1:2 is the shared /64 and 2001:db8:1:3 is the next one; in the
  // third the part after the percent sign makes no difference.
  const Case Cases[] = {
    {{"10.0.0.1", "::ffff:10.0.0.1", "10.0.0.1", "::FFFF:10.0.0.1", "10.0.0.1"}, "::ffff:10.0.0.1", "10.0.0.2"},
    {{"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::3", "2001:db8:1:2::4"},
     "2001:db8:1:2::99", "2001:db8:1:3::1"},
    {{"fe80::1%eth0", "fe80::2%eth0", "fe80::3", "fe80::4%lo", "fe80::5"}, "fe80::6%eth1", "fe81::1"},
  };
  for (const auto& C : Cases) {
    // A new table per case, so failures counted in one cannot throttle an address of the next.
    TUserTable Users;
    Users.Append("ana", HashOfPa());
    for (const char* A : C.Failing) EXPECT_EQ(Users.Check("ana", "mala", A).Result, TCheckResult::Refused) << A;
    EXPECT_EQ(Users.Check("ana", "pa", C.Throttled).Result, TCheckResult::Throttled) << C.Throttled;
    EXPECT_EQ(Users.Check("ana", "pa", C.Free).Result, TCheckResult::Admitted) << C.Free;
  }
}

TEST(UserTableThrottle, TheAddressTableStaysBoundedAndKeepsThrottledAddresses) {
  TUserTable Users;
  constexpr size_t Limit = 8;
  Users.SetCheckLimits(TUserTable::MaxWaitingChecks, TUserTable::CheckDeadlineMs, Limit);
  // The table has no users at all: a failure counts against the address even when the name is
  // unknown.
  for (int I = 0; I < TUserTable::MaxFailuresPerWindow; ++I) Users.Check("x", "y", "2001:db8::1");
  ASSERT_EQ(Users.Check("x", "y", "2001:db8::1").Result, TCheckResult::Throttled);
  // A flood from new /64s, one failure each.
  for (int I = 0; I < 3 * int(Limit); ++I) {
    // The number goes into the third group, which lies within the first 64 bits, so each round is
    // a new address to the table. 24 of them compete for 8 places.
    std::string Address = "2001:db8:" + std::to_string(I + 1) + "::1";
    EXPECT_EQ(Users.Check("x", "y", Address).Result, TCheckResult::Refused) << Address;
    EXPECT_LE(Users.TrackedAddresses(), Limit);
  }
  // Shares its /64 with the address throttled at the start. Had the flood pushed that record out
  // to make room, this check would be refused as a first failure instead.
  EXPECT_EQ(Users.Check("x", "y", "2001:db8::2").Result, TCheckResult::Throttled);
}

TEST(UserTableThrottle, ChecksUnderWayCountAgainstTheirAddress) {
  // A burst arrives before any of it has failed: only as many as the budget ever hash.
  TUserTable Users;
  Users.Append("ana", HashOfPa());
  constexpr int Burst = 24;
  std::latch Go(Burst);
  std::atomic<int> Throttled{0}, Refused{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < Burst; ++T)
    Threads.emplace_back([&] {
      Go.arrive_and_wait();
      // The budget has to be reserved when a check begins. If only finished failures counted, all
      // 24 could pass the test before the first of them had failed, and each would hash.
      TCheckResult R = Users.Check("ana", "mala", "10.9.9.9").Result;
      Throttled += R == TCheckResult::Throttled;
      Refused += R == TCheckResult::Refused;
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Refused + Throttled, Burst);
  EXPECT_LE(Refused, TUserTable::MaxFailuresPerWindow);
  EXPECT_LE(Users.HashChecks(), uint64_t(TUserTable::MaxFailuresPerWindow));
  // Shows that the burst used up the budget of its own address only and left no slot occupied.
  EXPECT_EQ(Users.Check("ana", "pa", "10.9.9.8").Result, TCheckResult::Admitted);
}

TEST(UserTableQueue, AFullQueueAnswersBusyAtOnceWithoutHashing) {
  TUserTable Users;
  Users.Append("ana", HashOfPa());
  constexpr int Waiting = 4, Checks = 40;
  // Four may wait, for up to 60 seconds each, so a busy answer comes from the full queue and not
  // from a wait that ran out.
  Users.SetCheckLimits(Waiting, 60000, TUserTable::MaxTrackedAddresses);
  std::latch Go(Checks);
  std::atomic<int> Busy{0}, Refused{0}, MaxQueued{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < Checks; ++T)
    Threads.emplace_back([&] {
      Go.arrive_and_wait();
      // Without an address the throttle stays out of it, which leaves only busy and refused as
      // results.
      TUserTable::TCheck C = Users.Check("ana", "mala", {});
      if (C.Result == TCheckResult::Busy) {
        ++Busy;
        EXPECT_GE(C.RetryAfter, 1);
      }
      Refused += C.Result == TCheckResult::Refused;
      int Q = Users.QueuedChecks(), M = MaxQueued;
      // Keeps the highest length seen by any thread. When the exchange fails, M is loaded with the
      // current maximum, so the loop ends as soon as another thread has stored a value at least as
      // high.
      while (Q > M && !MaxQueued.compare_exchange_weak(M, Q)) {}
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Busy + Refused, Checks);
  EXPECT_GE(Busy, 1);
  EXPECT_LE(MaxQueued, Waiting);
  EXPECT_EQ(Users.HashChecks(), uint64_t(Refused));  // a busy answer never hashed
}

TEST(UserTableQueue, AWaitPastItsDeadlineAnswersBusy) {
  TUserTable Users;
  Users.Append("ana", HashOfPa());
  // One millisecond is far shorter than a hash, so a check that has to wait for another one to
  // finish runs past its deadline.
  Users.SetCheckLimits(TUserTable::MaxWaitingChecks, 1, TUserTable::MaxTrackedAddresses);
  constexpr int Checks = 12;  // fewer than the queue holds: only the deadline can refuse
  std::latch Go(Checks);
  std::atomic<int> Busy{0}, Refused{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < Checks; ++T)
    Threads.emplace_back([&] {
      Go.arrive_and_wait();
      TCheckResult R = Users.Check("ana", "mala", {}).Result;
      Busy += R == TCheckResult::Busy;
      Refused += R == TCheckResult::Refused;
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Busy + Refused, Checks);
  EXPECT_GE(Busy, 1);
  // Each refused check hashed exactly once and the busy ones not at all: a wait that ran out must
  // not start a hash after all.
  EXPECT_EQ(Users.HashChecks(), uint64_t(Refused));
}

TEST(UserTableCost, AnUnknownNameIsHashedLikeAKnownOne) {
  TUserTable Users;
  Users.Append("ana", HashOfPa());
  Users.Append("vieja", "clara");  // a clear value of an older file
  struct Case { const char* Name; const char* Password; bool Admitted; };
  const Case Cases[] = {
    {"ana", "mala", false}, {"nadie", "mala", false}, {"vieja", "mala", false}, {"ana", "pa", true},
  };
  for (const auto& C : Cases) {
    const uint64_t Before = Users.HashChecks();
    EXPECT_EQ(Users.CheckUser(C.Name, C.Password), C.Admitted) << C.Name;
    // If unknown names or clear values answered without a hash, the response time would tell which
    // names exist.
    EXPECT_EQ(Users.HashChecks() - Before, 1u) << C.Name << ": one full hash, whatever the name";
  }
}

TEST(UserTableCost, HashesAboveOurParametersAreDamagedAndNeverVerified) {
  struct Case { std::string Header; bool Accepted; };
  // The limit is four times our own work of 20480 x 2 = 40960, that is 163840. 81920 x 2, 20480 x
  // 8 and 40960 x 4 reach it exactly and pass; 81921 x 2 = 163842 and 40960 x 5 = 204800 do not.
  // The remaining refusals are about form: another version or lane count, a missing or misplaced
  // field, and a last row whose header lacks its closing dollar sign.
  const Case Cases[] = {
    {"$argon2id$v=19$m=20480,t=2,p=1$", true},
    {"$argon2id$v=19$m=81920,t=2,p=1$", true},     // 4 times the memory
    {"$argon2id$v=19$m=20480,t=8,p=1$", true},     // 4 times the passes
    {"$argon2id$v=19$m=40960,t=4,p=1$", true},     // 4 times the work
    {"$argon2id$v=19$m=8,t=1,p=1$", true},
    {"$argon2id$v=19$m=81921,t=2,p=1$", false},
    {"$argon2id$v=19$m=20480,t=9,p=1$", false},
    {"$argon2id$v=19$m=40960,t=5,p=1$", false},
    {"$argon2id$v=19$m=1048576,t=2,p=1$", false},  // 1 GiB a check
    {"$argon2id$v=19$m=20480,t=2,p=4$", false},
    {"$argon2id$v=19$m=99999999999,t=2,p=1$", false},
    {"$argon2id$v=16$m=20480,t=2,p=1$", false},
    {"$argon2id$v=19$m=20480,t=2$", false},
    {"$argon2id$v=19$t=2,m=20480,p=1$", false},
    {"$argon2id$v=19$m=20480,t=2,p=1", false},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(TUserTable::AcceptableHash(C.Header + "c2FsdHNhbHRzYWx0c2FsdA$aGFzaA"), C.Accepted) << C.Header;
  EXPECT_TRUE(TUserTable::AcceptableHash(TUserTable::HashPassword("x")));

  // A real hash of the right password, with passes far above ours yet cheap to make: were
  // it verified, it would admit.
  char Heavy[crypto_pwhash_STRBYTES];
  // Nine passes over 8192 KiB are only 73728 units of work, below the product's limit of 163840.
  // The entry must be refused all the same, so the passes have a bound of their own: eight are
  // accepted, nine are not.
  ASSERT_EQ(crypto_pwhash_str_alg(Heavy, "pa", 2, 9, 8192 * 1024, crypto_pwhash_ALG_ARGON2ID13), 0);
  // Proves that hash and password match, so the refusal below can only come from the parameters.
  ASSERT_EQ(crypto_pwhash_str_verify(Heavy, "pa", 2), 0);
  TUserTable Users;
  Users.Append("ana", Heavy);
  const uint64_t Before = Users.HashChecks();
  EXPECT_FALSE(Users.CheckUser("ana", "pa"));
  EXPECT_EQ(Users.HashChecks() - Before, 1u) << "the dummy hash stands in for it";
}

// ---- A flood spread over many addresses ------------------------------------------------------

TEST(UserTableQueue, AFullLineOfAFloodOverManyAddressesLetsAFirstLoginIn) {
  TUserTable Users;
  // The slow hash keeps the slots occupied, so the places in the queue stay taken while the flood
  // runs.
  testsupport::QueueChecksBehindSlowestHash(Users, "ana", "pa");
  // Each address asks again soon after a busy answer, which counts as no failure: the line
  // stays full until the throttle has stopped every address.
  constexpr int Places = 8, Addresses = 40, PerAddress = 4, Tries = 5000;
  Users.SetCheckLimits(Places, 600000, TUserTable::MaxTrackedAddresses);
  std::atomic<bool> Stop{false};
  std::atomic<int> Answered{0}, Busy{0}, Admitted{0};
  std::vector<std::thread> Flood;
  for (int A = 0; A < Addresses; ++A)
    for (int K = 0; K < PerAddress; ++K)
      Flood.emplace_back([&, A, K] {
        const std::string Address = "10.1." + std::to_string(A / 200) + "." + std::to_string(1 + A % 200);
        for (int I = 0; I < Tries && !Stop; ++I) {
          // The number differs for each thread of an address and each try: thread 2 at try 3 sends
          // mala10003. So no password is sent twice from the same address.
          TCheckResult R = Users.Check("ana", "mala" + std::to_string(K * Tries + I), Address).Result;
          // Counted once per thread, after its first answer, which is what the wait below relies
          // on.
          if (I == 0) ++Answered;
          Busy += R == TCheckResult::Busy;
          Admitted += R == TCheckResult::Admitted;
          if (R == TCheckResult::Stopping) break;
          // Busy and throttled answers return at once, so without this pause the threads would
          // spin and starve the checks that are really hashing.
          if (R != TCheckResult::Refused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
  // Every thread has been answered once, so each address's first try is over and none of
  // its later checks is one.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Answered == Addresses * PerAddress && Busy > 0; },
                                     std::chrono::seconds(120)))
      << Answered << " threads answered, " << Busy << " busy";
  // Only for the failure message. The flood goes on, so the length may already differ when the
  // next check begins.
  const int Queued = Users.QueuedChecks();

  // This address has not asked before. Its first check must find a place even though the flood
  // competes for all eight, or an ordinary user could not log in during one.
  TUserTable::TCheck First = Users.Check("ana", "pa", "10.2.0.1");
  Stop = true;
  // Sends the waiting checks away, so the join does not have to sit through a slow hash for each
  // of them.
  Users.RefuseQueuedChecks(true);
  for (auto& T : Flood) T.join();
  Users.RefuseQueuedChecks(false);
  EXPECT_EQ(First.Result, TCheckResult::Admitted) << Queued << " of " << Places << " places taken just before";
  EXPECT_EQ(Admitted, 0);
  EXPECT_EQ(Users.QueuedChecks(), 0);
}

TEST(UserTableThrottle, AFloodFromOneAddressLeavesAnotherAddressLogin) {
  TUserTable Users;
  Users.Append("ana", HashOfPa());
  std::atomic<bool> Stop{false};
  std::atomic<int> Throttled{0};
  std::vector<std::thread> Flood;
  for (int T = 0; T < 16; ++T)
    Flood.emplace_back([&] {
      for (int I = 0; I < 200 && !Stop; ++I)
        Throttled += Users.Check("ana", "mala", "127.0.0.1").Result == TCheckResult::Throttled;
    });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Throttled > 0; }, std::chrono::seconds(60)));
  // The flood is still running here, and it has already used up its budget, so its checks no
  // longer take slots from the second address.
  EXPECT_EQ(Users.Check("ana", "pa", "127.0.0.2").Result, TCheckResult::Admitted);
  Stop = true;
  for (auto& T : Flood) T.join();
  // At most the failures that one address is allowed, plus the single login from the other.
  EXPECT_LE(Users.HashChecks(), uint64_t(TUserTable::MaxFailuresPerWindow + 1));
}
