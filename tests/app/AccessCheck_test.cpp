// The access check of restricted access answers a refused, busy, throttled or stopping check
// the same way whether the request reads a file (GET) or brings one (PUT, before its body).
#include "FileRequestHandler.h"
#include "FileUpload.h"
#include "IdCustomHTTPServer.h"
#include "IdHTTPHeaderInfo.h"
#include "ServerState.h"
#include "PortZeroServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using testsupport::TempDir;
using TCheckResult = TUserTable::TCheckResult;
namespace fs = std::filesystem;

namespace {

TEST(AnswerCheck, EachResultHasItsAnswer) {
  struct TRow {
    TUserTable::TCheck Check;
    int Status;
    std::string RetryAfter, Realm;
    bool Written, Close;
  } Rows[] = {
    {{TCheckResult::Admitted}, 200, "", "", false, false},
    {{TCheckResult::Refused}, 200, "", "Tarvelo by Brannick", false, false},  // the writer turns a realm into 401
    {{TCheckResult::Busy, 1}, 503, "1", "", false, true},
    {{TCheckResult::Throttled, 37}, 429, "37", "", false, true},
    {{TCheckResult::Throttled, 0}, 429, "1", "", false, true},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(int(R.Check.Result));
    TIdHTTPResponseInfo Rs(nullptr);
    AnswerCheck(R.Check, Rs);
    EXPECT_EQ(Rs.ResponseNo, R.Status);
    EXPECT_EQ(Rs.CustomHeaders.HeaderValue("Retry-After"), R.RetryAfter);
    EXPECT_EQ(Rs.AuthRealm, R.Realm);
    EXPECT_EQ(Rs.HeaderHasBeenWritten, R.Written);
    EXPECT_EQ(Rs.CloseConnection, R.Close);
  }
  // A check given up for a stop ends the connection with nothing sent.
  TIdHTTPResponseInfo Rs(nullptr);
  EXPECT_THROW(AnswerCheck({TCheckResult::Stopping}, Rs), EIdClosedSocket);
  EXPECT_FALSE(Rs.HeaderHasBeenWritten);
}

/// A restricted server on loopback with uploads on, wired as the serving session wires it.
class Served {
public:
  Served() {
    State.SetRootFolder(Root.Str());
    State.RestrictUsers = true;
    State.ChangeServing([&](TServingOptions& O) { O.AllowUploads = true; });
    Root.Write("a.txt", "A file");
    Users.Append("ana", TUserTable::HashPassword("Clave"));
    Srv.OnCommandGet = [this](TIdContext& C, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
      ServeFileRequest(State, &C, Rq, Rs);
    };
    Srv.OnCommandOther = [this](TIdContext& C, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
      if (Rq.CommandType == CommandPut) FinishUpload(State, Rq, Rs);
      else ServeOtherRequest(State, &C, Rq, Rs);
    };
    Srv.OnBodyStart = [this](TIdContext&, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs, bool& Answered) {
      return StartUpload(State, Rq, Rs, Answered);
    };
    Port = testsupport::StartOnPortZero(Srv);
  }
  ~Served() { Srv.SetActive(false); }

  std::string Get(const std::string& Credentials) {
    return testsupport::RawRequest(Port, "GET /a.txt HTTP/1.1\r\nHost: x\r\n" + Auth(Credentials) + "\r\n");
  }
  std::string Put(const std::string& Credentials) {
    return testsupport::RawRequest(Port, "PUT /b.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n" + Auth(Credentials) +
                                             "\r\nhello");
  }
  bool Uploaded() const { return fs::exists(Root.Path() / "b.txt"); }
  size_t NamesInRoot() const {
    size_t N = 0;
    for ([[maybe_unused]] auto& E : fs::directory_iterator(Root.Path())) ++N;
    return N;
  }

  TempDir Root;
  TUserTable Users;
  THistoryModel History;
  TServerState State{Users, History};
  TIdHTTPServer Srv;
  uint16_t Port = 0;

private:
  static std::string Auth(const std::string& Credentials) {
    return Credentials.empty() ? "" : "Authorization: Basic " + Credentials + "\r\n";
  }
};

const std::string Right = "YW5hOkNsYXZl";    // ana:Clave
const std::string Wrong = "YW5hOm1hbGE=";    // ana:mala

/// The status line and the Retry-After line of an answer; empty for no answer at all.
std::string Gist(const std::string& Answer) {
  std::string Line = Answer.substr(0, Answer.find("\r\n"));
  size_t At = Answer.find("\r\nRetry-After: ");
  if (At != std::string::npos) Line += " | " + Answer.substr(At + 2, Answer.find("\r\n", At + 2) - At - 2);
  return Line;
}

TEST(AccessCheckOnTheWire, UploadsAreAnsweredAsReadsAreAndWriteNothingWhenNotAdmitted) {
  struct TRow {
    const char* Name;
    std::function<void(Served&)> Before;
    std::string Credentials, Expected;
  } Rows[] = {
    {"no credentials", [](Served&) {}, "", "HTTP/1.1 401 Unauthorized"},
    {"wrong password", [](Served&) {}, Wrong, "HTTP/1.1 401 Unauthorized"},
    {"client throttled after its failures",
     [](Served& S) {
       for (int I = 0; I < TUserTable::MaxFailuresPerWindow; ++I) S.Get(Wrong);
     },
     Right, "HTTP/1.1 429 Too Many Requests | Retry-After: "},
    {"server stopping", [](Served& S) { S.Users.RefuseQueuedChecks(true); }, Right, ""},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    Served S;
    ASSERT_NE(S.Port, 0);
    R.Before(S);
    std::string Get = Gist(S.Get(R.Credentials)), Put = Gist(S.Put(R.Credentials));
    EXPECT_TRUE(Get.starts_with(R.Expected)) << Get;
    EXPECT_EQ(Get.empty(), R.Expected.empty()) << Get;
    // Retry-After counts down in whole seconds: it may differ by one between the two.
    EXPECT_EQ(Put.substr(0, Put.find(" | ")), Get.substr(0, Get.find(" | ")));
    EXPECT_EQ(Put.find(" | ") == std::string::npos, Get.find(" | ") == std::string::npos) << Put;
    EXPECT_FALSE(S.Uploaded());
    EXPECT_EQ(S.NamesInRoot(), 1u);  // no temporary file left either
  }
}

TEST(AccessCheckOnTheWire, TheRightUserUploadsAndReads) {
  Served S;
  ASSERT_NE(S.Port, 0);
  EXPECT_EQ(Gist(S.Put(Right)), "HTTP/1.1 201 Created");
  EXPECT_TRUE(S.Uploaded());
  EXPECT_EQ(Gist(S.Get(Right)), "HTTP/1.1 200 OK");
}

} // namespace
