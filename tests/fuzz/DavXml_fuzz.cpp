// XML bodies of any bytes through the file-manager methods' reader: a body it reads is
// written back as XML that reads again into the same tree and writes again the same bytes
// (what PROPPATCH stores and PROPFIND gives back), and a refusal always says why.
#include "DavXml.h"
#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool Same(const TXmlElement& A, const TXmlElement& B) {
  if (A.Namespace != B.Namespace || A.Name != B.Name || A.Text != B.Text || A.Attributes.size() != B.Attributes.size() ||
      A.Children.size() != B.Children.size())
    return false;
  for (size_t I = 0; I < A.Attributes.size(); ++I) {
    const auto &X = A.Attributes[I], &Y = B.Attributes[I];
    if (X.Namespace != Y.Namespace || X.Name != Y.Name || X.Value != Y.Value) return false;
  }
  for (size_t I = 0; I < A.Children.size(); ++I)
    if (!Same(A.Children[I], B.Children[I])) return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Body(reinterpret_cast<const char*>(Data), Size);
  const TXmlResult Read = ParseDavBody(Body);
  FUZZ_CHECK(Read.Root.has_value() == Read.Error.empty());
  if (!Read.Root) return 0;
  const std::string Written = WriteXml(*Read.Root);
  // Every element declares the namespaces it brings, so the writing may outgrow the cap.
  if (Written.size() > MaxDavBody) return 0;
  const TXmlResult Again = ParseDavBody(Written);
  FUZZ_CHECK(Again.Root);
  FUZZ_CHECK(Same(*Read.Root, *Again.Root));
  FUZZ_CHECK(WriteXml(*Again.Root) == Written);
  for (const TXmlElement& Child : Read.Root->Children) {
    const std::string Property = WriteXml(Child);
    const TXmlResult Stored = ParseDavBody(Property);
    FUZZ_CHECK(Property.size() > MaxDavBody || (Stored.Root && Same(Child, *Stored.Root)));
  }
  return 0;
}
