/*
 * Splits a raw HTTP answer into status, header lines, header block and body, passing over interim
 * answers, and counts header lines by exact name.
 */
#include "HttpReply.h"

#include <cctype>
#include <cstdlib>

namespace testsupport {

int THttpAnswer::Count(const std::string& Name) const {
  int N = 0;
  for (const auto& L : Lines) N += L.first == Name;
  return N;
}

THttpAnswer ParseAnswer(const std::string& Raw) {
  THttpAnswer A;
  size_t Start = 0;
  for (;;) {
    const size_t End = Raw.find("\r\n\r\n", Start);
    const std::string Head = Raw.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
    A = THttpAnswer();
    size_t LineEnd = Head.find("\r\n");
    A.StatusLine = Head.substr(0, LineEnd);
    if (A.StatusLine.rfind("HTTP/", 0) == 0 && A.StatusLine.find(' ') != std::string::npos)
      A.Status = std::atoi(A.StatusLine.c_str() + A.StatusLine.find(' ') + 1);
    while (LineEnd != std::string::npos) {
      const size_t Next = Head.find("\r\n", LineEnd + 2);
      const std::string Line = Head.substr(LineEnd + 2, Next == std::string::npos ? std::string::npos : Next - LineEnd - 2);
      LineEnd = Next;
      const size_t Colon = Line.find(':');
      if (Colon == std::string::npos) continue;
      std::string Name = Line.substr(0, Colon);
      // Only spaces before the value are dropped; tabs and trailing blanks stay.
      const size_t V = Line.find_first_not_of(' ', Colon + 1);
      std::string Value = V == std::string::npos ? "" : Line.substr(V);
      A.Lines.emplace_back(Name, Value);
      for (char& C : Name) C = char(std::tolower(static_cast<unsigned char>(C)));
      // Repeated names overwrite each other here, while Lines keeps each one with its name as
      // sent.
      A.Headers[Name] = Value;
    }
    if (End != std::string::npos) {
      A.HeaderBlock = Raw.substr(Start, End + 4 - Start);
      A.Body = Raw.substr(End + 4);
    }
    // With "HTTP/1.1 100 Continue" the blank line is found at 21, so parsing restarts at 25 with a
    // fresh answer. Without a blank line, HeaderBlock and Body stay empty.
    if (A.Status >= 200 || End == std::string::npos) return A;
    Start = End + 4;
  }
}

} // namespace testsupport
