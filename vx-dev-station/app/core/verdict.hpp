// The verdict band every card tab shows over its detail: PASS or FAIL in large type on green
// or red, what was done, the chip UID of the fob it is for, and the one thing the operator
// does next. Each tab's result becomes one here, so the words and colours are the same in all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/look.hpp"

namespace vx::app {

struct ProductionTab;
struct RunTab;
struct UlvoTab;
struct ValidateTab;

struct Verdict {
  bool pass = false;
  std::string title;     // "PROVISIONING SUCCEEDED", "VALIDATION FAILED", ...
  std::string chip_uid;  // the fob's; empty when not known
  std::string action;    // "Put the fob in the good tray", ...
  std::string reason;    // why it failed, for the line under the band; empty on a pass
  bool operator==(const Verdict&) const = default;
};

// The band's word and fill.
[[nodiscard]] std::string_view verdict_word(const Verdict& verdict);
[[nodiscard]] Rgb verdict_fill(const Verdict& verdict);

// Nothing while the tab has no result to show (waiting, or still working).
[[nodiscard]] std::optional<Verdict> run_verdict(const RunTab& run);
[[nodiscard]] std::optional<Verdict> validate_verdict(const ValidateTab& tab);
[[nodiscard]] std::optional<Verdict> production_verdict(const ProductionTab& tab);
[[nodiscard]] std::optional<Verdict> ulvo_verdict(const UlvoTab& tab);

}  // namespace vx::app
