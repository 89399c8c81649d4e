#include "vx/cli/cli.hpp"

#include <exception>

#include <fmt/format.h>
#include <optional>

#include "vx/cli/cli_logging.hpp"
#include "vx/cli/cli_options.hpp"
#include "vx/cli/command_table.hpp"
#include "vx/station/dev_profiles.hpp"
#include "cli_journal.hpp"
#include "keys_command.hpp"
#include "operations.hpp"
#include "progress_sink.hpp"
#include "readers_command.hpp"
#include "result_output.hpp"
#include "vx/cli/result_records.hpp"
#include "station_loop.hpp"
#include "ulvo_command.hpp"

namespace vx::cli {
namespace {

int exit_status(const Outcome& outcome) { return outcome.success ? kExitSuccess : kExitFailure; }

// One operation on the card that already lies on the reader.
int run_once(const CliOptions& options, const CliEnvironment& env, const ulvo_flow::UlvoJob* ulvo, std::ostream& out,
             std::ostream& err) {
  const auto api = env.deps.pcsc();
  RecordContext record = record_context(options);
  const auto finish = [&](const Outcome& outcome) {
    if (!record_outcome(out, err, outcome, options.json)) return kExitFailure;
    return exit_status(outcome);
  };
  const auto wait = options.wait ? std::chrono::duration_cast<std::chrono::milliseconds>(*options.wait) : env.card_wait;
  auto reader = wait_for_reader_and_card(*api, options.reader, wait, env.stop);
  if (!reader) {
    // The failure is on record either way; the status says why the wait ended.
    const int failed = finish(early_failure(record, {}, reader.error().error));
    switch (reader.error().end) {
      case WaitEnd::NoReader:
      case WaitEnd::NoCard: return kExitNoCard;
      case WaitEnd::Ambiguous: return kExitUsage;
      case WaitEnd::Interrupted: return kExitInterrupted;
      case WaitEnd::Service: break;
    }
    return failed;
  }
  record.reader = *reader;
  const auto progress = progress_sink(options, err);
  const OperationContext context{options, env.deps, *progress, ulvo};
  return finish(run_operation(context, *reader));
}

}  // namespace

int run_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err, const CliEnvironment& env) {
  StationConfig config;
  if (env.config_places) {
    auto loaded = load_station_config(*env.config_places);
    if (!loaded) {
      err << "vx-station-cli: " << loaded.error() << '\n' << std::flush;
      return kExitUsage;
    }
    config = std::move(*loaded);
  }
  auto options = parse_cli(args, config);
  if (!options) {
    // The reason, and where to read more: the whole usage would scroll the reason away.
    const auto command = command_named(args);
    err << "vx-station-cli: " << options.error() << "\n"
        << (command ? fmt::format("try 'vx-station-cli {} --help'\n", command_name(*command))
                    : std::string("try 'vx-station-cli --help'\n"))
        << std::flush;
    return kExitUsage;
  }
  if (options->version) {
    out << "vx-station-cli " << program_version() << '\n' << std::flush;
    return kExitSuccess;
  }
  if (options->help) {
    out << (options->help_command ? command_help(*options->help_command) : usage_text()) << std::flush;
    return kExitSuccess;
  }
  if (env.install_logging) install_cli_logging(options->verbose, options->json);
  if (config.key_profiles) station::set_profiles_file(*config.key_profiles);
  try {
    if (options->command == Command::Readers) {
      const Outcome outcome = readers_outcome(*env.deps.pcsc(), options->reader);
      if (!record_outcome(out, err, outcome, options->json)) return kExitFailure;
      return exit_status(outcome);
    }
    if (options->command == Command::Journal) return run_journal_command(*options, out, err, env.deps.clock());
    if (options->command == Command::Keys) return run_keys_command(*options, env, out, err);
    // Every operation on a fob is journaled; the journal is opened before any fob is touched.
    CliEnvironment journaled = env;
    if (works_on_fobs(options->command)) attach_journal(*options, journaled.deps, err);
    // Ctrl-C lets the fob in hand finish its attempt but starts no further one.
    journaled.deps.stopping = [&stop = env.stop] { return stop.load(); };
    // The server-driven flow connects once, before any fob; the connection is held to the end.
    std::optional<UlvoSession> ulvo;
    if (options->command == Command::Ulvo) {
      auto session = connect_ulvo(*options, journaled, err);
      if (!session) {
        (void)record_outcome(out, err, session.error(), options->json);
        return kExitFailure;
      }
      ulvo.emplace(std::move(*session));
      if (options->resend_usage) {
        const Outcome outcome = resend_usage(*ulvo, journaled.deps, *progress_sink(*options, err));
        if (!record_outcome(out, err, outcome, options->json)) return kExitFailure;
        return exit_status(outcome);
      }
    }
    const ulvo_flow::UlvoJob* job = ulvo ? &ulvo->job : nullptr;
    const int status = options->loop ? run_loop(*options, journaled, out, err, job)
                                     : run_once(*options, journaled, job, out, err);
    // Ctrl-C ends a loop (after the fob in hand) or a wait: the caller is told it was cut short.
    return env.stop.load() && status != kExitUsage ? kExitInterrupted : status;
  } catch (const std::exception& e) {
    err << "vx-station-cli: " << e.what() << '\n' << std::flush;
    return kExitFailure;
  }
}

}  // namespace vx::cli
