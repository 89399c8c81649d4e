// A key server request of an attempt, with its duration told to the flow's observer.
#pragma once

#include <chrono>
#include <type_traits>

#include "vx/ulvo_flow/attempt.hpp"

namespace vx::ulvo_flow::detail {

template <class Call>
std::invoke_result_t<Call&> timed_request(const UlvoFlowDeps& deps, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  if (deps.on_server_request) deps.on_server_request(std::chrono::steady_clock::now() - start);
  return result;
}

}  // namespace vx::ulvo_flow::detail
