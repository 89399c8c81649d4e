// Reader listing and the reader choice rule: the contactless (PICC) slot first, then any
// reader that is not a SAM slot, then the first reader.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx/transport/errors.hpp"
#include "vx/transport/pcsc_api.hpp"

namespace vx::transport {

// Reader names in PC/SC order; names that are not valid UTF-8 are skipped.
[[nodiscard]] std::expected<std::vector<std::string>, ReaderError> list_readers(PcscApi& api,
                                                                                 PcscContext context);

// Whether the name marks the reader as a contactless (PICC) slot: it holds "PICC", in any case.
[[nodiscard]] bool is_picc_reader(std::string_view name);
// Every reader of the list the rule takes first (the PICC slots), in their order.
[[nodiscard]] std::vector<std::string> picc_readers(std::span<const std::string> readers);

// The rule alone, over a list of names.
[[nodiscard]] std::optional<std::string> pick_reader(std::span<const std::string> readers);

// Establishes its own context, lists, chooses and releases the context; none on any failure.
[[nodiscard]] std::optional<std::string> choose_reader();
[[nodiscard]] std::optional<std::string> choose_reader(PcscApi& api);

// ["name one", "name two"], as the reader list is logged.
[[nodiscard]] std::string format_reader_list(std::span<const std::string> readers);

}  // namespace vx::transport
