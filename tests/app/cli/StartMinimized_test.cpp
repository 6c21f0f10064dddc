// The option of a minimised start: the window's alone, beside the toolkit's own options, and
// refused with any command of the command line.
#include "CommandLine.h"
#include "CommandLineRefusals.h"

#include <gtest/gtest.h>

namespace {

TEST(StartMinimized, IsLeftToTheWindow) {
  const std::vector<std::string> Window[] = {
    {"--minimizada"}, {"--minimizada", "-platform", "offscreen"}, {"-style=fusion", "--minimizada"},
  };
  for (const auto& Args : Window) {
    SCOPED_TRACE(Args.front());
    EXPECT_EQ(ParseCommandLine(Args).Mode, TCommandLine::None);
    EXPECT_TRUE(StartsMinimized(Args));
  }
  for (const std::vector<std::string>& Args : {std::vector<std::string>{}, {"-platform", "offscreen"}})
    EXPECT_FALSE(StartsMinimized(Args));
}

TEST(StartMinimized, IsRefusedWithACommand) {
  const std::pair<std::vector<std::string>, std::string> Refused[] = {
    {{"--headless", "--minimizada"}, "--minimizada solo vale para la ventana, sin otras opciones"},
    {{"--minimizada", "--add-user", "ana"}, "--minimizada solo vale para la ventana, sin otras opciones"},
    {{"--minimizada", "-p", "8080"}, "--minimizada solo vale para la ventana, sin otras opciones"},
    {{"--minimizada=1"}, "Opción desconocida: --minimizada=1"},
  };
  for (const auto& [Args, Message] : Refused) ExpectRefused(Args, Message);
}

} // namespace
