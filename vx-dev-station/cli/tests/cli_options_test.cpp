// The command line of vx-station-cli: what parses into which options, and what is refused
// as wrong usage (exit status 2 with the usage text, nothing on the result stream).
#include "vx/cli/cli_options.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "vx/cli/cli.hpp"
#include "vx/cli/command_table.hpp"

namespace vx::cli {
namespace {

// The braces select the vector's iterator-pair constructor, since a pointer to a `const char*` is
// no `std::string`; each literal is then converted to a string of its own. Only C strings fit
// here, so a row that needs a computed word, such as the 65-character station name below, builds
// its vector directly.
std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(CliOptions, ParsesCommandsAndOptionsInAnyPosition) {
  // Rows are filled by position, so the order of these fields must match the order of the values
  // in the table. An empty optional means the option was not given, and the parser must leave it
  // empty rather than fill in a default.
  struct Case {
    std::vector<std::string> args;
    Command command;
    std::optional<std::string> reader;
    bool json;
    bool loop;
    // Given only together with --loop. A loop without a count stays empty, as in the `reinstall
    // --loop` row, and is not turned into 0 or 1.
    std::optional<int> count;
    std::optional<std::string> container;
    std::optional<std::string> containers;
    // Unlike the optionals this has a default: the rows without --attempts expect 3. The two that
    // set it use 10 and 1, the ends of the accepted range.
    int attempts;
  };
  // Options stand before the command, after it and on both sides, with values as `--name value`
  // and `--name=value`. "R 1" is a single word with a blank in it, as a shell passes a quoted
  // argument. --certs and --verbose appear in rows but have no field here, so for them the loop
  // shows only that they are accepted.
  const Case cases[] = {
      {words({"readers"}), Command::Readers, {}, false, false, {}, {}, {}, 3},
      {words({"--reader", "R 1", "--json", "identify"}), Command::Identify, "R 1", true, false, {}, {}, {}, 3},
      {words({"identify", "--json", "--reader=R 2"}), Command::Identify, "R 2", true, false, {}, {}, {}, 3},
      {words({"validate", "--loop", "--count", "4"}), Command::Validate, {}, false, true, 4, {}, {}, 3},
      {words({"reinstall", "--loop"}), Command::Reinstall, {}, false, true, {}, {}, {}, 3},
      {words({"provision", "--container", "c", "--certs", "k"}), Command::Provision, {}, false, false, {}, "c", {}, 3},
      {words({"production", "--certs=k", "--containers", "p", "--attempts", "10"}), Command::Production, {}, false,
       false, {}, {}, "p", 10},
      {words({"--verbose", "production", "--certs", "k", "--container", "c", "--attempts=1", "--loop", "--count=2"}),
       Command::Production, {}, false, true, 2, "c", {}, 1},
  };
  for (const auto& c : cases) {
    // The first word and the word count together tell apart rows that start alike. `front()` needs
    // at least one word, so an empty command line cannot be a row here.
    SCOPED_TRACE(c.args.front() + " ... (" + std::to_string(c.args.size()) + " words)");
    const auto options = parse_cli(c.args);
    // An assertion and not an expectation, because the checks below read through `options`. A
    // refused row therefore ends the whole test, and the rows after it do not run.
    ASSERT_TRUE(options.has_value()) << options.error();
    EXPECT_FALSE(options->help);
    EXPECT_EQ(options->command, c.command);
    EXPECT_EQ(options->reader, c.reader);
    EXPECT_EQ(options->json, c.json);
    EXPECT_EQ(options->loop, c.loop);
    EXPECT_EQ(options->count, c.count);
    EXPECT_EQ(options->container, c.container);
    EXPECT_EQ(options->containers, c.containers);
    EXPECT_EQ(options->attempts, c.attempts);
  }
  // Help is granted before the command's needs are checked: `production` alone would be refused
  // for its missing options, and `-h` comes with no command at all.
  EXPECT_TRUE(parse_cli(words({"production", "--help"}))->help);
  EXPECT_TRUE(parse_cli(words({"-h"}))->help);
}

// --reader once is the one reader; several times or --readers picc, a station of readers.
TEST(CliOptions, ReadersOfAStationAndItsName) {
  // `reader` and `station_readers` are never both filled. One --reader sets the first and leaves
  // the list empty; two or more go to the list and leave `reader` empty, so code that looks at
  // `reader` alone would miss a station.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> reader;
    std::vector<std::string> station_readers;
    bool every_picc_reader;
    std::optional<std::string> station_id;
  };
  // The list keeps the order of the command line: B, A, C stays so and is not sorted. The last row
  // shows that a station name does not by itself make a station of several readers.
  const Case cases[] = {
      {words({"production", "--loop", "--certs", "k", "--containers", "p", "--reader", "A", "--reader=B"}), {},
       {"A", "B"}, false, {}},
      {words({"ulvo", "--config", "u.toml", "--loop", "--reader", "B", "--reader", "A", "--reader", "C"}), {},
       {"B", "A", "C"}, false, {}},
      {words({"ulvo", "--config", "u.toml", "--loop", "--readers", "picc", "--station-id", "line 4 / seat 2"}), {}, {},
       true, "line 4 / seat 2"},
      {words({"validate", "--reader", "A", "--station-id=TPS-07"}), "A", {}, false, "TPS-07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " ... (" + std::to_string(c.args.size()) + " words)");
    const auto options = parse_cli(c.args);
    ASSERT_TRUE(options.has_value()) << options.error();
    EXPECT_EQ(options->reader, c.reader);
    EXPECT_EQ(options->station_readers, c.station_readers);
    EXPECT_EQ(options->every_picc_reader, c.every_picc_reader);
    // The expected value is derived from the row: true through the list in the first two rows,
    // true through the flag for `--readers picc`, and false for the single reader A.
    EXPECT_EQ(options->several_readers(), !c.station_readers.empty() || c.every_picc_reader);
    EXPECT_EQ(options->station_id, c.station_id);
  }
}

TEST(CliOptions, WrongUsageExitsWithTwoAndTheUsageText) {
  struct Case {
    std::vector<std::string> args;
    // Only a part of the error text is matched, so a row may give just the end of it, such as "not
    // '11'", once another row has pinned the full wording.
    const char* message;
  };
  // Numeric rows sit just outside the limits: 0 and 11 for attempts 1 to 10, 65 bytes for a name
  // of at most 64. In the "-1" row the word after --attempts is taken as its value despite the
  // leading dash. Where a row breaks two rules, it also fixes which is reported: `keys import
  // --profiles p.toml` lacks --token too, yet the option that does not apply is named.
  const Case cases[] = {
      {{}, "no command given"},
      {words({"format"}), "unknown command 'format'"},
      {words({"identify", "validate"}), "unexpected argument 'validate'"},
      {words({"--frob", "identify"}), "unknown option '--frob'"},
      {words({"identify", "--key", "00112233"}), "unknown option '--key'"},
      {words({"identify", "--reader"}), "--reader needs a value"},
      {words({"identify", "--reader="}), "--reader needs a value"},
      {words({"identify", "--json=yes"}), "--json takes no value"},
      {words({"identify", "--json", "--json"}), "--json given twice"},
      {words({"readers", "--loop"}), "--loop does not apply to readers"},
      {words({"identify", "--certs", "k"}), "--certs does not apply to identify"},
      {words({"provision", "--container", "c", "--certs", "k", "--attempts", "2"}),
       "--attempts does not apply to provision"},
      {words({"identify", "--count", "2"}), "--count needs --loop"},
      {words({"identify", "--loop", "--count", "0"}), "--count takes a whole number"},
      {words({"provision", "--container", "c"}), "provision needs --certs DIR"},
      {words({"production", "--certs", "k"}), "needs either --container DIR or --containers PARENT"},
      {words({"production", "--certs", "k", "--container", "c", "--containers", "p"}),
       "needs either --container DIR or --containers PARENT"},
      {words({"production", "--certs", "k", "--container", "c", "--attempts", "0"}), "--attempts takes a whole number from 1 to 10, not '0'"},
      {words({"production", "--certs", "k", "--container", "c", "--attempts", "11"}), "not '11'"},
      {words({"production", "--certs", "k", "--container", "c", "--attempts", "3x"}), "not '3x'"},
      {words({"production", "--certs", "k", "--container", "c", "--attempts", "-1"}), "not '-1'"},
      {words({"production", "--certs", "k", "--container", "c", "--reader", "A", "--reader", "B"}),
       "several readers need --loop"},
      {words({"validate", "--loop", "--reader", "A", "--reader", "B"}),
       "several readers apply to production and ulvo only, not validate"},
      {words({"production", "--loop", "--certs", "k", "--container", "c", "--reader", "A", "--reader", "A"}),
       "--reader 'A' given twice"},
      {words({"production", "--loop", "--certs", "k", "--container", "c", "--readers", "all"}),
       "--readers takes picc (every PICC reader), not 'all'"},
      {words({"production", "--loop", "--certs", "k", "--container", "c", "--readers", "picc", "--reader", "A"}),
       "--readers and --reader exclude each other"},
      {words({"identify", "--readers", "picc"}), "--readers does not apply to identify"},
      {words({"readers", "--station-id", "S"}), "--station-id does not apply to readers"},
      {words({"validate", "--station-id", "tab\there"}), "--station-id takes printable text of at most 64 bytes"},
      {{"validate", "--station-id", std::string(65, 's')}, "--station-id takes printable text of at most 64 bytes"},
      // Every bad value is wrong usage, the journal's too, before any journal is opened.
      {words({"journal", "--since", "yesterday-ish"}), "--since: "},
      {words({"journal", "--result", "won"}), "--result takes started, success, failed or interrupted, not 'won'"},
      {words({"journal", "--format", "json"}), "--format takes table, csv or jsonl, not 'json'"},
      {words({"journal", "stats", "--format", "jsonl"}), "--format takes table, csv or json, not 'jsonl'"},
      {words({"identify", "--wait", "x"}), "--wait takes a whole number from 0 to 3600, not 'x'"},
      {words({"identify", "--loop", "--wait", "2"}), "--wait applies without --loop only"},
      {words({"journal", "--wait", "2"}), "--wait does not apply to journal"},
      {words({"validate", "--any-card"}), "--any-card does not apply to validate"},
      // keys: the token, the module and the labels are checked before any token is opened.
      {words({"keys"}), "keys needs an action: import or list"},
      {words({"keys", "export"}), "unknown keys action 'export' (import, list)"},
      {words({"keys", "import", "--label", "a73c"}), "keys import needs --token URI"},
      {words({"keys", "import", "--token", "pkcs11:token=t;object=k?module-path=/m.so", "--label", "a"}),
       "--token: the URI names a key: a token URI names the token alone"},
      {words({"keys", "import", "--token", "pkcs11:token=t", "--label", "a"}),
       "keys import needs the token's PKCS#11 module: --module PATH or the URI's module-path"},
      {words({"keys", "import", "--token", "pkcs11:token=t?module-path=/a.so", "--module", "/b.so", "--label", "a"}),
       "--module and the URI's module-path name different modules"},
      {words({"keys", "import", "--token", "pkcs11:token=t", "--module", "lib.so", "--label", "a"}),
       "--module takes the module's absolute file name"},
      {words({"keys", "import", "--token", "pkcs11:token=t", "--module", "/m.so"}), "keys import needs --label PREFIX"},
      {words({"keys", "import", "--token", "pkcs11:token=t", "--module", "/m.so", "--label", "a;object=b"}),
       "--label takes letters, digits, '.', '_' and '-', 1 to 32 of them"},
      {words({"keys", "import", "--token", "pkcs11:token=t", "--module", "/m.so", "--label", "a", "--components", "4"}),
       "--components takes 2 or 3, not '4'"},
      {words({"keys", "list", "--label", "a"}), "--label does not apply to keys list"},
      {words({"keys", "import", "--profiles", "p.toml"}), "--profiles does not apply to keys import"},
      {words({"keys", "list", "--reader", "R"}), "--reader does not apply to keys"},
  };
  // Declared before the environment that is built from it, so that it outlives it. It stays false:
  // no row ends because of a stop request.
  const std::atomic<bool> stop{false};
  const CliEnvironment env{{}, stop};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::ostringstream out;
    std::ostringstream err;
    // The result stream must stay empty even in the rows that give --json, so a script reading it
    // gets no record for a command line that was refused.
    EXPECT_EQ(run_cli(c.args, out, err, env), kExitUsage);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
    // The reason and where to read more, not the whole usage page (the reason would scroll away).
    const auto command = command_named(c.args);
    // The command is looked up in the raw words, because a refused line yields no parsed options
    // to ask. `identify --reader=` is thus pointed to identify's help, while an empty line gets
    // the general hint.
    const std::string hint = command ? "try 'vx-station-cli " + std::string(command_name(*command)) + " --help'\n"
                                     : std::string("try 'vx-station-cli --help'\n");
    // The hint, with its line break, has to be the last thing written, so nothing may be printed
    // after it.
    EXPECT_TRUE(err.str().ends_with(hint)) << err.str();
    // Each command's help starts with "usage:", so that word would betray a whole page printed
    // with the error.
    EXPECT_EQ(err.str().find("usage:"), std::string::npos) << err.str();
  }
}

TEST(CliOptions, HelpAndVersionGoToTheResultStreamAndSucceed) {
  const std::atomic<bool> stop{false};
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // The expected texts come from the program's own functions, so rewording the help does not break
  // these rows; they check which page is chosen and where it goes. In the journal row --help
  // stands before the command and beside an unusable --since value, and still wins over the check
  // of that value.
  const Case cases[] = {
      {words({"--help"}), usage_text()},
      {words({"-h"}), usage_text()},
      {words({"production", "--help"}), command_help(Command::Production)},
      {words({"--help", "journal", "--since", "nonsense"}), command_help(Command::Journal)},
      {words({"--version"}), "vx-station-cli " + std::string(program_version()) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::ostringstream out;
    std::ostringstream err;
    // Each row gets a new environment, and only the stop flag is shared between them.
    EXPECT_EQ(run_cli(c.args, out, err, CliEnvironment{{}, stop}), kExitSuccess);
    EXPECT_EQ(out.str(), c.expected);
    EXPECT_EQ(err.str(), "");
  }
}

// Each command's help names its own options and no other command's, and shows an example.
TEST(CliOptions, EachCommandsHelpHoldsItsOwnOptions) {
  // Both loops walk the program's own tables, so a new command or option is checked without an
  // edit here.
  for (const CommandSpec& spec : command_specs()) {
    const std::string help = command_help(spec.command);
    SCOPED_TRACE(command_name(spec.command));
    EXPECT_TRUE(help.starts_with("usage: vx-station-cli " + std::string(command_name(spec.command)))) << help;
    EXPECT_NE(help.find("example:\n  " + std::string(spec.example)), std::string::npos);
    for (const OptionSpec& option : option_specs()) {
      // An option counts as listed only where it opens an indented line and a blank or line break
      // follows. The trailing character keeps --container from matching --containers, and --reader
      // from matching --readers; the leading one keeps out mentions in running text. --help is
      // printed after "-h, " and so needs a test of its own.
      const bool listed = help.find("\n  " + std::string(option.name) + " ") != std::string::npos ||
                          help.find("\n  " + std::string(option.name) + "\n") != std::string::npos ||
                          (option.name == "--help" && help.find("-h, --help") != std::string::npos);
      // Equality checks both directions: an option missing from its command's help fails, and so
      // does one shown for a command it does not apply to, such as --certs under identify.
      EXPECT_EQ(listed, option.commands.contains(spec.command)) << option.name;
    }
  }
}

}  // namespace
}  // namespace vx::cli
