// The logging target of the server-driven flow.
#pragma once

#include <string_view>

namespace vx::ulvo_flow::detail {

inline constexpr std::string_view kLog = "vx_dev_station::ulvo_flow";

}  // namespace vx::ulvo_flow::detail
