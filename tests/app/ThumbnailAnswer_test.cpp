/*
 * Sends requests for a picture with the thumbnail query through the real file handler and checks
 * status, body and headers. The decoder is a function supplied by each test, so it can count its
 * calls, fail or stall. A request goes through the handler to the decoder, and the result is kept
 * in a cache folder that later requests are answered from. The thumbnail setup is installed by a
 * free function and not held by the fixture, so each test sets it before asking.
 */
#include "FileRequestHandler.h"
#include "HistoryModel.h"
#include "IdHTTPHeaderInfo.h"
#include "RecordBody.h"
#include "ServerState.h"
#include "TestSupport.h"
#include "ThumbnailAnswer.h"
#include "UserTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using testsupport::TempDir;

namespace {

// No real picture is needed: the tests only require these bytes to come back unchanged.
const std::string FakeJpeg = "\xff\xd8 a thumbnail \xff\xd9";

class ThumbnailAnswerTest : public ::testing::Test {
protected:
  ThumbnailAnswerTest() {
    Root.Write("fotos/a.jpg", "not decoded here: the decoder is the test's");
    State.SetRootFolder(Root.Str());
  }
  // The setup lives outside the fixture and would carry over into the next test. This body runs
  // before the members are destroyed, so the cache folder still exists while the setup is taken
  // down.
  ~ThumbnailAnswerTest() override { SetThumbnailSetup({}); }

  TThumbnailSetup Setup(TThumbnailDecoder Decoder) {
    TThumbnailSetup S;
    S.Decoder = std::move(Decoder);
    S.CacheFolder = Cache.Str() + "/miniaturas/";
    // With one worker, a stalled decoder holds up all decoding, which makes the slow case
    // repeatable.
    S.Workers = 1;
    return S;
  }
  struct TAnswer {
    int Status = 0;
    std::string Type, Body, Tag, RetryAfter;
  };
  TAnswer Get(const std::string& Document, const std::string& Query, const std::string& IfNoneMatch = "") {
    TIdHTTPRequestInfo Rq;
    Rq.Command = "GET";
    Rq.CommandType = HTTPCommandTypeOf("GET");
    Rq.Document = Document;
    Rq.QueryParams = Query;
    Rq.RemoteIP = "127.0.0.1";
    // The header is left out altogether when no tag is given, so a plain request is not taken for
    // a conditional one.
    if (!IfNoneMatch.empty()) Rq.RawHeaders.Add("If-None-Match: " + IfNoneMatch);
    TIdHTTPResponseInfo Rs(nullptr);
    ServeFileRequest(State, nullptr, Rq, Rs);
    TAnswer A{Rs.ResponseNo, Rs.ContentType, {}, Rs.CustomHeaders.HeaderValue("ETag"),
              Rs.CustomHeaders.HeaderValue("Retry-After")};
    A.Body = testsupport::RecordBody(Rs).Bytes;
    return A;
  }
  // Counts finished thumbnails on disk. The folder may not exist yet; the error code then ends the
  // loop at once and gives 0 instead of throwing, so the function can be polled.
  size_t Kept() const {
    std::error_code Ec;
    size_t N = 0;
    for (std::filesystem::directory_iterator It(Cache.Path() / "miniaturas", Ec), End; !Ec && It != End; It.increment(Ec))
      N += It->path().extension() == ".jpg";
    return N;
  }

  TempDir Root, Cache;
  // State is built from references to Users and History, so both must be declared before it and
  // outlive it.
  TUserTable Users;
  THistoryModel History;
  TServerState State{Users, History};
};

TEST_F(ThumbnailAnswerTest, WithoutADecoderThereIsNoThumbnailButTheFileIsServed) {
  SetThumbnailSetup({});
  EXPECT_EQ(Get("/fotos/a.jpg", "miniatura").Status, 404);
  EXPECT_EQ(Get("/fotos/a.jpg", "").Status, 200);
}

TEST_F(ThumbnailAnswerTest, MadeOnceThenAnsweredFromTheCacheAndValidated) {
  std::atomic<int> Calls{0};
  SetThumbnailSetup(Setup([&](int, const TThumbnailLimits&) {
    ++Calls;
    return TThumbnailImage{FakeJpeg, TThumbnailFailure::None, {}};
  }));
  const TAnswer First = Get("/fotos/a.jpg", "miniatura");
  EXPECT_EQ(First.Status, 200);
  EXPECT_EQ(First.Type, "image/jpeg");
  EXPECT_EQ(First.Body, FakeJpeg);
  // The second request can only prove an answer from the cache once the file is there, so the test
  // waits for it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Kept() == 1; }, 20s));
  // A value after the query name changes neither the bytes nor the tag.
  const TAnswer Second = Get("/fotos/a.jpg", "miniatura=v2");
  EXPECT_EQ(Second.Body, FakeJpeg);
  EXPECT_EQ(Second.Tag, First.Tag);
  EXPECT_EQ(Get("/fotos/a.jpg", "miniatura", First.Tag).Status, 304);
  EXPECT_EQ(Calls.load(), 1);
  // Not a picture by its name: never handed to the decoder.
  Root.Write("fotos/b.txt", "texto");
  EXPECT_EQ(Get("/fotos/b.txt", "miniatura").Status, 415);
  EXPECT_EQ(Calls.load(), 1);
}

TEST_F(ThumbnailAnswerTest, AFailureIsRememberedAndNotDecodedAgain) {
  std::atomic<int> Calls{0};
  SetThumbnailSetup(Setup([&](int, const TThumbnailLimits&) {
    ++Calls;
    return TThumbnailImage{{}, TThumbnailFailure::TooLarge, "50000x50000"};
  }));
  // Three requests reach the decoder once: the failure itself is remembered, and the later answers
  // carry the same status and message.
  for (int I = 0; I < 3; ++I) {
    const TAnswer A = Get("/fotos/a.jpg", "miniatura");
    EXPECT_EQ(A.Status, 415);
    EXPECT_EQ(A.Body, "La imagen es demasiado grande para hacer una miniatura.\n");
  }
  EXPECT_EQ(Calls.load(), 1);
}

// A slow picture: its ask gets 503 at the limit, the work goes on and is kept; and a setup
// replaced meanwhile lets its workers go from here, never from one of their own.
TEST_F(ThumbnailAnswerTest, ASlowPictureIsToldToComeBackAndKeptForTheNextAsk) {
  std::promise<void> Go;
  std::shared_future<void> Gone = Go.get_future().share();
  std::atomic<bool> Decoding{false};
  // Gone is copied into the decoder, so the worker has its own handle on the shared state while it
  // waits.
  TThumbnailSetup S = Setup([&, Gone](int, const TThumbnailLimits&) {
    Decoding = true;
    Gone.wait();
    return TThumbnailImage{FakeJpeg, TThumbnailFailure::None, {}};
  });
  S.Limit = 20ms;
  SetThumbnailSetup(S);
  const TAnswer Late = Get("/fotos/a.jpg", "miniatura");
  EXPECT_EQ(Late.Status, 503);
  EXPECT_FALSE(Late.RetryAfter.empty());
  // The job has to be running and not just queued, because the pool drops a queued job once nobody
  // waits for it, and then nothing would be kept.
  ASSERT_TRUE(Decoding.load());
  std::atomic<bool> Replacing{false};
  // The gate is opened from a second thread because this one is about to be inside
  // SetThumbnailSetup. If that call waits for the running worker, nobody else could let the worker
  // go.
  std::thread Releaser([&] {
    testsupport::WaitUntil([&] { return Replacing.load(); }, 20s);
    Go.set_value();
  });
  Replacing = true;
  // The new decoder can only fail, so a good thumbnail at the end must be the one the old worker
  // stored.
  SetThumbnailSetup(Setup([](int, const TThumbnailLimits&) {
    return TThumbnailImage{{}, TThumbnailFailure::Damaged, "not asked"};
  }));
  Releaser.join();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Kept() == 1; }, 20s)) << "the slow thumbnail was not kept";
  EXPECT_EQ(Get("/fotos/a.jpg", "miniatura").Body, FakeJpeg);
}

} // namespace
