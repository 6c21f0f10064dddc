// The link options of the command line as they are read: the three commands with their
// options, the port of the printed addresses, and every refusal naming its option.
#include "CommandLine.h"
#include "CommandLineRefusals.h"

#include <gtest/gtest.h>

TEST(LinkOptions, AreReadWithTheirValues) {
  // The options of a link may come before the command they belong to: --expires is read first
  // here, so the check that it fits the command has to wait until the whole line is known.
  TCommandLine Line = ParseCommandLine({"--expires", "30d", "--make-link", "fotos", "--max-downloads=4",
                                        "--upload-only", "-p", "8080", "--settings", "t.ini"});
  EXPECT_EQ(Line.Mode, TCommandLine::Links);
  EXPECT_EQ(Line.Link.Action, TLinkCommand::Make);
  EXPECT_EQ(Line.Link.Subject, "fotos");
  EXPECT_EQ(Line.Link.Expires, "30d");
  EXPECT_EQ(Line.Link.MaxDownloads, 4);
  EXPECT_TRUE(Line.Link.UploadOnly);
  // With a link command the port lands in Link.Port, where it serves the printed addresses.
  EXPECT_EQ(Line.Link.Port, 8080);
  EXPECT_EQ(Line.SettingsFile, "t.ini");

  Line = ParseCommandLine({"--make-link", "a.txt", "--expires", "2099-12-31"});
  // An accepted expiry is kept as the text that was typed, be it a period or a date; the parser
  // checks it but does not turn it into a moment.
  EXPECT_EQ(Line.Link.Expires, "2099-12-31");
  // Port and MaxDownloads are optional, so leaving them out is different from giving any number.
  EXPECT_FALSE(Line.Link.Port);
  EXPECT_FALSE(Line.Link.MaxDownloads);
  EXPECT_FALSE(Line.Link.UploadOnly);

  Line = ParseCommandLine({"--list-links"});
  EXPECT_EQ(Line.Link.Action, TLinkCommand::List);
  Line = ParseCommandLine({"--revoke-link=1a2b3c4d"});
  EXPECT_EQ(Line.Link.Action, TLinkCommand::Revoke);
  EXPECT_EQ(Line.Link.Subject, "1a2b3c4d");
}

TEST(LinkOptions, RefuseWhatDoesNotFit) {
  // Dates are compared with the current day, hence a year long past in the refused row and a
  // distant one in the accepted case above. In `--max-downloads -2` the dash does not make the
  // argument an option: it is taken as the value and refused for its size. The -p option goes with
  // --make-link but not with --list-links. Two commands together give the same message whichever
  // they are, even if it does not name them.
  const std::pair<std::vector<std::string>, std::string> Refused[] = {
    {{"--make-link"}, "Falta el valor de --make-link"},
    {{"--make-link="}, "Falta el valor de --make-link"},
    {{"--revoke-link"}, "Falta el valor de --revoke-link"},
    {{"--list-links=1"}, "--list-links no lleva valor"},
    {{"--make-link", "a", "--upload-only=1"}, "--upload-only no lleva valor"},
    {{"--make-link", "a", "--list-links"}, "Use solo una de --headless, --add-user y --del-user"},
    {{"--make-link", "a", "--headless"}, "Use solo una de --headless, --add-user y --del-user"},
    {{"--upload-only"}, "--upload-only solo vale con --make-link."},
    {{"--list-links", "--max-downloads", "3"}, "--max-downloads solo vale con --make-link."},
    {{"--headless", "--expires", "1d"}, "--expires solo vale con --make-link."},
    {{"--make-link", "a", "--expires", "1w"},
     "--expires: «1w» no es 1h, 1d, 7d, 30d ni una fecha AAAA-MM-DD que no haya pasado."},
    {{"--make-link", "a", "--expires", "2001-01-01"},
     "--expires: «2001-01-01» no es 1h, 1d, 7d, 30d ni una fecha AAAA-MM-DD que no haya pasado."},
    {{"--make-link", "a", "--max-downloads", "0"}, "--max-downloads: «0» no es un número entero mayor que 0."},
    {{"--make-link", "a", "--max-downloads", "-2"}, "--max-downloads: «-2» no es un número entero mayor que 0."},
    {{"--make-link", "a", "--max-downloads", "3x"}, "--max-downloads: «3x» no es un número entero mayor que 0."},
    {{"--make-link", "a", "-l"}, "-l solo vale con --headless"},
    {{"--list-links", "-p", "80"}, "-p solo vale con --headless"},
    {{"--make-link", "a", "b"}, "Argumento inesperado: b"},
  };
  for (const auto& [Args, Message] : Refused) ExpectRefused(Args, Message);
}
