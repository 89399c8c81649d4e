// Where the running program lives: in the build tree it was built in (a developer's or the
// tests' run), or installed (the package's /usr/bin). An installed program never reads the
// source tree's files (its development key profiles, say) and keeps its settings where the
// system and the user's configuration folders say.
#pragma once

#include <filesystem>

namespace vx::station {

enum class ProgramPlace { BuildTree, Installed };

// `executable` inside `build_tree` (both as the file system resolves them): BuildTree.
[[nodiscard]] ProgramPlace place_of(const std::filesystem::path& executable, const std::filesystem::path& build_tree);

// The running program's (/proc/self/exe against the build tree it was built in).
[[nodiscard]] ProgramPlace program_place();

// Where an installed station keeps its settings and key profiles.
inline constexpr const char* kSystemConfigDir = "/etc/vx-station";

}  // namespace vx::station
