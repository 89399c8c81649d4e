// Where the running program lives: installed (in the folder `cmake --install` puts programs,
// the package's /usr/bin), or anywhere else (its build tree, or a copy a test made). An
// installed program never reads the source tree's files (its development key profiles, say)
// and keeps its settings where the system and the user's configuration folders say.
#pragma once

#include <filesystem>

namespace vx {

enum class ProgramPlace { BuildTree, Installed };

// `executable` directly in `install_bindir` (both as the file system resolves them):
// Installed; elsewhere: BuildTree.
[[nodiscard]] ProgramPlace place_of(const std::filesystem::path& executable,
                                    const std::filesystem::path& install_bindir);

// The running program's (/proc/self/exe against the install folder it was built for).
[[nodiscard]] ProgramPlace program_place();

// Where an installed station keeps its settings and key profiles.
inline constexpr const char* kSystemConfigDir = "/etc/vx-station";

}  // namespace vx
