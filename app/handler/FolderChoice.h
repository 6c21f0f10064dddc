// Several members of a listed folder chosen on its page and sent as one .zip: the query
// "zip&sel=NAME&sel=NAME...", a link the browser downloads by itself. Plain functions; any
// thread.
#pragma once

#include "AddressSlots.h"

#include <string>
#include <string_view>
#include <vector>

class TServerState;
struct TServingOptions;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

struct TChosenMembers {
  /// The query is "zip" with at least one "sel=" beside it (and nothing else).
  bool Asked = false;
  /// A name is no member's name: empty, ".", "..", or with a "/" or a NUL in it.
  bool Bad = false;
  /// Each "sel=" value, "+" as a space and then percent-decoded, in order, each once.
  std::vector<std::string> Names;
};
TChosenMembers ChosenMembersFrom(std::string_view Query);

/// When the request chooses members (ChosenMembersFrom), answers with their archive named
/// `Name` as AnswerFolder answers the whole folder's, Content-Length known before the body,
/// the producer holding `Slot`; a name that is no member's is 400 and one the path gate
/// refuses or that is not there 404, with nothing sent of the archive. False when the
/// request chooses nothing: the whole folder is asked for.
bool AnswerChosenArchive(TServerState& State, const TServingOptions& Serving, const TIdHTTPRequestInfo& ARequestInfo,
                         TIdHTTPResponseInfo& AResponseInfo, const std::string& Root, const std::string& Folder,
                         const std::string& Document, const std::string& Name, TAddressSlots::TSlot& Slot);

/// The listing's control that starts choosing, its style, and its bar and script (the bar
/// that counts the chosen and downloads them; while choosing, a tap on a row chooses it).
std::string_view ChooseButton();
std::string_view ChooseStyle();
std::string_view ChooseScript();
