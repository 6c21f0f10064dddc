// What the command line's parser says of arguments it refuses, for the tests of its options.
#pragma once

#include "CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

/// The parser's message for `Args`, or "(accepted)".
inline std::string Refusal(const std::vector<std::string>& Args) {
  try {
    ParseCommandLine(Args);
  } catch (const ECommandLineError& E) {
    return E.Message;
  }
  return "(accepted)";
}

/// The parser refuses these arguments with exactly this message.
inline void ExpectRefused(const std::vector<std::string>& Args, const std::string& Message) {
  SCOPED_TRACE(Message);
  EXPECT_EQ(Refusal(Args), Message);
}
