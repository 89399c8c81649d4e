// The logging target of the key server client.
#pragma once

#include <string_view>

namespace vx::ulvo::detail {

inline constexpr std::string_view kLog = "vx_dev_station::ulvo";

}  // namespace vx::ulvo::detail
