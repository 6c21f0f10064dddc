#include "IdStack.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using testsupport::LoopbackClient;
using testsupport::WaitUntil;

namespace {

// Reading the descriptor flags fails on a closed number and changes nothing on an open one.
bool FdIsOpen(int Fd) { return ::fcntl(Fd, F_GETFD) != -1; }

/// A listening handle on loopback at a port the system picks.
std::unique_ptr<TIdSocketHandle> Listen(TIdIPVersion Version = Id_IPv4, std::string IP = {}) {
  // The order matters: the version is refused once the socket is open, and binding needs an open
  // socket. Port 0 asks the system for a free port, which BindLocal writes back into Port for the
  // clients to use.
  auto H = std::make_unique<TIdSocketHandle>();
  H->SetIPVersion(Version);
  H->IP = IP.empty() ? (Version == Id_IPv4 ? "127.0.0.1" : "::1") : IP;
  H->Port = 0;
  H->OpenSocket();
  H->BindLocal();
  H->ListenWith(15);
  return H;
}

using testsupport::Blocked;

int IntOption(int Fd, int Level, int Option) {
  // Stays -1 if the option cannot be read, which matches none of the expected values.
  int Value = -1;
  socklen_t Len = sizeof(Value);
  ::getsockopt(Fd, Level, Option, &Value, &Len);
  return Value;
}

} // namespace

// ---------------------------------------------------------------------------
// Error numbers and texts

struct ErrorRow {
  int Code;
  const char* Reason;
};

class ErrorTexts : public ::testing::TestWithParam<ErrorRow> {};

TEST_P(ErrorTexts, FormatNumberCrLfReason) {
  const auto& R = GetParam();
  // The CR LF is present even when the reason is empty, so an unknown number still gives a text
  // ending in a line break.
  EXPECT_EQ(TIdStack::ErrorText(R.Code), "Socket Error # " + std::to_string(R.Code) + "\r\n" + R.Reason);
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorTexts,
                         ::testing::Values(ErrorRow{10004, "Interrupted system call."},
                                           ErrorRow{10009, "Bad file number."},
                                           ErrorRow{10038, "Socket operation on non-socket."},
                                           ErrorRow{10047, "Address family not supported by protocol family."},
                                           ErrorRow{10048, "Address already in use."},
                                           ErrorRow{10053, "Software caused connection abort."},
                                           ErrorRow{10054, "Connection reset by peer."},
                                           ErrorRow{10059, "Too many references, cannot splice."},
                                           ErrorRow{10066, "Directory not empty"},
                                           ErrorRow{11001, "Host not found."},
                                           ErrorRow{12345, ""},     // unknown: nothing after CR LF
                                           ErrorRow{0, ""}));

// The mapping is not one to one: ECONNABORTED and EPIPE both become 10053, ENOTSOCK and EBADF both
// 10038. A number therefore cannot be turned back into a single errno.
TEST(StackErrors, ErrnoMapsToWindowsSocketsNumbers) {
  struct Row {
    int Errno, Code;
  } Rows[] = {{ECONNRESET, 10054}, {ECONNABORTED, 10053}, {EPIPE, 10053}, {EADDRINUSE, 10048},
              {ENOTSOCK, 10038},   {EBADF, 10038},        {EADDRNOTAVAIL, 10049}, {ECONNREFUSED, 10061},
              {ETIMEDOUT, 10060},  {EINTR, 10004},        {EWOULDBLOCK, 10035}, {EHOSTUNREACH, 10065},
              {ENOENT, ENOENT}};   // no equivalent: kept as it is
  for (const auto& R : Rows) EXPECT_EQ(TIdStack::ToSocketNumber(R.Errno), R.Code) << R.Errno;
}

TEST(StackErrors, RaiseErrorCodeGivesNotASocketOnlyFor10038) {
  try {
    SocketStack().RaiseErrorCode(10038);
    FAIL();
  } catch (const EIdNotASocket& E) {
    // Binding to the base type shows that handlers for EIdSocketError also receive this exception.
    const EIdSocketError& AsSocketError = E;
    EXPECT_EQ(AsSocketError.ErrorCode, 10038);
    EXPECT_EQ(E.Message, "Socket Error # 10038\r\nSocket operation on non-socket.");
  }
  try {
    SocketStack().RaiseErrorCode(10054);
    FAIL();
  } catch (const EIdNotASocket&) {
    // The handler for the derived type has to come first; behind the general one it would never be
    // reached and a wrong type would pass.
    FAIL() << "10054 is no EIdNotASocket";
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.ErrorCode, 10054);
    EXPECT_EQ(E.Message, "Socket Error # 10054\r\nConnection reset by peer.");
  }
  try {
    SocketStack().RaiseErrorCode(12345);
    FAIL();
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.Message, "Socket Error # 12345\r\n");
  }
}

TEST(StackErrors, CheckResultRaisesForAFailingCallAndPassesOtherResults) {
  // A result that is no failure comes back unchanged, so a call can be wrapped and its count used
  // directly.
  EXPECT_EQ(SocketStack().CheckResult(7), 7);
  int Pipe[2];
  ASSERT_EQ(::pipe(Pipe), 0);
  char B[4];
  // A pipe is a valid descriptor but no socket, so the receive fails with ENOTSOCK, which maps to
  // 10038 and thereby to EIdNotASocket.
  EXPECT_THROW(SocketStack().ReceiveSome(Pipe[0], B, sizeof B), EIdNotASocket);   // ENOTSOCK
  ::close(Pipe[0]);
  ::close(Pipe[1]);
}

TEST(StackErrors, ExceptionsCarryTheirTexts) {
  EXPECT_EQ(EIdCouldNotBindSocket().Message, "Could not bind socket. Address and port are already in use.");
  EXPECT_EQ(EIdCannotSetIPVersionWhenConnected().Message, "Cannot change IPVersion when connected");
  EXPECT_EQ(EIdStackInitializationFailed().Message, "Winsock Initialization Error.");
  EXPECT_EQ(EIdStackSetSizeExceeded().Message, "Set Size Exceeded.");
  EXPECT_EQ(EIdIPVersionUnsupported().Message, "The requested IPVersion / Address family is not supported.");
  EXPECT_EQ(EIdConnClosedGracefully().Message, "Connection Closed Gracefully.");
  // The const reference keeps the temporary alive until the end of the test, so the cast on the
  // next line still has an object to look at.
  const EIdSilentException& Silent = EIdConnClosedGracefully();
  EXPECT_NE(dynamic_cast<const EIdException*>(&Silent), nullptr);
  // The heading is the last argument but comes first in the message, and the number 126 does not
  // appear in it.
  EIdWinsockStubError WithNumber(126, "The specified module could not be found.",
                                 "Error on loading Winsock2 library (WS2_32.DLL)");
  EXPECT_EQ(WithNumber.Message,
            "Error on loading Winsock2 library (WS2_32.DLL): The specified module could not be found.");
  EXPECT_EQ(EIdWinsockStubError(0, "", "Heading only").Message, "Heading only");
}

// ---------------------------------------------------------------------------
// Address text forms

TEST(AddressText, IPv6IsEightUpperCaseGroupsNeverCompressed) {
  // Leading zeros go from a group, but zero groups are written out. The embedded IPv4 row gives
  // C0A8 for 192.168 and 105 for 1.5, because 0105 loses its first zero.
  struct Row {
    const char* In;
    const char* Out;
  } Rows[] = {{"::1", "0:0:0:0:0:0:0:1"},
              {"::", "0:0:0:0:0:0:0:0"},
              {"fe80::abcd:1", "FE80:0:0:0:0:0:ABCD:1"},
              {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:DB8:0:0:0:FF00:42:8329"},
              {"::ffff:192.168.1.5", "0:0:0:0:0:FFFF:C0A8:105"}};
  for (const auto& R : Rows) {
    uint8_t A[16];
    TIdStack::TextToIPv6(R.In, A);
    EXPECT_EQ(TIdStack::IPv6ToText(A), R.Out) << R.In;
  }
}

// Runs through the whole range of an octet and of a group, comparing with Format as an independent
// writer. A value and its complement are placed at opposite ends, so swapped or misplaced parts
// show up.
TEST(AddressText, EveryOctetAndGroupValueIsWrittenAsDecimalAndHexFormatsWouldWriteIt) {
  for (unsigned V = 0; V < 256; ++V) {
    const uint8_t A[4] = {uint8_t(V), uint8_t(255 - V), 0, uint8_t(V / 2)};
    ASSERT_EQ(TIdStack::IPv4ToText(A), Format("%u.%u.%u.%u", V, 255 - V, 0u, V / 2)) << V;
  }
  for (unsigned V = 0; V < 65536; ++V) {
    uint8_t A[16] = {};
    A[0] = uint8_t(V >> 8);
    A[1] = uint8_t(V);
    // The complement fills the last group, high byte first. For V = 0x12 the bytes are FF and ED,
    // and the text ends in FFED.
    A[14] = uint8_t(~V >> 8);
    A[15] = uint8_t(~V);
    ASSERT_EQ(TIdStack::IPv6ToText(A), Format("%X:0:0:0:0:0:0:%X", V, ~V & 0xFFFF)) << V;
  }
}

// Octets are read as decimal even with leading zeros: 010 means 10, not octal 8. Exactly four
// nonempty parts up to 255 are accepted.
TEST(AddressText, IPv4IsDottedDecimalAndBadTextIsRefused) {
  struct Row {
    const char* In;
    const char* Out;   // null: refused
  } Rows[] = {{"192.168.1.5", "192.168.1.5"}, {"010.000.0.7", "10.0.0.7"}, {"255.255.255.255", "255.255.255.255"},
              {"256.1.1.1", nullptr},         {"1.2.3", nullptr},           {"1.2.3.4.5", nullptr},
              {"a.b.c.d", nullptr},           {"", nullptr},                {"1..2.3", nullptr}};
  for (const auto& R : Rows) {
    uint8_t A[4];
    if (R.Out) {
      TIdStack::TextToIPv4(R.In, A);
      EXPECT_EQ(TIdStack::IPv4ToText(A), R.Out) << R.In;
    } else {
      EXPECT_THROW(TIdStack::TextToIPv4(R.In, A), EIdSocketError) << R.In;
    }
  }
}

// ---------------------------------------------------------------------------
// Binding

TEST(BindLocal, RefreshesAddressAndPortFromTheSocket) {
  auto L = Listen();
  EXPECT_EQ(L->IP, "127.0.0.1");
  // Listen asked for port 0, so a positive number can only have come back from the bound socket.
  EXPECT_GT(L->Port, 0);
  EXPECT_TRUE(L->HandleOpen());
}

// One exception type and one text cover these failures, so the two numbers are what tells them
// apart. OsError is 0 where no system error is reported: a port outside the valid range leaves
// both at 0, while text that is no address still gets 10049.
TEST(BindLocal, EveryFailureReadsAsAddressInUseAndKeepsItsCause) {
  auto Taken = Listen();
  struct Row {
    // Names the row in the failure output through SCOPED_TRACE.
    const char* Why;
    std::string IP;
    int Port;
    int OsError;     // what the caller learns from the exception
    int ErrorCode;
  } Rows[] = {{"port in use", "127.0.0.1", Taken->Port, EADDRINUSE, 10048},
              {"port 65536", "127.0.0.1", 65536, 0, 0},
              {"port 99999", "", 99999, 0, 0},
              {"negative port", "", -1, 0, 0},
              {"address not local", "192.0.2.1", 0, EADDRNOTAVAIL, 10049},
              {"not an address", "example", 0, 0, 10049},
              {"privileged port", "127.0.0.1", 1, EACCES, 10013}};
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Why);
    if (R.OsError == EACCES && ::geteuid() == 0) continue;   // root may bind it
    TIdSocketHandle H;
    H.IP = R.IP;
    H.Port = R.Port;
    H.OpenSocket();
    try {
      H.BindLocal();
      FAIL() << "bound";
    } catch (const EIdCouldNotBindSocket& E) {
      EXPECT_EQ(E.Message, "Could not bind socket. Address and port are already in use.");
      EXPECT_EQ(E.OsError, R.OsError);
      EXPECT_EQ(E.ErrorCode, R.ErrorCode);
    }
    EXPECT_TRUE(H.HandleOpen());   // the failing binding keeps its socket until reopened
  }
}

TEST(BindLocal, PortRanges) {
  auto Taken = Listen();
  TIdSocketHandle Reversed;
  // The bounds are checked when binding, not when they are assigned.
  Reversed.ClientPortMin = 5;
  Reversed.ClientPortMax = 3;
  Reversed.OpenSocket();
  try {
    Reversed.BindLocal();
    FAIL();
  } catch (const EIdInvalidPortRange& E) {
    EXPECT_EQ(E.Message, "Invalid Port Range (5 - 3)");
  }
  TIdSocketHandle Busy;
  Busy.IP = "127.0.0.1";
  // A range of one port that is already taken leaves nothing to try, and the failure has its own
  // exception type instead of EIdCouldNotBindSocket.
  Busy.ClientPortMin = Busy.ClientPortMax = Taken->Port;
  Busy.OpenSocket();
  try {
    Busy.BindLocal();
    FAIL();
  } catch (const EIdCanNotBindPortInRange& E) {
    EXPECT_EQ(E.Message, Format("Can not bind in port range (%d - %d)", Taken->Port, Taken->Port));
  }
  // A free range: the highest free port is taken.
  TIdSocketHandle Probe;
  Probe.IP = "127.0.0.1";
  Probe.OpenSocket();
  Probe.BindLocal();
  int Free = Probe.Port;
  // The probe only finds out a free port. It must let go of it before the range below can bind it.
  Probe.CloseNow();
  TIdSocketHandle Ranged;
  Ranged.IP = "127.0.0.1";
  // Keeps the lower bound at 1 or more. With a free port of 40000 the range is 39999 to 40000, and
  // 40000 is expected even if both are free.
  Ranged.ClientPortMin = Free - 1 > 0 ? Free - 1 : Free;
  Ranged.ClientPortMax = Free;
  Ranged.OpenSocket();
  Ranged.BindLocal();
  EXPECT_EQ(Ranged.Port, Free);
}

TEST(BindLocal, IPv6BindingIsIPv6OnlySoBothFamiliesShareAPort) {
  if (!SocketStack().HasIPv6()) GTEST_SKIP() << "no IPv6";
  TIdSocketHandle V4;
  V4.OpenSocket();
  V4.BindLocal();   // every IPv4 address, a free port
  V4.ListenWith(15);
  TIdSocketHandle V6;
  V6.SetIPVersion(Id_IPv6);
  V6.Port = V4.Port;
  V6.OpenSocket();
  // The option has to be set before binding. Without it, the IPv6 wildcard address would also
  // claim IPv4 and collide with the listener already on this port.
  EXPECT_EQ(IntOption(V6.OsHandle(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
  V6.BindLocal();
  V6.ListenWith(15);
  EXPECT_EQ(V6.Port, V4.Port);
  EXPECT_EQ(V6.IP, "0:0:0:0:0:0:0:0");
  EXPECT_EQ(V4.IP, "0.0.0.0");
}

TEST(BindLocal, AddressReuseStillRefusesASecondListener) {
  TIdSocketHandle First;
  First.IP = "127.0.0.1";
  First.OpenSocket();
  // Reuse is set between opening and binding: it needs a descriptor to act on and has no influence
  // on a binding already made.
  First.AllowAddressReuse();
  EXPECT_EQ(IntOption(First.OsHandle(), SOL_SOCKET, SO_REUSEADDR), 1);
  First.BindLocal();
  // The first socket must be listening before the second one binds. Linux lets two sockets that
  // both allow reuse share an address as long as neither listens.
  First.ListenWith(15);
  TIdSocketHandle Second;
  Second.IP = "127.0.0.1";
  Second.Port = First.Port;
  Second.OpenSocket();
  Second.AllowAddressReuse();
  EXPECT_THROW(Second.BindLocal(), EIdCouldNotBindSocket);
}

TEST(SocketHandle, IPVersionCannotChangeWhileOpen) {
  TIdSocketHandle H;
  H.SetIPVersion(Id_IPv4);   // same value: nothing
  H.OpenSocket();
  try {
    H.SetIPVersion(Id_IPv6);
    FAIL();
  } catch (const EIdCannotSetIPVersionWhenConnected& E) {
    EXPECT_EQ(E.Message, "Cannot change IPVersion when connected");
  }
  // Closing lifts the restriction, so the same object can be reopened for the other family.
  H.CloseNow();
  H.SetIPVersion(Id_IPv6);
  EXPECT_EQ(H.IPVersion(), Id_IPv6);
}

// ---------------------------------------------------------------------------
// Accepting

TEST(AcceptFrom, IPv4PeerAddressAndPort) {
  auto L = Listen();
  LoopbackClient C(uint16_t(L->Port));
  sockaddr_in Mine{};
  socklen_t Len = sizeof(Mine);
  ::getsockname(C.Fd(), reinterpret_cast<sockaddr*>(&Mine), &Len);
  TIdSocketHandle A;
  // Waits with a limit first, so a connection that never arrives fails the test instead of
  // blocking it in the accept.
  ASSERT_TRUE(L->PollReadable(10000));
  ASSERT_TRUE(A.AcceptFrom(*L));
  EXPECT_TRUE(A.HandleOpen());
  EXPECT_EQ(A.RemoteAddress, "127.0.0.1");
  // The client's own socket name is what the server must see as its peer. The port is in network
  // byte order there and needs ntohs.
  EXPECT_EQ(A.RemotePort, ntohs(Mine.sin_port));
  EXPECT_EQ(A.IP, "") << "the local address is asked for only when wanted";
  // LocalIP asks the socket and also stores the answer, which is why IP and Port are filled in
  // afterwards.
  EXPECT_EQ(A.LocalIP(), "127.0.0.1");
  EXPECT_EQ(A.LocalPort(), L->Port);
  EXPECT_EQ(A.IP, "127.0.0.1");
  EXPECT_EQ(A.Port, L->Port);
  EXPECT_EQ(A.IPVersion(), Id_IPv4);
  // The accepted descriptor must not be inherited by programs the process starts.
  EXPECT_NE(::fcntl(A.OsHandle(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(AcceptFrom, IPv6LoopbackPeerReadsAsEightGroups) {
  if (!SocketStack().HasIPv6()) GTEST_SKIP() << "no IPv6";
  auto L = Listen(Id_IPv6);
  LoopbackClient C(uint16_t(L->Port), true);
  TIdSocketHandle A;
  ASSERT_TRUE(L->PollReadable(10000));
  ASSERT_TRUE(A.AcceptFrom(*L));
  EXPECT_EQ(A.RemoteAddress, "0:0:0:0:0:0:0:1");
  EXPECT_EQ(A.LocalIP(), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(A.IPVersion(), Id_IPv6);
}

TEST(AcceptFrom, ReturnsFalseOnAClosedListener) {
  auto L = Listen();
  L->CloseNow();
  TIdSocketHandle A;
  // Stale values planted on purpose, so the checks below can tell a reset from fields that were
  // empty anyway.
  A.IP = "x";
  A.RemotePort = 9;
  EXPECT_FALSE(A.AcceptFrom(*L));
  EXPECT_EQ(A.IP, "");           // reset before accepting
  EXPECT_EQ(A.RemotePort, 0);
  EXPECT_FALSE(A.HandleOpen());
}

TEST(AcceptFrom, WithoutWaitingTakesOnlyAConnectionAlreadyThere) {
  auto L = Listen();
  TIdSocketHandle A;
  // False alone does not mean that the listener is closed: here it is open and merely has nobody
  // waiting.
  EXPECT_FALSE(A.AcceptFrom(*L, false));   // nobody is calling: at once, no socket
  EXPECT_FALSE(A.HandleOpen());
  LoopbackClient C(uint16_t(L->Port));
  ASSERT_TRUE(L->PollReadable(10000));
  ASSERT_TRUE(A.AcceptFrom(*L, false));
  EXPECT_EQ(A.RemoteAddress, "127.0.0.1");
  EXPECT_NE(A.RemotePort, 0);
  EXPECT_EQ(A.LocalPort(), L->Port);
  EXPECT_EQ(A.AcceptError, 0);
  // The accepted socket blocks as before; only the listener waits in poll instead.
  EXPECT_EQ(::fcntl(A.OsHandle(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(AcceptFrom, WaitingAcceptIsWokenByAForeignClose) {
  auto L = Listen();
  std::atomic<int> Outcome{0};   // 1 returned false, 2 returned true
  std::atomic<pid_t> Tid{0};
  std::thread Acceptor([&] {
    // The thread id has to be published before the blocking call, because the main thread uses it
    // to see whether this thread is blocked.
    Tid = ::gettid();
    TIdSocketHandle A;
    Outcome = A.AcceptFrom(*L) ? 2 : 1;
  });
  // The result is kept and checked only after the join. Leaving the test early would destroy a
  // running std::thread, which ends the process.
  bool WasBlocked = WaitUntil([&] { return Tid != 0; }) && Blocked(Tid);
  L->CloseNow();
  EXPECT_TRUE(WaitUntil([&] { return Outcome != 0; }));
  Acceptor.join();
  EXPECT_TRUE(WasBlocked);
  EXPECT_EQ(Outcome, 1);
}

TEST(ReceiveIntoNow, NothingYetThenTheBytesThenTheClose) {
  auto L = Listen();
  LoopbackClient C(uint16_t(L->Port));
  TIdSocketHandle A;
  ASSERT_TRUE(A.AcceptFrom(*L));
  char Buf[16];
  // The three outcomes must be kept apart: -1 means nothing has arrived yet, a positive number is
  // the byte count, and 0 means the peer has closed.
  EXPECT_EQ(A.ReceiveIntoNow(Buf, sizeof Buf), -1);
  C.Send("abc");
  ASSERT_TRUE(A.PollReadable(10000));
  ASSERT_EQ(A.ReceiveIntoNow(Buf, sizeof Buf), 3);
  EXPECT_EQ(std::string(Buf, 3), "abc");
  C.Close();
  ASSERT_TRUE(A.PollReadable(10000));
  EXPECT_EQ(A.ReceiveIntoNow(Buf, sizeof Buf), 0);
}

TEST(SendFileSome, FromAnExplicitOffsetLeavesTheFilePositionAlone) {
  testsupport::TempDir Dir;
  const auto Path = Dir.Write("digits.txt", "0123456789");
  auto L = Listen();
  LoopbackClient C(uint16_t(L->Port));
  TIdSocketHandle A;
  ASSERT_TRUE(A.AcceptFrom(*L));
  const int F = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(F, 0);
  int64_t Offset = 3;
  // Starting at 3, four bytes "3456" go out and Offset advances to 7, while the position of the
  // descriptor remains 0.
  EXPECT_EQ(A.SendFileFrom(F, 4, &Offset), 4);
  EXPECT_EQ(Offset, 7);
  EXPECT_EQ(::lseek(F, 0, SEEK_CUR), 0);
  EXPECT_EQ(C.ReceiveExact(4), "3456");
  EXPECT_EQ(A.SendFileFrom(F, 2), 2);   // without an offset: from the position, which moves
  EXPECT_EQ(::lseek(F, 0, SEEK_CUR), 2);
  EXPECT_EQ(C.ReceiveExact(2), "01");
  // 10 is the length of the file, so there is nothing to send, and that is reported as 0 rather
  // than as an error.
  Offset = 10;
  EXPECT_EQ(A.SendFileFrom(F, 4, &Offset), 0) << "nothing left past the end";
  EXPECT_EQ(Offset, 10);
  ::close(F);
}

TEST(SendFileSome, OnAThreadThatKeepsSigPipeBlockedAResetPeerIsAnErrorAndNoSignalStays) {
  testsupport::TempDir Dir;
  const std::string Path = Dir.Str() + "/sparse.bin";
  {
    int F = ::open(Path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(F, 0);
    // Makes a 64 MiB file without writing its data, enough for 64 rounds of 1 MiB.
    ASSERT_EQ(::ftruncate(F, off_t(64) << 20), 0);
    ::close(F);
  }
  auto L = Listen();
  LoopbackClient C(uint16_t(L->Port));
  TIdSocketHandle A;
  ASSERT_TRUE(A.AcceptFrom(*L));
  // The peer resets before anything is sent, so the sender runs into errors and does not wait for
  // a reader.
  C.Reset();
  std::atomic<int> Outcome{0};   // 1 socket error, 2 sent everything, 3 other failure
  std::atomic<bool> Pending{true}, Masked{false};
  std::thread Sender([&] {
    TIdStack::KeepSigPipeBlocked();
    TIdStack::KeepSigPipeBlocked();   // a second call changes nothing
    int F = ::open(Path.c_str(), O_RDONLY);
    // The first failure may read as a reset; the next one is a broken pipe, which is the
    // one that raises the signal.
    int Failures = 0;
    // Stops at the second failure or the first unexpected error. The limit of 64 rounds ends the
    // loop if no error turns up, which then counts as outcome 2.
    for (int I = 0; I < 64 && Failures < 2 && Outcome != 3; ++I) {
      try {
        A.SendFileFrom(F, size_t(1) << 20);
      } catch (const EIdSocketError& E) {
        ++Failures;
        if (E.ErrorCode != 10053 && E.ErrorCode != 10054) Outcome = 3;
      } catch (...) {
        Outcome = 3;
      }
    }
    if (Outcome == 0) Outcome = Failures == 2 ? 1 : 2;
    ::close(F);
    sigset_t Set;
    // Has to be asked on the sending thread, since a SIGPIPE from a write is directed at the
    // thread that wrote.
    sigpending(&Set);
    Pending = sigismember(&Set, SIGPIPE) == 1;
    // With a null new set the call changes nothing and just returns the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &Set);
    Masked = sigismember(&Set, SIGPIPE) == 1;
  });
  Sender.join();
  EXPECT_EQ(Outcome, 1);
  EXPECT_FALSE(Pending);   // taken with the error, so it never piles up
  EXPECT_TRUE(Masked);     // and it stays blocked on that thread
  sigset_t Mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &Mine);
  EXPECT_FALSE(sigismember(&Mine, SIGPIPE));   // other threads are left as they are
}

TEST(SocketHandle, PollReadableTimesOutWithoutConnection) {
  auto L = Listen();
  EXPECT_FALSE(L->PollReadable(20));
}

// ---------------------------------------------------------------------------
// Closing

TEST(CloseNow, SecondCallDoesNotTouchARecycledDescriptor) {
  TIdSocketHandle H;
  H.OpenSocket();
  int Fd = H.OsHandle();
  H.CloseNow();
  EXPECT_FALSE(H.HandleOpen());
  EXPECT_EQ(H.OsHandle(), -1);
  // Asks the system about the number itself, because the handle's own fields would look closed
  // even if the descriptor had leaked.
  EXPECT_FALSE(FdIsOpen(Fd));
  int Reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);   // the lowest free number: Fd again
  ASSERT_GE(Reused, 0);
  H.CloseNow();
  EXPECT_TRUE(FdIsOpen(Reused));
  ::close(Reused);
}

TEST(CloseNow, FromTwoThreadsAtOnceClosesOnce) {
  int Before = testsupport::OpenFdCount();
  for (int Round = 0; Round < 200; ++Round) {
    TIdSocketHandle H;
    H.OpenSocket();
    std::atomic<int> Ready{0};
    auto Close = [&] {
      ++Ready;
      // Both threads spin until the other has arrived, so their closes overlap as closely as
      // possible. The 200 rounds raise the chance of hitting a bad interleaving.
      while (Ready.load() < 2) {
      }
      H.CloseNow();
    };
    std::thread A(Close), B(Close);
    A.join();
    B.join();
    ASSERT_FALSE(H.HandleOpen());
  }
  EXPECT_EQ(testsupport::OpenFdCount(), Before);
}

TEST(CloseNow, WaitForDataOnAClosedHandleRaisesAtOnce) {
  TIdSocketHandle H;
  try {
    // With no time limit, a missing check for the closed handle would hang here instead of
    // failing.
    H.WaitForData(IdTimeoutInfinite);
    FAIL();
  } catch (const EIdConnClosedGracefully& E) {
    EXPECT_EQ(E.Message, "Connection Closed Gracefully.");
  }
}

// A close from another thread wakes the blocked call; the descriptor is released only
// after that call has returned.
TEST(CloseNow, ForeignCloseWakesABlockedWaitAndReceive) {
  int Before = testsupport::OpenFdCount();
  {
    auto L = Listen();
    // Either outcome is accepted. What matters is that the wait ends, not how it reports the
    // close.
    std::atomic<int> Outcome{0};   // 1 woke without error, 2 woke with a socket error
    std::atomic<pid_t> Tid{0};
    std::thread Waiter([&] {
      Tid = ::gettid();
      try {
        L->PollReadable(IdTimeoutInfinite);
        Outcome = 1;
      } catch (const EIdSocketError&) {
        Outcome = 2;
      }
    });
    bool WasBlocked = WaitUntil([&] { return Tid != 0; }) && Blocked(Tid);
    L->CloseNow();
    EXPECT_TRUE(WaitUntil([&] { return Outcome != 0; }));
    Waiter.join();
    EXPECT_TRUE(WasBlocked);

    auto L2 = Listen();
    LoopbackClient C(uint16_t(L2->Port));
    TIdSocketHandle A;
    ASSERT_TRUE(A.AcceptFrom(*L2));
    // -5 means not returned yet. It cannot be mistaken for a byte count, the 0 at the end of data
    // or a negated socket error such as -10054.
    std::atomic<int64_t> Got{-5};
    // Cleared for the second thread. Otherwise the wait below would succeed at once with the id of
    // the first, already finished thread.
    Tid = 0;
    std::thread Reader([&] {
      Tid = ::gettid();
      char B[16];
      try {
        Got = A.ReceiveInto(B, sizeof B);
      } catch (const EIdSocketError& E) {
        Got = -E.ErrorCode;
      }
    });
    WasBlocked = WaitUntil([&] { return Tid != 0; }) && Blocked(Tid);
    A.CloseNow();
    EXPECT_TRUE(WaitUntil([&] { return Got != -5; }));
    Reader.join();
    EXPECT_TRUE(WasBlocked);
    EXPECT_EQ(Got, 0);             // woken by the shutdown: reads as end of data
    EXPECT_FALSE(A.HandleOpen());
    EXPECT_TRUE(C.PeerClosed());   // the client sees the close
    // After the close the handle has no descriptor, and a receive says so by its exception type;
    // it no longer reads as end of data.
    EXPECT_THROW(A.ReceiveInto(nullptr, 0), EIdNotASocket);
  }
  EXPECT_EQ(testsupport::OpenFdCount(), Before);
}

// ---------------------------------------------------------------------------
// Stack, sets and collections

TEST(Stack, UsageCountCreatesAndDestroysTheInstance) {
  int Before = TIdStack::UsageCount();
  TIdStack::AcquireStack();
  EXPECT_EQ(TIdStack::UsageCount(), Before + 1);
  EXPECT_TRUE(TIdStack::InstanceExists());
  {
    TIdSocketHandle H;   // a socket handle holds the stack as well
    EXPECT_EQ(TIdStack::UsageCount(), Before + 2);
  }
  TIdStack::ReleaseStack();
  EXPECT_EQ(TIdStack::UsageCount(), Before);
  if (Before == 0) {
    EXPECT_FALSE(TIdStack::InstanceExists());
  }
}

TEST(Stack, UsageCountHoldsUnderManyThreads) {
  int Before = TIdStack::UsageCount();
  std::vector<std::thread> Threads;
  std::atomic<int> Broken{0};
  for (int T = 0; T < 6; ++T)
    Threads.emplace_back([&] {
      // A thread holds its own count while it checks, so the instance must exist at that moment
      // whatever the other five do. Frequent drops to zero are what puts creation and destruction
      // under pressure.
      for (int I = 0; I < 5000; ++I) {
        TIdStack::AcquireStack();
        if (!TIdStack::InstanceExists() || SocketStack().ToSocketNumber(ECONNRESET) != 10054) ++Broken;
        TIdStack::ReleaseStack();
      }
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Broken, 0);
  EXPECT_EQ(TIdStack::UsageCount(), Before);
  EXPECT_EQ(TIdStack::InstanceExists(), Before > 0);
}

TEST(Stack, HasIPv6AndLocalHostName) {
  // Being able to create an IPv6 socket is the yardstick for HasIPv6.
  int S = ::socket(AF_INET6, SOCK_STREAM, 0);
  EXPECT_EQ(SocketStack().HasIPv6(), S != -1);
  if (S != -1) ::close(S);
  char Name[256] = {};
  ::gethostname(Name, sizeof Name - 1);
  // The name was read with one byte held back from the zeroed buffer, so it is terminated even if
  // it had to be cut.
  EXPECT_EQ(SocketStack().LocalHostName, std::string(Name));
}

TEST(SocketList, HoldsAtMost64Sockets) {
  TIdSocketList Set;
  // Fills the set with 1000 to 1063, so index 63 holds 1063 and the next Add is one too many.
  for (int I = 0; I < 64; ++I) Set.Add(1000 + I);
  try {
    Set.Add(2000);
    FAIL();
  } catch (const EIdStackSetSizeExceeded& E) {
    EXPECT_EQ(E.Message, "Set Size Exceeded.");
  }
  EXPECT_EQ(Set.Items(63), 1063);
  EXPECT_THROW(Set.Items(64), EIdStackSetSizeExceeded);
  EXPECT_THROW(Set.Items(-1), EIdStackSetSizeExceeded);
  // Removal goes by socket number, not by index.
  Set.Remove(1000);
  EXPECT_EQ(Set.Count(), 63);
}

TEST(SocketList, AnyReadableSeesAPendingConnection) {
  auto Quiet = Listen();
  auto Busy = Listen();
  TIdSocketList Set;
  Set.Add(Quiet->OsHandle());
  Set.Add(Busy->OsHandle());
  // A timeout of 0 looks once and returns, showing that neither listener is readable before the
  // client connects.
  EXPECT_FALSE(SocketStack().AnyReadable(Set, 0));
  LoopbackClient C(uint16_t(Busy->Port));
  EXPECT_TRUE(SocketStack().AnyReadable(Set, 10000));
  // Checking for readability must leave the set as it was, so the same set can be used again.
  EXPECT_EQ(Set.Count(), 2);
}

TEST(SocketHandles, NewItemsTakeTheDefaultPortAndAssignCopiesAddresses) {
  TIdSocketHandles Bindings;
  Bindings.SetDefaultPort(8080);
  auto& First = Bindings.Add();
  EXPECT_EQ(First.Port, 8080);
  EXPECT_EQ(First.IP, "");
  EXPECT_EQ(First.IPVersion(), Id_IPv4);
  // The default is read when an item is added. Changing it later leaves the first item at 8080 and
  // affects only the second.
  Bindings.SetDefaultPort(9090);
  auto& Second = Bindings.Add();
  Second.IP = "::1";
  Second.SetIPVersion(Id_IPv6);
  Second.RemoteAddress = "r";
  Second.RemotePort = 7;
  // First is still used after another Add, so growing the collection must not move the items it
  // already holds.
  EXPECT_EQ(First.Port, 8080);
  EXPECT_EQ(Second.Port, 9090);

  TIdSocketHandles Copy;
  Copy.Assign(Bindings);
  ASSERT_EQ(Copy.Count(), 2);
  EXPECT_EQ(Copy.DefaultPort(), 9090);
  EXPECT_EQ(Copy[1].IP, "::1");
  EXPECT_EQ(Copy[1].Port, 9090);
  EXPECT_EQ(Copy[1].IPVersion(), Id_IPv6);
  EXPECT_EQ(Copy[1].RemoteAddress, "r");
  EXPECT_EQ(Copy[1].RemotePort, 7);
  // A copied item belongs to the collection it was copied into, not to the source.
  EXPECT_EQ(Copy[0].Collection(), &Copy);
  TIdSocketHandle Loose;
  EXPECT_EQ(Loose.Port, 0);
}
