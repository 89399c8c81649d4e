/*
 * Holds the words of the command line as constant tables, a row per command and a row per option,
 * and looks rows up by command value or by name. An option row names the commands it belongs to,
 * so a command's options are found by scanning the option table. The help text, the manual page
 * and the bash completion walk both tables through command_specs() and option_specs(), which makes
 * the row order their listing order. Limits and defaults appear here as prose, not as values to
 * check against. The tables live as long as the program, so the spans, references and pointers
 * handed out stay valid.
 */
#include "vx/cli/command_table.hpp"

#include <algorithm>
#include <array>

namespace vx::cli {
namespace {

using C = Command;

// The commands that wait for a fob on the reader (and so take --wait, --loop, --reader).
constexpr CommandSet kCardCommands{C::Identify, C::Provision, C::Validate, C::Reinstall, C::Production, C::Ulvo};
// The commands that work on a fob and record it in the production journal.
constexpr CommandSet kFobCommands{C::Provision, C::Validate, C::Reinstall, C::Production, C::Ulvo};

// An empty argument string means that the command is typed bare: command_help() and manual_page()
// then add nothing after the command name. The array's length is deduced, so another form needs no
// count changed.
constexpr std::array kReadersForms{CommandForm{"", "list the PC/SC readers; '(selected)' marks the one used"}};
// Adjacent literals join into one string, so a piece that continues on the next line has to end
// with its own space: without the one after "SCP03 check" the help would read "checkwith the local
// keys".
constexpr std::array kIdentifyForms{
    CommandForm{"[--any-card]", "identify the card on the reader: a key fob with its UIDs, OEF ID and SCP03 check "
                                "with the local keys, or another contactless card (a failure unless --any-card)"}};
// Square brackets mark what may be left out, parentheses with a bar mark a choice of one. This is
// text for the person reading the help; the table itself does not enforce it.
constexpr std::array kProvisionForms{
    CommandForm{"--certs DIR (--container DIR | --containers PARENT)",
                "provision the fob from a container folder and check it"}};
// No arguments are shown although validate takes --wait, --loop and others. A form names what is
// particular to the command; the rest comes from the command sets in kOptions, which the help
// prints under its own heading.
constexpr std::array kValidateForms{
    CommandForm{"", "read the fob's certificates, FESN and SPID back and check its signature"}};
constexpr std::array kReinstallForms{CommandForm{"", "delete and re-install the fob applet"}};
// The range 1-10 and the default 3 are prose, written here and again in the --attempts row of
// kOptions. A change of the limit has to reach both texts, or the help contradicts itself.
constexpr std::array kProductionForms{
    CommandForm{"--certs DIR (--container DIR | --containers PARENT) [--attempts N] [--line-mode standard|fast]",
                "provision and check each fob, re-installing and trying again on failure (N: 1-10, default 3); "
                "fast: each attempt over one connection and one secure channel, one reset before the read-back, "
                "and (--loop) work starts on pcscd's own notice of a fob, with the same checks and records"}};
// Two forms of one command, of which only the first needs a fob. Options are tied to a command and
// not to a form, so the help of ulvo lists --wait and --loop for both.
constexpr std::array kUlvoForms{
    CommandForm{"--config PATH [--report-usage]",
                "connect to the key server, then provision the fob with a crypto container from it; one retry "
                "(a new container, or a re-install after a card failure)"},
    CommandForm{"--config PATH --resend-usage",
                "send the usage reports the journal holds as pending again, without a fob (exit status 0 once "
                "none is left pending)"}};
// The first form lists operations and the others start with a word of their own. bash_completion()
// holds those words in a separate literal, so a new form such as these has to be added there as
// well.
constexpr std::array kJournalForms{
    CommandForm{"[--since TIME] [--uid UID] [--result R] [--limit N] [--format table|csv|jsonl]",
                "list the production journal, newest first (R: started, success, failed, interrupted; N: 0 for "
                "all, default 100)"},
    CommandForm{"show ID", "one operation with its audit record"},
    CommandForm{"backup PATH", "a consistent copy of the journal, taken while stations write to it"},
    CommandForm{"stats [--since TIME] [--format table|csv|json] [--by hour|stage|station|reader]",
                "the line's figures since TIME (default: all): fobs tried, passed, failed, yield, first-pass "
                "yield, fobs per hour, median and 95th percentile time per fob; --by shows one breakdown, else "
                "all of them (CSV: the summary alone)"},
    CommandForm{"verify",
                "check the journal: its integrity, no container in two fobs, and the claim files beside the "
                "containers against the journal's claims; one line per problem and a summary (exit 1 when any "
                "is found)"},
    CommandForm{"export --to postgresql://...",
                "copy this station's journal into the line's PostgreSQL journal; each operation is known by its "
                "UUID, so a second export copies nothing new"}};

// Because a key is the XOR of its components, all of them are needed to form it: with --components
// 3, the three keys take nine entries of 32 hex digits, 16 bytes each. The words import and list
// are repeated in bash_completion() and have to stay in step with these forms.
constexpr std::array kKeysForms{
    CommandForm{"import --token URI --label PREFIX [--components 2|3] [--from-file PATH] [--module PATH]",
                "a key ceremony: the custodians type each of the ENC, MAC and DEK keys' components (32 hex digits "
                "each, without echo), or --from-file gives them; each key is the XOR of its components and goes "
                "into the token as PREFIX-enc, PREFIX-mac, PREFIX-dek, sensitive and never extractable (a label "
                "the token holds already is refused); the check values of every component and key are printed, "
                "never a key"},
    CommandForm{"list [--profiles PATH]",
                "the key profiles: each one's label, OEF ID, where its keys are and their check values (a token "
                "key that may only sign: unknown), never a key"}};

// Each row joins a command with its one-line summary, its forms and an example that is printed as
// it stands. Every Command value needs a row: find_command() walks this table, so a command
// without one cannot be found by name, and command_spec() would answer with the first row. Keep
// the examples valid when options change, since nothing ties them to kOptions.
constexpr std::array kCommands{
    CommandSpec{C::Readers, "list the PC/SC readers", kReadersForms, "vx-station-cli readers"},
    CommandSpec{C::Identify, "identify the card on the reader", kIdentifyForms, "vx-station-cli --json identify"},
    CommandSpec{C::Provision, "provision a fob from a container folder", kProvisionForms,
                "vx-station-cli provision --certs /srv/fobs/certs --containers /srv/fobs/containers"},
    CommandSpec{C::Validate, "read a fob back and check its signature", kValidateForms,
                "vx-station-cli --json validate --loop"},
    CommandSpec{C::Reinstall, "re-install the fob applet", kReinstallForms, "vx-station-cli reinstall"},
    CommandSpec{C::Production, "provision fob after fob, with retries", kProductionForms,
                "vx-station-cli --json production --loop --certs /srv/fobs/certs --containers /srv/fobs/containers"},
    CommandSpec{C::Ulvo, "provision fobs from the key server", kUlvoForms,
                "vx-station-cli ulvo --config /etc/vx-station/ulvo-config.toml --report-usage --loop"},
    CommandSpec{C::Journal, "read the production journal", kJournalForms, "vx-station-cli journal stats --since shift"},
    CommandSpec{C::Keys, "load card-manager keys into a token, list the key profiles", kKeysForms,
                "vx-station-cli keys import --token 'pkcs11:token=vx-line?module-path=/usr/lib/softhsm/libsofthsm2.so' "
                "--label a73c --components 3"},
};

// The element type is written out because deduction from bare literals would give const char*
// instead of string_view. The count is then fixed by hand too: removing a word without lowering it
// still compiles and leaves an empty choice at the end.
constexpr std::array<std::string_view, 1> kReadersChoices{"picc"};
// The same two words stand in the production form and in the --line-mode text, which names
// standard as the default.
constexpr std::array<std::string_view, 2> kLineModes{"standard", "fast"};
// The values that R stands for in the journal's listing form; the --result row points here, and
// the completion offers exactly these.
constexpr std::array<std::string_view, 4> kResults{"started", "success", "failed", "interrupted"};
// The union of what two forms take: by their texts the listing knows table, csv and jsonl, and
// stats knows table, csv and json. Membership in this list alone therefore does not make a word
// right for the form in use.
constexpr std::array<std::string_view, 4> kFormats{"table", "csv", "jsonl", "json"};
// The words of the --by list in the stats form, in the same order.
constexpr std::array<std::string_view, 4> kBreakdowns{"hour", "stage", "station", "reader"};
// Digits kept as text, as in the other choice lists, so that the completion can join them like
// words.
constexpr std::array<std::string_view, 2> kComponentCounts{"2", "3"};

// A row holds the name, the value's placeholder, the text and the commands, then, where needed, a
// flag set just for --reader, which may be given several times, and the fixed choices. An empty
// placeholder means that the option takes no value. The placeholder also steers bash_completion():
// DIR and PARENT complete folders, PATH completes files, so renaming one changes more than the
// help. CommandSet::all() moves an option to the section shared by every command. Names have to be
// unique, since find_option_spec() stops at the first match.
constexpr std::array kOptions{
    OptionSpec{"--reader", "NAME",
               "the reader to use: its name, a part of its name no other reader's has, or its number in the "
               "'readers' list (default: the contactless slot the choice rule picks); given several times, "
               "production --loop and ulvo --loop run one worker per reader, in parallel, sharing the journal and "
               "the containers",
               {C::Readers, C::Identify, C::Provision, C::Validate, C::Reinstall, C::Production, C::Ulvo}, true},
    OptionSpec{"--readers", "picc",
               "production --loop, ulvo --loop: one worker for every PICC reader, attached now or later",
               {C::Production, C::Ulvo}, false, kReadersChoices},
    OptionSpec{"--wait", "SECONDS",
               "without --loop: how long to wait for a fob (and the reader) before giving up with exit status 3 "
               "(default 5)",
               kCardCommands},
    OptionSpec{"--loop", "",
               "wait for each fob, run the command, wait for it to be lifted, repeat, until --count fobs (over all "
               "readers) or Ctrl-C",
               kCardCommands},
    OptionSpec{"--count", "N", "with --loop: stop after N fobs", kCardCommands},
    OptionSpec{"--station-id", "ID", "the station's name in the journal's rows (default: the host name)",
               kFobCommands},
    OptionSpec{"--certs", "DIR", "the factory certificates folder", {C::Provision, C::Production}},
    OptionSpec{"--container", "DIR", "one container folder, or a folder of them (as --containers)",
               {C::Provision, C::Production}},
    OptionSpec{"--containers", "PARENT",
               "a folder of container folders: each fob gets its own (the one named for its FESN, else the next "
               "unused one in name order); a folder that went to one fob never goes to another (the journal keeps "
               "which)",
               {C::Provision, C::Production}},
    OptionSpec{"--attempts", "N", "production: attempts per fob, 1 to 10 (default 3)", {C::Production}},
    OptionSpec{"--line-mode", "MODE",
               "production: standard (the default) or fast (one connection, one secure channel and one reset an "
               "attempt, and pcscd's notifications for presence)",
               {C::Production}, false, kLineModes},
    OptionSpec{"--any-card", "", "identify: a card that is not a key fob is no failure", {C::Identify}},
    OptionSpec{"--config", "PATH",
               "ulvo-config.toml of the key server; the key passphrase is read from VX_ULVO_PASSPHRASE, else asked "
               "for on the terminal (never an argument)",
               {C::Ulvo}},
    OptionSpec{"--report-usage", "",
               "ulvo: report the container of each provisioned fob as used; reports the server did not take are "
               "kept in the journal and sent again at the next connect and after each fob",
               {C::Ulvo}},
    OptionSpec{"--resend-usage", "", "ulvo: only send the journal's pending usage reports again", {C::Ulvo}},
    OptionSpec{"--journal", "PATH",
               "the production journal (default $XDG_DATA_HOME/vx-station/journal.sqlite); every operation on a fob "
               "is recorded there before the fob is written; postgresql://... (a libpq URI) names the line's "
               "PostgreSQL journal, its password from PGPASSFILE (~/.pgpass) or PGPASSWORD, never the URI",
               {C::Provision, C::Validate, C::Reinstall, C::Production, C::Ulvo, C::Journal}},
    OptionSpec{"--since", "TIME",
               "journal: YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM] (UTC without an offset), or back from now: 30m, 8h, 7d, "
               "shift (8h), today (since local midnight), all",
               {C::Journal}},
    OptionSpec{"--uid", "UID", "journal: the operations on this fob (its chip UID)", {C::Journal}},
    OptionSpec{"--result", "R", "journal: the operations with this result", {C::Journal}, false, kResults},
    OptionSpec{"--limit", "N", "journal: at most N operations (0: all; default 100)", {C::Journal}},
    OptionSpec{"--format", "F", "journal: table, csv or jsonl (stats: table, csv or json)", {C::Journal}, false,
               kFormats},
    OptionSpec{"--by", "B", "journal stats: one breakdown (hours in local time)", {C::Journal}, false, kBreakdowns},
    OptionSpec{"--to", "URI", "journal export: the line's PostgreSQL journal", {C::Journal}},
    OptionSpec{"--token", "URI",
               "keys import: the token the keys go into, a PKCS#11 URI naming the token alone "
               "(pkcs11:token=vx-line, with ?module-path=... or --module); its PIN from VX_TOKEN_PIN, else asked "
               "for on the terminal",
               {C::Keys}},
    OptionSpec{"--module", "PATH", "keys import: the token's PKCS#11 module (absolute), unless the URI names it",
               {C::Keys}},
    OptionSpec{"--label", "PREFIX",
               "keys import: the keys' labels are PREFIX-enc, PREFIX-mac and PREFIX-dek (letters, digits, '.', "
               "'_' and '-', at most 32)",
               {C::Keys}},
    OptionSpec{"--components", "N", "keys import: components per key, 2 (the default) or 3", {C::Keys}, false,
               kComponentCounts},
    OptionSpec{"--from-file", "PATH",
               "keys import: the components from a file readable by its owner alone, lines 'enc 1 <32 hex digits>' "
               "('#' starts a comment), instead of the terminal",
               {C::Keys}},
    OptionSpec{"--profiles", "PATH", "keys list: this key profiles file instead of the station's own", {C::Keys}},
    OptionSpec{"--json", "", "one compact JSON object per operation on stdout (docs/cli-json.schema.json)",
               CommandSet::all()},
    OptionSpec{"--json-progress", "", "one JSON line per stage event on stderr, instead of the progress lines",
               {C::Identify, C::Provision, C::Validate, C::Reinstall, C::Production, C::Ulvo}},
    OptionSpec{"--no-audit", "", "--json: leave the audit record out of the lines", kFobCommands},
    OptionSpec{"--verbose", "", "more log output on stderr (VX_LOG overrides the filter)", CommandSet::all()},
    OptionSpec{"--help", "", "this command's options and an example", CommandSet::all()},
    OptionSpec{"--version", "", "the program's version", CommandSet::all()},
};

}  // namespace

std::span<const CommandSpec> command_specs() { return kCommands; }
std::span<const OptionSpec> option_specs() { return kOptions; }

// Returns the table's own row and not a copy, so callers may keep the reference.
const CommandSpec& command_spec(Command command) {
  // Declaring the result as a pointer relies on std::array's iterator being a plain pointer, as it
  // is in libstdc++ and libc++.
  const auto* found =
      std::find_if(kCommands.begin(), kCommands.end(), [&](const CommandSpec& spec) { return spec.command == command; });
  // A reference cannot say "not found", so a value without a row gets the first one, readers,
  // instead of a reference past the end. Moving another row to the front changes this fallback.
  return found != kCommands.end() ? *found : kCommands.front();
}

// Matches the whole name, dashes included: "--wait" is found, while "wait" and "--wait=5" give
// null. The short "-h" has no row either, so it has to be handled apart from this lookup.
const OptionSpec* find_option_spec(std::string_view name) {
  const auto* found =
      std::find_if(kOptions.begin(), kOptions.end(), [&](const OptionSpec& spec) { return spec.name == name; });
  // The end pointer is turned into null so that callers can test the result without knowing the
  // table.
  return found == kOptions.end() ? nullptr : found;
}

// Compares with command_name(), so the spelling of a command is kept in one place and not repeated
// in the table.
std::optional<Command> find_command(std::string_view name) {
  for (const CommandSpec& spec : kCommands) {
    if (command_name(spec.command) == name) return spec.command;
  }
  return std::nullopt;
}

// Finds the command wherever it stands among the options, since options may come before it. For
// {"--json", "journal", "stats"} the first word matches no row, the second gives Journal, and
// "stats" is not looked at.
std::optional<Command> command_named(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (const auto command = find_command(arg)) return command;
  }
  // Reached for an empty list too, and for one such as {"--help"}, where the caller has to do
  // without a command.
  return std::nullopt;
}

}  // namespace vx::cli
