#include "FolderListing.h"

#include <algorithm>
#include <filesystem>
#include <vector>

std::string HtmlEscape(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (char C : Text) {
    switch (C) {
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '"': Out += "&quot;"; break;
      case '\'': Out += "&#39;"; break;
      default: Out += C;
    }
  }
  return Out;
}

std::string PercentEncodePath(std::string_view Path) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string Out;
  for (char C : Path) {
    auto B = static_cast<unsigned char>(C);
    if ((B >= 'A' && B <= 'Z') || (B >= 'a' && B <= 'z') || (B >= '0' && B <= '9') || B == '-' || B == '.' ||
        B == '_' || B == '~' || B == '/') {
      Out += C;
    } else {
      Out += '%';
      Out += Hex[B >> 4];
      Out += Hex[B & 15];
    }
  }
  return Out;
}

std::string FolderListingPage(const std::string& Folder, const std::string& Document) {
  namespace fs = std::filesystem;
  std::string Base = Document;
  if (Base.empty() || Base.back() != '/') Base += '/';
  if (Base.front() != '/') Base.insert(Base.begin(), '/');

  std::error_code Ec;
  fs::directory_iterator It(Folder, Ec);
  if (Ec) throw EFOpenError(Folder, Ec.value());
  std::vector<std::string> Folders, Files;
  for (; It != fs::directory_iterator(); It.increment(Ec)) {
    if (Ec) break;
    std::error_code TypeEc;
    std::string Name = It->path().filename().string();
    if (It->is_directory(TypeEc)) Folders.push_back(Name);
    else if (It->is_regular_file(TypeEc)) Files.push_back(Name);
    // Broken links, sockets and pipes are nothing a browser could fetch.
  }
  std::sort(Folders.begin(), Folders.end());
  std::sort(Files.begin(), Files.end());

  std::string Title = HtmlEscape(Format(SListingTitle.Text().c_str(), Base.c_str()));
  std::string Page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + Title +
                     "</title></head>\n<body><h1>" + Title + "</h1>\n<ul>\n";
  if (Base != "/") {
    std::string Parent = Base.substr(0, Base.rfind('/', Base.size() - 2) + 1);
    Page += "<li><a href=\"" + HtmlEscape(PercentEncodePath(Parent)) + "\">../</a></li>\n";
  }
  auto Item = [&](const std::string& Name, bool IsFolder) {
    std::string Shown = Name + (IsFolder ? "/" : "");
    Page += "<li><a href=\"" + HtmlEscape(PercentEncodePath(Base + Shown)) + "\">" + HtmlEscape(Shown) + "</a></li>\n";
  };
  for (const auto& F : Folders) Item(F, true);
  for (const auto& F : Files) Item(F, false);
  Page += "</ul>\n</body></html>\n";
  return Page;
}
