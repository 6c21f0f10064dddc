/*
 * Checks how a WebDAV Destination value, read beside the request's Host, turns into a decoded
 * document path or a refusal status. The rows feed one parameterised test, and Ours stands in for
 * the server's own judgement of which host names belong to it.
 */
#include "DavDestination.h"

#include <gtest/gtest.h>

namespace {

// Refusal is 0 when the value is accepted. With any other status the rows expect Document to be
// empty.
struct DestinationCase {
  std::string Value;
  std::string Host;
  int Refusal;
  std::string Document;
};

class Destination : public ::testing::TestWithParam<DestinationCase> {};

/// This server answers "tarvelo.local" and every address; "otro.example" is another.
bool Ours(std::string_view Authority) { return !Authority.starts_with("otro.example"); }

TEST_P(Destination, IsADocumentOfThisServerOrRefused) {
  const DestinationCase& C = GetParam();
  // Ours goes in as a callback, so no running server or name lookup is needed here.
  const TDavDestination D = ParseDestination(C.Value, C.Host, Ours);
  EXPECT_EQ(D.Refusal, C.Refusal) << C.Value;
  EXPECT_EQ(D.Document, C.Document) << C.Value;
}

// A missing port means the scheme's own: https on 443 matches a bare Host, while http without a
// port fails against 8080. Another host, port or user name gives 502, malformed values 400.
// Decoding runs once, so "/%2525" ends as "/%25", not "/%".
INSTANTIATE_TEST_SUITE_P(
    Rows, Destination,
    ::testing::Values(
        DestinationCase{"/a/b%20c.txt", "x:8080", 0, "/a/b c.txt"},
        DestinationCase{"http://tarvelo.local:8080/a%C3%B1o/", "tarvelo.local:8080", 0, "/año/"},
        DestinationCase{"http://127.0.0.1:8080", "127.0.0.1:8080", 0, "/"},
        DestinationCase{"http://[::1]:8080/x?q=1#f", "[::1]:8080", 0, "/x"},
        DestinationCase{"http://127.0.0.1/x", "127.0.0.1", 0, "/x"},            // both on 80
        DestinationCase{"https://127.0.0.1:443/x", "127.0.0.1", 0, "/x"},
        DestinationCase{"/a%2Fb", "x", 0, "/a/b"},                              // one decoding, as the gate expects
        DestinationCase{"/%2525", "x", 0, "/%25"},
        DestinationCase{"http://otro.example:8080/x", "tarvelo.local:8080", 502, ""},
        DestinationCase{"http://127.0.0.1:8081/x", "127.0.0.1:8080", 502, ""},
        DestinationCase{"http://127.0.0.1/x", "127.0.0.1:8080", 502, ""},
        DestinationCase{"http://ana@127.0.0.1:8080/x", "127.0.0.1:8080", 502, ""},
        DestinationCase{"http:///x", "127.0.0.1", 502, ""},
        DestinationCase{"http://127.0.0.1:99999999/x", "127.0.0.1", 400, ""},
        DestinationCase{"", "x", 400, ""},
        DestinationCase{"a/b", "x", 400, ""},
        DestinationCase{"ftp://127.0.0.1/x", "x", 400, ""},
        DestinationCase{"/x%", "x", 400, ""},
        DestinationCase{"/x%4", "x", 400, ""},
        DestinationCase{"/x%zz", "x", 400, ""},
        DestinationCase{"/x%00y", "x", 400, ""}));

} // namespace
