#include "app/command_line.h"

#include <gtest/gtest.h>

namespace wayfern::app {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> arguments;
  CommandLine expected;
};

CommandLine With(auto change) {
  CommandLine line;
  change(line);
  return line;
}

TEST(CommandLineTest, Table) {
  const Case cases[] = {
      {"nothing", {}, {}},
      {"background", {"--background"}, With([](auto& l) { l.background = true; })},
      {"version after options", {"--background", "--selftest", "--version"}, With([](auto& l) {
         l.background = true;
         l.selfTest = true;
         l.version = true;
       })},
      {"version first ignores the rest",
       {"--version", "--background", "x.wayfern"},
       With([](auto& l) { l.version = true; })},
      {"import as last argument is ignored", {"--import"}, {}},
      {"import takes the next argument whatever it is",
       {"--import", "notes.txt"},
       With([](auto& l) { l.importPath = "notes.txt"; })},
      {"import consumes an option-looking argument",
       {"--import", "--background"},
       With([](auto& l) { l.importPath = "--background"; })},
      {"bare setup file keeps its case", {"C:/Setup/Office.WAYFERN"}, With([](auto& l) {
         l.importPath = "C:/Setup/Office.WAYFERN";
       })},
      {"later import path wins", {"a.wayfern", "--import", "b.txt"}, With([](auto& l) {
         l.importPath = "b.txt";
       })},
      {"bare file after import wins", {"--import", "b.txt", "c.Wayfern"}, With([](auto& l) {
         l.importPath = "c.Wayfern";
       })},
      {"later autostart option wins",
       {"--install-autostart", "--remove-autostart"},
       With([](auto& l) { l.autostart = AutostartChange::Off; })},
      {"options are case-sensitive", {"--BACKGROUND", "--Version", "--selfTest"}, {}},
      {"suffix alone is not enough when shorter", {"wayfern", ".wayfer"}, {}},
      {"just the suffix counts", {".wayfern"}, With([](auto& l) { l.importPath = ".wayfern"; })},
      {"garbage is ignored", {"", "-", "--", "\xff\xfe", std::string(100000, 'x')}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCommandLine(c.arguments), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace wayfern::app
