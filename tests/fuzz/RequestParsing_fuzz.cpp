// Raw request bytes through the server's request cycle, in process: the input is what the
// peer sends before closing its side, read through an I/O handler over memory, and the
// answer is collected the same way. Inputs reach the whole header block's size (run.sh).
#include "FuzzCheck.h"
#include "IdContext.h"
#include "IdCustomHTTPServer.h"
#include "IdTCPConnection.h"
#include "MemoryIOHandler.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

/// The HTTP server with its request cycle callable on a connection made here; never active.
class TFuzzServer : public TIdHTTPServer {
public:
  TFuzzServer() {
    KeepAlive = true;            // several requests per input when the client asks for it
    MaximumBodySize = 4096;      // so that refused bodies are reachable with small inputs
    OnCommandGet = [](TIdContext&, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
      // Touch what a handler reads of a request; echo a bounded part of it.
      std::string Body = Rq.Command + " " + Rq.Document + " " + Rq.Version + " " + Rq.Host + " " +
                         Rq.AuthUsername + ":" + Rq.AuthPassword + " " + Rq.RemoteIP;
      for (const auto& P : Rq.Params) Body += " " + P;
      for (const auto& C : Rq.CookieList) Body += " " + C.CookieName + "=" + C.Value;
      if (Body.size() > 2048) Body.resize(2048);
      if (Rq.Document.find("fail") != std::string::npos) throw EIdException("handler failed");
      if (Rq.Document.find("auth") != std::string::npos) {
        Rs.AuthRealm = "Fuzz";
        return;
      }
      if (Rq.Document.find("stream") != std::string::npos)
        Rs.ContentStream = std::make_unique<TMemoryStream>(Body);
      else
        Rs.ContentText = Body;
    };
    OnCommandOther = [](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& Rs) { Rs.AssignStatus(405); };
    // A PUT's body goes to a stream of the hook's, as an upload's does (chunks decoded into it).
    OnBodyStart = [](TIdContext&, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo&, bool&) -> std::unique_ptr<TStream> {
      if (Rq.Command != "PUT") return nullptr;
      return std::make_unique<TMemoryStream>();
    };
  }
  using TIdHTTPServer::ServeConnection;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static TFuzzServer Server;   // never active: only its request cycle runs
  // The first byte chooses how the input is handed over, so that reads split at any point.
  size_t Piece = Size > 0 ? size_t(Data[0] % 8) * 97 : 0;

  auto Handler = std::make_unique<TMemoryIOHandler>(std::string(reinterpret_cast<const char*>(Data), Size), Piece);
  TMemoryIOHandler* IO = Handler.get();
  auto Connection = std::make_unique<TIdTCPConnection>();
  Connection->SetIOHandler(std::move(Handler));
  TIdContext Context(std::move(Connection), nullptr, nullptr);
  try {
    Server.ServeConnection(Context);
  } catch (const Exception&) {
    // A connection thread ends quietly on these, with no response owed.
  }
  if (!IO->Output.empty()) FUZZ_CHECK(IO->Output.compare(0, 9, "HTTP/1.1 ") == 0);
  return 0;
}
