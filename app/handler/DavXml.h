// The XML bodies of the file-manager methods (PROPFIND, PROPPATCH, LOCK) read into a small
// tree: names with their namespaces, text, children. Bodies come from anyone on the network:
// a DTD or entity declaration, malformed XML, a body past MaxDavBody, too deep a tree or too
// many elements are refused before anything is done. Plain functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Bytes of an XML body read at most; a larger one is refused unread.
inline constexpr size_t MaxDavBody = 64 * 1024;

struct TXmlElement {
  std::string Namespace;  // the namespace URI, empty for none
  std::string Name;       // the local name
  /// The text directly inside, as written (character references resolved).
  std::string Text;
  /// Attributes other than namespace declarations: {namespace, name, value}.
  struct TAttribute {
    std::string Namespace, Name, Value;
  };
  std::vector<TAttribute> Attributes;
  std::vector<TXmlElement> Children;

  bool Is(std::string_view ANamespace, std::string_view AName) const {
    return Namespace == ANamespace && Name == AName;
  }
  /// The first child with that name, or null.
  const TXmlElement* Child(std::string_view ANamespace, std::string_view AName) const;
};

/// "DAV:", the namespace of the methods' own elements.
inline constexpr std::string_view DavNamespace = "DAV:";

struct TXmlResult {
  std::optional<TXmlElement> Root;
  /// Why the body was refused (Spanish, for the answer's text); empty when it was read.
  std::string Error;
};

/// Reads `Body` (UTF-8, or the encoding its declaration names among those expat knows).
TXmlResult ParseDavBody(std::string_view Body);

/// `Element` written as XML that declares every namespace it uses (on the element itself),
/// text and attribute values escaped: a stored property given back as it came.
std::string WriteXml(const TXmlElement& Element);

/// Text escaped for XML content and attribute values.
std::string XmlEscape(std::string_view Text);

/// Whitespace at both ends dropped.
std::string_view TrimXmlSpace(std::string_view Text);
