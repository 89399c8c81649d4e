/*
 * Decides whether the running program lies in the build tree or is installed, which is also the
 * answer whenever a path can't be resolved.
 */
#include "vx/station/program_place.hpp"

#include <system_error>

#ifndef VX_BUILD_TREE_DIR
#define VX_BUILD_TREE_DIR ""
#endif

namespace vx::station {

ProgramPlace place_of(const std::filesystem::path& executable, const std::filesystem::path& build_tree) {
  std::error_code error;
  const auto program = std::filesystem::weakly_canonical(executable, error);
  if (error || build_tree.empty()) return ProgramPlace::Installed;
  const auto tree = std::filesystem::weakly_canonical(build_tree, error);
  if (error) return ProgramPlace::Installed;
  // Walks both paths part by part, so /a/build2/x is not inside /a/build, although a plain text
  // prefix would match.
  auto inside = program.begin();
  for (const auto& part : tree) {
    if (inside == program.end() || *inside != part) return ProgramPlace::Installed;
    ++inside;
  }
  return ProgramPlace::BuildTree;
}

ProgramPlace program_place() {
  static const ProgramPlace place = [] {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? ProgramPlace::Installed : place_of(executable, VX_BUILD_TREE_DIR);
  }();
  return place;
}

}  // namespace vx::station
