// The Destination header of COPY and MOVE read into a document of this server: an absolute
// URL whose authority this server answers on the port the request came to, or an absolute
// path; percent-decoded once, as the engine decodes a request's own target. Plain function
// over bytes; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

struct TDavDestination {
  /// 0, or the status that refuses it: 400 malformed (or missing), 502 another server.
  int Refusal = 0;
  /// The path, decoded, beginning with "/", without query or fragment, with no NUL.
  std::string Document;
};

/// `Host` is the request's Host header; `Ours` says whether an authority names this server
/// (TServerState::AnswersHostName), asked only of one without "/" or "@".
TDavDestination ParseDestination(std::string_view Value, std::string_view Host,
                                 const std::function<bool(std::string_view)>& Ours);
