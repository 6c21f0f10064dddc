// The Host gate: which Host values are answered, and the 421 page every other one gets.
#include "HostCheck.h"

#include "IdHTTPHeaderInfo.h"

#include <climits>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

struct THostCase {
  const char* Host;
  bool Answered;
};

// Lets GoogleTest print a failing row as its Host value and expected outcome rather than as raw
// bytes.
std::ostream& operator<<(std::ostream& Out, const THostCase& Case) {
  return Out << '"' << Case.Host << "\" " << (Case.Answered ? "answered" : "refused");
}

// This machine as "mimaquina", a certificate for nas.example.org and any name under
// casa.example, and the owner's allowed name.
const THostCheck Check({"mimaquina", "mimaquina.local", "nas.example.org", "*.casa.example"});
// Kept apart from Check and passed with each call, so the owner's list can change without building
// a new THostCheck.
const std::vector<std::string> Allowed{"fotos.lan"};

class HostRows : public ::testing::TestWithParam<THostCase> {};

TEST_P(HostRows, AnsweredOrRefused) {
  EXPECT_EQ(Check.Answers(GetParam().Host, Allowed), GetParam().Answered);
}

// A wildcard stands for exactly one label: "tele.casa.example" is answered, but neither
// "casa.example" nor "a.b.casa.example" is. Below localhost the dot is required, which refuses
// "evillocalhost". An empty port after the colon is accepted, one above 65535 is not. Brackets are
// for IPv6 alone, and a zone after the percent sign must not be empty. An address or one of our
// names at the start of a longer name gives no right to an answer.
INSTANTIATE_TEST_SUITE_P(Hosts, HostRows, ::testing::Values(
    // IP literals, any port.
    THostCase{"127.0.0.1", true}, THostCase{"192.168.1.20:8080", true}, THostCase{"10.0.0.1:", true},
    THostCase{"[::1]", true}, THostCase{"[::1]:8080", true}, THostCase{"[FE80::1]:80", true},
    THostCase{"[fe80::1%25eth0]:8080", true},
    // localhost and the names below it.
    THostCase{"localhost", true}, THostCase{"LOCALHOST.", true}, THostCase{"localhost:8080", true},
    THostCase{"app.localhost", true}, THostCase{"Mi.App.Localhost:9000", true},
    // This machine, its certificate, the owner's names: case and one trailing dot aside.
    THostCase{"mimaquina", true}, THostCase{"MiMaquina.:80", true}, THostCase{"mimaquina.local", true},
    THostCase{"nas.example.org", true}, THostCase{"NAS.Example.Org.", true},
    THostCase{"tele.casa.example", true}, THostCase{"fotos.lan:8080", true},
    // No Host at all (HTTP/1.0) or an empty one.
    THostCase{"", true},
    // Foreign names, and names that only look like ours.
    THostCase{"evil.example", false}, THostCase{"evil.example:80", false}, THostCase{"127.0.0.1.evil.example", false},
    THostCase{"localhost.evil.example", false}, THostCase{"evillocalhost", false}, THostCase{"mimaquina.evil", false},
    THostCase{"example.org", false}, THostCase{"casa.example", false}, THostCase{"a.b.casa.example", false},
    THostCase{"fotos.lan.evil", false}, THostCase{"mimaquina..", false},
    // Malformed values.
    THostCase{"[::1", false}, THostCase{"[::1]x", false}, THostCase{"[::1]:http", false}, THostCase{"::1", false},
    THostCase{"[127.0.0.1]", false}, THostCase{"[fe80::1%]", false},
    THostCase{"[fe80::1%25eth0/x]", false}, THostCase{"[evil.example]", false}, THostCase{"localhost:99999", false},
    THostCase{"localhost:80:80", false}, THostCase{"local host", false}, THostCase{"a..b", false},
    THostCase{".localhost", false}, THostCase{".", false}, THostCase{"*.casa.example", false},
    THostCase{"user@localhost", false}, THostCase{"localhost/x", false}, THostCase{"loc\xc3\xa1lhost", false}));

TEST(HostNames, ThisMachineIsAnsweredByItsNameAndUnderLocal) {
  char Buffer[HOST_NAME_MAX + 1] = {};
  // The size passed is one less than the zeroed buffer, so the last byte stays zero even if the
  // name is cut short.
  ASSERT_EQ(::gethostname(Buffer, sizeof Buffer - 1), 0);
  const std::string Full = LowerCase(Buffer);
  // Without a dot find returns npos, and substr then takes the whole name.
  const std::string First = Full.substr(0, Full.find('.'));
  const THostCheck Machine = THostCheck::ForThisMachine(nullptr);
  // If the machine were called "Caja.lan", these would be "caja.lan", "caja", "caja.local" and
  // "CAJA.LOCAL.:8080". The allowed list is empty, so the answer rests on the machine's own names.
  for (const std::string& Host : {Full, First, First + ".local", UpperCase(First) + ".LOCAL.:8080"})
    EXPECT_TRUE(Machine.Answers(Host, {})) << Host << " among " << testing::PrintToString(Machine.OwnNames());
  // The machine's name as first label of another domain is still a foreign name.
  EXPECT_FALSE(Machine.Answers(First + ".evil.example", {}));
  EXPECT_FALSE(Machine.Answers("evil.example", {}));
}

TEST(HostNames, TheAllowedListIsReadAndCheckedByName) {
  // Names that are no host names are left out; a name given twice is kept once.
  EXPECT_THAT(SplitHostNames("fotos.lan, NAS.local.,tele.casa ;x, ,\tnas:80, fotos.lan,[::1]"),
              ElementsAre("fotos.lan", "nas.local", "tele.casa", "[::1]"));
  EXPECT_THAT(SplitHostNames(""), testing::IsEmpty());
  // Entries are stored in lower case without the trailing dot, the form in which SplitHostNames
  // returns them too.
  EXPECT_EQ(AllowedHostName("Fotos.Lan."), "fotos.lan");
  // An entry is a name without a port, even when it is a bracketed address. Wildcards are refused
  // here, although a name held by THostCheck may have one.
  for (const char* Bad : {"", "fotos.lan:8080", "evil example", "a,b", "[::1]:80", "*.lan", "-"})
    EXPECT_EQ(AllowedHostName(Bad), std::nullopt) << Bad;
}

TEST(HostGate, AForeignHostGets421WithAPageThatSaysWhatIsAnsweredAndHowToAddOne) {
  TIdHTTPRequestInfo Request;
  // Markup in place of a name: the page repeats the refused Host, so it has to be escaped on the
  // way.
  Request.Host = "<script>evil.example</script>";
  TIdHTTPResponseInfo Response(nullptr);
  // False means that the response is already filled in and the request must not be handled
  // further.
  EXPECT_FALSE(AdmitHost(Check, Allowed, Request, Response));
  EXPECT_EQ(Response.ResponseNo, 421);
  EXPECT_EQ(Response.ResponseText, "Misdirected Request");
  EXPECT_TRUE(Response.CloseConnection);
  EXPECT_EQ(Response.ContentType, "text/html; charset=utf-8");
  const std::string& Page = Response.ContentText;
  EXPECT_THAT(Page, HasSubstr("&lt;script&gt;evil.example&lt;/script&gt;"));
  EXPECT_THAT(Page, Not(HasSubstr("<script>")));
  // The machine's and certificate's names come first, then the allowed ones, each group in its
  // given order.
  EXPECT_THAT(Page, HasSubstr("mimaquina, mimaquina.local, nas.example.org, *.casa.example, fotos.lan"));
  EXPECT_THAT(Page, HasSubstr("--allow-host NOMBRE"));
  EXPECT_THAT(Page, HasSubstr("hostspermitidos"));
  EXPECT_THAT(Page, HasSubstr("[tarvelo]"));

  TIdHTTPRequestInfo Ours;
  Ours.Host = "fotos.lan:8080";
  TIdHTTPResponseInfo Untouched(nullptr);
  // For an answered host, here an allowed name with a port, AdmitHost returns true and leaves
  // status and body as they were, ready for the real handler.
  EXPECT_TRUE(AdmitHost(Check, Allowed, Ours, Untouched));
  EXPECT_EQ(Untouched.ResponseNo, 200);
  EXPECT_EQ(Untouched.ContentText, "");
}

} // namespace
