/*
 * Tests the command-line parser, link building and capability detection. parseOptions returns an
 * empty optional for any usage error, and reading stops at the first one. Value options take
 * either "--name value" or "--name=value". Boolean flags reject an attached value, and the last
 * value given wins. computeCaps is fed a fake environment lookup, so each case is independent of
 * the real process environment.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ui/console_setup.h"
#include "ui/options.h"

namespace {

// Used when no --api option is given.
const std::string kDefault = "https://api.dravik.example";

// Passes the fixed default so each test only spells out its arguments.
std::optional<Options> parse(std::vector<std::string> args) { return parseOptions(args, kDefault); }

TEST(ParseOptions, DefaultsWithoutArguments) {
  const auto o = parse({});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->apiBase, kDefault);
  EXPECT_FALSE(o->lang.has_value());
  EXPECT_TRUE(o->animate);
  EXPECT_FALSE(o->plain || o->noWait || o->diagnose);
}

TEST(ParseOptions, ReadsFlagsAndValuesInBothForms) {
  // A flag may repeat, and --preview takes any word as its value.
  const auto o = parse({"--plain", "--no-anim", "--api=https://a.example", "--lang", "es", "--no-wait", "--diagnose",
                        "--preview", "anything", "--plain"});
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->plain);
  EXPECT_FALSE(o->animate);
  EXPECT_TRUE(o->noWait);
  EXPECT_TRUE(o->diagnose);
  EXPECT_EQ(o->apiBase, "https://a.example");
  EXPECT_EQ(o->lang, Lang::spanish);
  EXPECT_EQ(o->preview, "anything");

  // The last value wins; a value may itself look like an option.
  const auto last = parse({"--api", "https://one", "--api", "--plain", "--lang=en"});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->apiBase, "--plain");
  EXPECT_FALSE(last->plain);
  EXPECT_EQ(last->lang, Lang::english);
  // Unlike --api, an empty --preview value is accepted.
  EXPECT_EQ(parse({"--preview="})->preview, "");
}

TEST(ParseOptions, UsageErrors) {
  // The cases cover missing or empty --api, a language other than exactly "en" or "es", a value
  // attached to a flag, bare words, unknown, single-dash or uppercase names, and an error that
  // comes after valid options.
  const std::vector<std::vector<std::string>> errors = {
      {"--api"},          {"--api="},          {"--api", ""},       {"--lang", "EN"},  {"--lang=es-ES"},
      {"--lang"},         {"--no-wait=1"},     {"--plain=yes"},     {"word"},          {"=x"},
      {"--bogus", "x"},   {"-plain"},          {"--PLAIN"},         {"--diagnose", "--lang=de"},
      {"--plain", "--api=", "--diagnose"},
  };
  for (const auto& args : errors) {
    std::string joined;
    for (const auto& a : args) joined += "[" + a + "]";
    EXPECT_FALSE(parse(args).has_value()) << joined;
  }
}

TEST(ParseOptions, FirstErrorEndsReadingSoLaterArgumentsDoNotMatter) {
  EXPECT_FALSE(parse({"oops", "--api", "https://ok"}).has_value());
  // The --api value is taken as given, with no check that it looks like an address.
  EXPECT_TRUE(parse({"--diagnose", "--api", "http://not-checked-here"}).has_value());
}

TEST(Links, BuiltFromTheDomain) {
  const ui::Links links = ui::makeLinks("example.org");
  EXPECT_EQ(links.termsUrl, "https://example.org/terms");
  EXPECT_EQ(links.siteUrl, "https://example.org");
  EXPECT_EQ(links.domain, "example.org");
}

TEST(Caps, FollowTerminalAndEnvironment) {
  struct Case {
    const char* name;
    bool vt;
    bool anim;
    std::map<std::string, std::string> env;
    ui::Caps expected;  // trueColor, color, unicode, animate
  };
  // Empty variables count as unset. Without VT support there is no colour or animation. NO_COLOR
  // with a value turns off colour, true colour and animation. DRAVIK_COLOR16 drops only true
  // colour. Unicode comes from WT_SESSION, ConEmuANSI=ON (even without VT), MSYSTEM or an xterm
  // TERM.
  const Case cases[] = {
      {"plain console", false, true, {}, {false, false, false, false}},
      {"vt", true, true, {}, {true, true, false, true}},
      {"no anim", true, false, {}, {true, true, false, false}},
      {"NO_COLOR empty", true, true, {{"NO_COLOR", ""}}, {true, true, false, true}},
      {"NO_COLOR set", true, true, {{"NO_COLOR", "1"}}, {false, false, false, false}},
      {"16 colours", true, true, {{"DRAVIK_COLOR16", "1"}}, {false, true, false, true}},
      {"16 colours empty", true, true, {{"DRAVIK_COLOR16", ""}}, {true, true, false, true}},
      {"windows terminal", true, true, {{"WT_SESSION", "x"}}, {true, true, true, true}},
      {"WT_SESSION empty", true, true, {{"WT_SESSION", ""}}, {true, true, false, true}},
      {"conemu", false, true, {{"ConEmuANSI", "ON"}}, {false, false, true, false}},
      {"msys", true, true, {{"MSYSTEM", "MINGW64"}}, {true, true, true, true}},
      {"xterm without colour", true, true, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, {false, false, true, false}},
      {"other term", true, true, {{"TERM", "vt100"}}, {true, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup returns nullptr for names missing from the case's map, the way getenv does for an
    // unset variable.
    const ui::Caps caps = ui::computeCaps(c.vt, c.anim, [&c](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(caps.trueColor, c.expected.trueColor);
    EXPECT_EQ(caps.color, c.expected.color);
    EXPECT_EQ(caps.unicode, c.expected.unicode);
    EXPECT_EQ(caps.animate, c.expected.animate);
  }
}

}  // namespace
