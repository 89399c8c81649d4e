#include "vx/cli/cli.hpp"

#include <exception>
#include <optional>

#include "vx/cli/cli_logging.hpp"
#include "vx/cli/cli_options.hpp"
#include "cli_journal.hpp"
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
  auto reader = resolve_reader(*api, options.reader);
  if (!reader) return finish(early_failure(record, {}, {station::ErrorKind::Setup, reader.error()}));
  record.reader = *reader;
  if (auto present = wait_for_card(*api, *reader, env.card_wait, env.stop); !present) {
    return finish(early_failure(record, {}, std::move(present.error())));
  }
  const auto progress = progress_sink(options, err);
  const OperationContext context{options, env.deps, *progress, ulvo};
  return finish(run_operation(context, *reader));
}

}  // namespace

int run_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err, const CliEnvironment& env) {
  auto options = parse_cli(args);
  if (!options) {
    err << "vx-station-cli: " << options.error() << "\n\n" << usage_text() << std::flush;
    return kExitUsage;
  }
  if (options->help) {
    out << usage_text() << std::flush;
    return kExitSuccess;
  }
  if (env.install_logging) install_cli_logging(options->verbose, options->json);
  try {
    if (options->command == Command::Readers) {
      const Outcome outcome = readers_outcome(*env.deps.pcsc(), options->reader);
      if (!record_outcome(out, err, outcome, options->json)) return kExitFailure;
      return exit_status(outcome);
    }
    if (options->command == Command::Journal) return run_journal_command(*options, out, err, env.deps.clock());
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
    if (options->loop) return run_loop(*options, journaled, out, err, job);
    return run_once(*options, journaled, job, out, err);
  } catch (const std::exception& e) {
    err << "vx-station-cli: " << e.what() << '\n' << std::flush;
    return kExitFailure;
  }
}

}  // namespace vx::cli
