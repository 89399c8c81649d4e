// The progress lines printed on stderr while an operation runs:
// "[production] Provisioning: started (attempt 1/3)", "[validate] Validate: done - all checks passed".
#pragma once

#include <string>
#include <string_view>

#include "vx/station/production.hpp"
#include "vx/station/validation.hpp"

namespace vx::cli {

// "started", "done", "failed".
[[nodiscard]] std::string_view status_word(station::StepStatus status);
[[nodiscard]] std::string_view status_word(station::StageStatus status);

// "[command] step: status", then the detail (trimmed): after a space when it is a
// parenthesised remark, else after " - ". No newline.
[[nodiscard]] std::string progress_line(std::string_view command, std::string_view step, std::string_view status,
                                        std::string_view detail = {});

}  // namespace vx::cli
