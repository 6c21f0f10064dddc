// Reading a new user's password: typed twice with the echo off on a terminal, or one line
// of standard input when that is no terminal. Main thread of the command line only.
#pragma once

#include <string>

/// One line from standard input without its line end; false at the end of input with
/// nothing read.
bool ReadInputLine(std::string& Line);

/// The password for a new user. False (with the message shown) when the two typings on a
/// terminal differ. A break while the echo is off switches it back on first.
bool ReadNewPassword(std::string& Password);
