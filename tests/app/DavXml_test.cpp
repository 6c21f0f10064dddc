/*
 * Checks that DAV request bodies parse into a tree of namespaced elements and that the tree
 * survives being written out again. ParseDavBody yields either a Root or an Error, so the tests
 * assert Root before reading through it and print Error when it is absent. The refusal test feeds
 * bodies that must give no tree, while the round-trip tests pass an element through WriteXml and
 * parse the result a second time. Comparing the second tree rather than the written text leaves
 * the writer free to choose its own prefixes.
 */
#include "DavXml.h"

#include <gtest/gtest.h>

namespace {

std::string Repeat(const std::string& Piece, int Count) {
  std::string S;
  for (int I = 0; I < Count; ++I) S += Piece;
  return S;
}

TEST(DavXml, ReadsNamesWithTheirNamespacesTextAndChildren) {
  TXmlResult R = ParseDavBody(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<D:propfind xmlns:D=\"DAV:\" xmlns:z=\"http://ns.example.com/z/\">"
      "<D:prop><D:getetag/><z:Authors>A &amp; B &#xf1;</z:Authors><plain/></D:prop></D:propfind>");
  ASSERT_TRUE(R.Root) << R.Error;
  EXPECT_TRUE(R.Root->Is(DavNamespace, "propfind"));
  const TXmlElement* Prop = R.Root->Child(DavNamespace, "prop");
  // Stops the test here on a null child, because the lines below read through the pointer.
  ASSERT_NE(Prop, nullptr);
  ASSERT_EQ(Prop->Children.size(), 3u);
  EXPECT_TRUE(Prop->Children[0].Is("DAV:", "getetag"));
  EXPECT_TRUE(Prop->Children[1].Is("http://ns.example.com/z/", "Authors"));
  // Both references are decoded in the text: &amp; becomes a plain ampersand, and &#xf1; becomes
  // U+00F1, which is the two bytes c3 b1 in UTF-8.
  EXPECT_EQ(Prop->Children[1].Text, "A & B \xc3\xb1");
  // No default xmlns is in scope, so an unprefixed name has the empty namespace and does not
  // inherit DAV: from its parent.
  EXPECT_TRUE(Prop->Children[2].Is("", "plain"));
  EXPECT_EQ(Prop->Child("DAV:", "missing"), nullptr);
}

TEST(DavXml, RefusesWhatABodyFromTheNetworkMustNotDo) {
  struct TCase {
    const char* Name;
    std::string Body;
  };
  // The last three rows are well-formed XML and fail on limits alone: 40 nested elements, 5001
  // elements in all, and a body 7 bytes over MaxDavBody, since the tags add 3 + 4 bytes to the
  // text.
  const TCase Cases[] = {
      {"doctype", "<!DOCTYPE x [<!ELEMENT x ANY>]><x/>"},
      {"entity expansion", "<!DOCTYPE x [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><x>&b;</x>"},
      {"external entity", "<!DOCTYPE x SYSTEM \"file:///etc/passwd\"><x/>"},
      {"malformed", "<D:propfind xmlns:D=\"DAV:\"><D:prop></D:propfind>"},
      {"unbound prefix", "<D:propfind/>"},
      {"no element", "   "},
      {"two roots", "<a/><b/>"},
      {"too deep", Repeat("<a>", 40) + Repeat("</a>", 40)},
      {"too many elements", "<a>" + Repeat("<b/>", 5000) + "</a>"},
      {"too large", "<a>" + std::string(MaxDavBody, 'x') + "</a>"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TXmlResult R = ParseDavBody(C.Body);
    EXPECT_FALSE(R.Root);
    EXPECT_FALSE(R.Error.empty());
  }
}

TEST(DavXml, AnElementWrittenBackReadsAsTheSameTree) {
  // The x and y prefixes are declared on D:prop, outside the element written back below. WriteXml
  // must therefore supply the declarations itself, or the second parse would meet unbound
  // prefixes.
  const std::string Body =
      "<D:prop xmlns:D=\"DAV:\" xmlns:x=\"http://example.com/ns\" xmlns:y=\"urn:y\">"
      "<x:valnspace><y:inner attr=\"1 &lt; 2\">text &amp; more</y:inner><x:empty/></x:valnspace></D:prop>";
  TXmlResult R = ParseDavBody(Body);
  ASSERT_TRUE(R.Root) << R.Error;
  const TXmlElement& Value = R.Root->Children.at(0);
  const std::string Written = WriteXml(Value);
  TXmlResult Again = ParseDavBody(Written);
  ASSERT_TRUE(Again.Root) << Again.Error << "\n" << Written;
  EXPECT_TRUE(Again.Root->Is("http://example.com/ns", "valnspace"));
  ASSERT_EQ(Again.Root->Children.size(), 2u);
  const TXmlElement& Inner = Again.Root->Children[0];
  EXPECT_TRUE(Inner.Is("urn:y", "inner"));
  EXPECT_EQ(Inner.Text, "text & more");
  ASSERT_EQ(Inner.Attributes.size(), 1u);
  EXPECT_EQ(Inner.Attributes[0].Value, "1 < 2");
  EXPECT_TRUE(Again.Root->Children[1].Is("http://example.com/ns", "empty"));
}

} // namespace

TEST(DavXml, AttributeValuesWithLineBreaksAndTabsReadBackAsTheyWere) {
  // A literal break or tab in an attribute reads as a space: written, they must be references.
  TXmlResult R = ParseDavBody("<z:v xmlns:z=\"urn:z\" a=\"1&#10;2&#9;3&#13;4\">x&#10;y</z:v>");
  ASSERT_TRUE(R.Root) << R.Error;
  // The xmlns:z declaration is not counted as an attribute, which leaves just a.
  ASSERT_EQ(R.Root->Attributes.size(), 1u);
  EXPECT_EQ(R.Root->Attributes[0].Value, "1\n2\t3\r4");
  TXmlResult Again = ParseDavBody(WriteXml(*R.Root));
  ASSERT_TRUE(Again.Root) << Again.Error;
  EXPECT_EQ(Again.Root->Attributes.at(0).Value, "1\n2\t3\r4") << WriteXml(*R.Root);
  EXPECT_EQ(Again.Root->Text, "x\ny");
}

TEST(DavXml, TheXmlPrefixIsWrittenAsItselfWithoutADeclaration) {
  TXmlResult R = ParseDavBody("<z:v xmlns:z=\"urn:z\" xml:lang=\"es\">hola</z:v>");
  ASSERT_TRUE(R.Root) << R.Error;
  const std::string Written = WriteXml(*R.Root);
  EXPECT_NE(Written.find(" xml:lang=\"es\""), std::string::npos) << Written;
  TXmlResult Again = ParseDavBody(Written);
  ASSERT_TRUE(Again.Root) << Again.Error << "\n" << Written;
  // The xml prefix is bound to this namespace by the XML standard itself, so it resolves with no
  // xmlns:xml in the text.
  EXPECT_EQ(Again.Root->Attributes.at(0).Namespace, "http://www.w3.org/XML/1998/namespace");
}
