/*
 * Lists the attached PC/SC readers and marks the one a card command would pick. It opens a
 * context, takes the list and releases the context before looking at the result, so the error
 * paths after the listing have nothing to clean up. Both results go through the same builder and
 * carry the same keys.
 */
#include "readers_command.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vx/cli/card_wait.hpp"
#include "vx/cli/result_records.hpp"
#include "vx/transport/readers.hpp"

namespace vx::cli {
namespace {

Outcome failure(std::string error) {
  OutcomeBuilder builder = start_record("readers", false);
  // The keys of a successful record, with an empty list and no selection, so a consumer need not
  // treat a failure apart.
  builder.json("readers", nlohmann::ordered_json::array()).json("selected", nullptr).text("error", "error", std::move(error));
  return std::move(builder).build();
}

}  // namespace

Outcome readers_outcome(transport::PcscApi& api, const std::optional<std::string>& named) {
  transport::PcscContext context = 0;
  if (const auto rv = api.establish_context(transport::pcsc::kScopeUser, context); rv != transport::pcsc::kSuccess) {
    return failure("PC/SC context: " + transport::pcsc_describe(rv));
  }
  auto readers = transport::list_readers(api, context);
  api.release_context(context);
  if (!readers) return failure(readers.error().text());
  if (readers->empty()) return failure(transport::ReaderError::no_readers().text());

  // The reader a card command would use: --reader as the card commands read it.
  std::optional<std::string> selected;
  // No match is not an error here: "selected" stays null and the listing still succeeds.
  if (auto matched = match_reader(*readers, named)) selected = std::move(*matched);
  OutcomeBuilder builder = start_record("readers", true);
  builder.json("readers", *readers).json("selected", nullable(selected));
  builder.text("error", "error", std::nullopt);
  // Numbered as --reader takes them.
  for (std::size_t i = 0; i < readers->size(); ++i) {
    const std::string& name = (*readers)[i];
    // Numbers start at 1, so index 0 shows as "1". Comparing with an empty `selected` is false,
    // which leaves the whole list unmarked.
    builder.line("reader", fmt::format("{}  {}{}", i + 1, name, name == selected ? "  (selected)" : ""));
  }
  if (named && !selected) builder.line("note", "the named reader \"" + *named + "\" is not attached");
  return std::move(builder).build();
}

}  // namespace vx::cli
