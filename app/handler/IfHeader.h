// The If header of the file-manager methods read into its lists: the conditions a client
// puts on a write (the lock tokens it holds, the entity tags it saw). Text from anyone on the
// network: the reading is bounded and refuses what the grammar does not allow. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TIfCondition {
  bool Not = false;
  /// A state token ("<opaquelocktoken:...>", "<DAV:no-lock>") or an entity tag ("[...]").
  bool IsEntityTag = false;
  /// Without its brackets: the token's URI, or the entity tag as written (quotes, "W/").
  std::string Value;

  bool operator==(const TIfCondition&) const = default;
};

struct TIfList {
  /// The resource a tagged list is about, as written between "<" and ">"; empty for an
  /// untagged list, which is about the request's own target.
  std::string Resource;
  std::vector<TIfCondition> Conditions;

  bool operator==(const TIfList&) const = default;
};

/// What one header may hold at most; past it the header is refused as malformed.
inline constexpr size_t MaxIfLists = 64;
inline constexpr size_t MaxIfConditions = 256;   // in all lists together

/// The lists of `Header` in their order; nullopt when it does not follow the grammar (an
/// empty list, a bracket left open, tagged and untagged lists mixed, text between lists,
/// more than the caps). An empty or blank header gives no lists.
std::optional<std::vector<TIfList>> ParseIfHeader(std::string_view Header);

/// The lists written back as a header reads them (for tests and the fuzz target).
std::string WriteIfHeader(const std::vector<TIfList>& Lists);
