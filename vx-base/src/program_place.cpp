#include "vx/base/program_place.hpp"

#include <system_error>

#ifndef VX_INSTALL_BINDIR
#define VX_INSTALL_BINDIR ""
#endif

namespace vx {

ProgramPlace place_of(const std::filesystem::path& executable, const std::filesystem::path& install_bindir) {
  if (install_bindir.empty()) return ProgramPlace::BuildTree;
  std::error_code error;
  const auto program = std::filesystem::weakly_canonical(executable, error);
  if (error) return ProgramPlace::BuildTree;
  const auto bindir = std::filesystem::weakly_canonical(install_bindir, error);
  if (error) return ProgramPlace::BuildTree;
  return program.parent_path() == bindir ? ProgramPlace::Installed : ProgramPlace::BuildTree;
}

ProgramPlace program_place() {
  static const ProgramPlace place = [] {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? ProgramPlace::BuildTree : place_of(executable, VX_INSTALL_BINDIR);
  }();
  return place;
}

}  // namespace vx
