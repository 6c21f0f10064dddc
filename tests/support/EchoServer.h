// A small line server on TIdCustomTCPServer for end-to-end tests over loopback. Each pass of
// ServeConnection reads one line and answers it:
//   QUIT      -> "BYE", then the server hangs up
//   ONE text  -> "text", then the server hangs up (one exchange per connection, like HTTP)
//   PEER      -> the peer address as the server sees it
//   BIG n     -> n bytes of 'x', written in 64 KiB pieces, then the server hangs up
//   THROW     -> the pass raises; the connection ends quietly
//   TAWF      -> the message TerminateAndWaitFor raises on this connection thread
//   anything  -> the same line
// Owned by the test; stopped in its destructor.
#pragma once

#include "IdCustomTCPServer.h"
#include "IdIOHandler.h"
#include "IdSchedulerOfThread.h"
#include "IdTCPConnection.h"
#include "PortZeroServer.h"

#include <atomic>
#include <cstdint>
#include <string>

class TEchoServer : public TIdCustomTCPServer {
public:
  TEchoServer() {
    Name = "Eco";
    SetDefaultPort(0);
  }
  ~TEchoServer() override {
    try {
      SetActive(false);
    } catch (...) {
    }
  }

  uint16_t Port() { return testsupport::ListeningPort(*this); }

  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
  std::atomic<int> BigWrites{0}; // pieces written by BIG so far

protected:
  void FireConnect(TIdContext& AContext) override {
    ++Connects;
    TIdCustomTCPServer::FireConnect(AContext);
  }
  void FireDisconnect(TIdContext& AContext) override {
    ++Disconnects;
    TIdCustomTCPServer::FireDisconnect(AContext);
  }

  bool ServeConnection(TIdContext& AContext) override {
    TIdTCPConnection& C = AContext.Connection();
    TIdIOHandler& IO = *C.IOHandler();
    const std::string Line = IO.ReadLine();
    if (Line == "QUIT") {
      IO.WriteTextLine("BYE");
      C.Hangup();
      return false;
    }
    if (Line.rfind("ONE ", 0) == 0) {
      IO.WriteTextLine(Line.substr(4));
      C.Hangup();
      return false;
    }
    if (Line == "PEER") {
      IO.WriteTextLine(C.SocketIOHandler()->SocketBinding->RemoteAddress);
      return true;
    }
    if (Line.rfind("BIG ", 0) == 0) {
      int64_t Left = std::stoll(Line.substr(4));
      const std::string Piece(64 * 1024, 'x');
      while (Left > 0) {
        const int64_t N = Left < int64_t(Piece.size()) ? Left : int64_t(Piece.size());
        IO.WriteBytes(Piece.data(), N);
        Left -= N;
        ++BigWrites;
      }
      C.Hangup();
      return false;
    }
    if (Line == "THROW") throw EIdException("refused");
    if (Line == "TAWF") {
      auto* Yarn = static_cast<TIdYarnOfThread*>(AContext.TaskYarn);
      try {
        Yarn->YarnThread->TerminateAndWaitFor();
        IO.WriteTextLine("no exception");
      } catch (const EIdThreadTerminateAndWaitFor& E) {
        IO.WriteTextLine(E.Message);
      }
      return true;
    }
    IO.WriteTextLine(Line);
    return true;
  }
};
