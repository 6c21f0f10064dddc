#include "DavXml.h"

#include <expat.h>

#include <memory>

namespace {

/// Elements in one body at most, and how deep they nest: a PROPFIND names a few dozen
/// properties, a PROPPATCH a few values.
constexpr size_t MaxElements = 4096;
constexpr size_t MaxDepth = 32;

// Expat reports a namespaced name as "URI<sep>local".
constexpr char NameSeparator = '\x01';

void SplitName(const char* Full, std::string& Namespace, std::string& Name) {
  std::string_view View(Full);
  const size_t Sep = View.find(NameSeparator);
  if (Sep == std::string_view::npos) {
    Namespace.clear();
    Name = View;
  } else {
    Namespace = View.substr(0, Sep);
    Name = View.substr(Sep + 1);
  }
}

struct TParse {
  XML_Parser Parser = nullptr;
  TXmlElement Root;
  bool HaveRoot = false;
  std::vector<TXmlElement*> Open;
  size_t Elements = 0;
  std::string Error;

  void Stop(std::string Why) {
    if (Error.empty()) Error = std::move(Why);
    XML_StopParser(Parser, XML_FALSE);
  }
};

void OnStart(void* Data, const XML_Char* Name, const XML_Char** Attributes) {
  auto& P = *static_cast<TParse*>(Data);
  if (++P.Elements > MaxElements || P.Open.size() >= MaxDepth) return P.Stop("El cuerpo XML es demasiado grande.");
  TXmlElement* Element = nullptr;
  if (P.Open.empty()) {
    P.HaveRoot = true;
    Element = &P.Root;
  } else {
    P.Open.back()->Children.emplace_back();
    Element = &P.Open.back()->Children.back();
  }
  SplitName(Name, Element->Namespace, Element->Name);
  for (const XML_Char** A = Attributes; A && A[0]; A += 2) {
    TXmlElement::TAttribute Attribute;
    SplitName(A[0], Attribute.Namespace, Attribute.Name);
    Attribute.Value = A[1];
    Element->Attributes.push_back(std::move(Attribute));
  }
  P.Open.push_back(Element);
}

void OnEnd(void* Data, const XML_Char*) {
  auto& P = *static_cast<TParse*>(Data);
  if (!P.Open.empty()) P.Open.pop_back();
}

void OnText(void* Data, const XML_Char* Text, int Length) {
  auto& P = *static_cast<TParse*>(Data);
  if (!P.Open.empty()) P.Open.back()->Text.append(Text, size_t(Length));
}

// A document type or an entity of its own is how a body makes the parser expand text
// without bound or reach for files: none has any business in these methods.
void OnDoctype(void* Data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<TParse*>(Data)->Stop("El cuerpo XML no puede declarar un tipo de documento.");
}

void OnEntity(void* Data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
              const XML_Char*, const XML_Char*) {
  static_cast<TParse*>(Data)->Stop("El cuerpo XML no puede declarar entidades.");
}

/// An attribute value escaped: a literal tab or line break would read back as a space.
std::string AttributeEscape(std::string_view Value) {
  std::string Out;
  for (char C : XmlEscape(Value)) {
    if (C == '\n') Out += "&#10;";
    else if (C == '\t') Out += "&#9;";
    else Out += C;
  }
  return Out;
}

/// "n3:" for the fourth namespace declared on an element.
std::string NumberedPrefix(size_t Index) {
  std::string Prefix(1, 'n');
  Prefix += std::to_string(Index);
  Prefix.push_back(':');
  return Prefix;
}

/// Adds `Namespace` to the declarations written on the element, giving it a prefix.
std::string PrefixFor(const std::string& Namespace, std::vector<std::string>& Declared) {
  if (Namespace.empty()) return {};
  // Bound to "xml" by the namespaces rule itself (xml:lang, xml:space); never declared.
  if (Namespace == "http://www.w3.org/XML/1998/namespace") return "xml:";
  for (size_t I = 0; I < Declared.size(); ++I)
    if (Declared[I] == Namespace) return NumberedPrefix(I);
  Declared.push_back(Namespace);
  return NumberedPrefix(Declared.size() - 1);
}

void Write(const TXmlElement& E, std::vector<std::string>& Declared, bool Outermost, std::string& Out) {
  const size_t Before = Declared.size();
  const std::string Name = PrefixFor(E.Namespace, Declared) + E.Name;
  std::string Attributes;
  for (const auto& A : E.Attributes)
    Attributes += " " + PrefixFor(A.Namespace, Declared) + A.Name + "=\"" + AttributeEscape(A.Value) + "\"";
  std::string Inner = XmlEscape(E.Text);
  for (const TXmlElement& Child : E.Children) Write(Child, Declared, false, Inner);
  Out += "<" + Name;
  // The namespaces this element brings in, declared on it; its children declare their own.
  for (size_t I = Outermost ? 0 : Before; I < Declared.size(); ++I)
    Out += " xmlns:n" + std::to_string(I) + "=\"" + AttributeEscape(Declared[I]) + "\"";
  Out += Attributes;
  if (Inner.empty()) {
    Out += "/>";
  } else {
    Out += ">" + Inner + "</" + Name + ">";
  }
  if (!Outermost) Declared.resize(Before);
}

} // namespace

const TXmlElement* TXmlElement::Child(std::string_view ANamespace, std::string_view AName) const {
  for (const TXmlElement& C : Children)
    if (C.Is(ANamespace, AName)) return &C;
  return nullptr;
}

TXmlResult ParseDavBody(std::string_view Body) {
  TXmlResult Result;
  if (Body.size() > MaxDavBody) {
    Result.Error = "El cuerpo XML es demasiado grande.";
    return Result;
  }
  TParse P;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> Parser(
      XML_ParserCreateNS(nullptr, NameSeparator), XML_ParserFree);
  if (!Parser) {
    Result.Error = "No se pudo leer el cuerpo XML.";
    return Result;
  }
  P.Parser = Parser.get();
  XML_SetUserData(P.Parser, &P);
  XML_SetElementHandler(P.Parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(P.Parser, OnText);
  XML_SetStartDoctypeDeclHandler(P.Parser, OnDoctype);
  XML_SetEntityDeclHandler(P.Parser, OnEntity);
  // No external entity is ever fetched (there is no handler for them), and none is declared.
  XML_SetParamEntityParsing(P.Parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const XML_Status Status = XML_Parse(P.Parser, Body.data(), int(Body.size()), XML_TRUE);
  if (!P.Error.empty()) {
    Result.Error = P.Error;
  } else if (Status != XML_STATUS_OK || !P.HaveRoot) {
    Result.Error = "El cuerpo XML no está bien formado.";
  } else {
    Result.Root = std::move(P.Root);
  }
  return Result;
}

std::string XmlEscape(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (char C : Text) {
    switch (C) {
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '&': Out += "&amp;"; break;
      case '"': Out += "&quot;"; break;
      case '\'': Out += "&apos;"; break;
      case '\r': Out += "&#13;"; break;
      default: Out += C;
    }
  }
  return Out;
}

std::string_view TrimXmlSpace(std::string_view Text) {
  const auto Space = [](char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; };
  while (!Text.empty() && Space(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && Space(Text.back())) Text.remove_suffix(1);
  return Text;
}

std::string WriteXml(const TXmlElement& Element) {
  std::vector<std::string> Declared;
  std::string Out;
  Write(Element, Declared, true, Out);
  return Out;
}
