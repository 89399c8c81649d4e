#include "vx/source/container_folder.hpp"
#include "vx/base/text.hpp"

namespace vx::source {

std::optional<std::string> folder_name(const std::filesystem::path& folder) {
  // The last component that names something: trailing separators and "." do not.
  std::optional<std::string> last;
  for (const auto& component : folder.relative_path()) {
    const std::string& text = component.native();
    if (text.empty() || text == ".") continue;
    last = text;
  }
  if (!last || *last == ".." || !is_valid_utf8(*last)) return std::nullopt;
  return last;
}

}  // namespace vx::source
