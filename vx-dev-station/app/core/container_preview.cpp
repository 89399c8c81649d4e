#include "core/container_preview.hpp"

#include <fmt/format.h>

#include "vx/base/hex.hpp"
#include "vx/source/container_folder.hpp"
#include "vx/base/text.hpp"

namespace vx::app {
namespace {

constexpr std::size_t kShownHexCharacters = 64;
const Bytes kIrkTag = {0xA0, 0x06};

bool is_key_material(const source::PersoItem& item) { return item.encrypt || item.tag == kIrkTag; }

}  // namespace

PreviewRow preview_row(const source::PersoItem& item) {
  PreviewRow row;
  row.field = source::item_display_name(item.tag);
  row.dgi = hex::encode(item.tag);
  row.encrypted = item.encrypt;
  const std::size_t length = item.value.size();
  if (is_key_material(item)) {
    row.data = fmt::format("<redacted, {} bytes>", length);
    return row;
  }
  std::string text = hex::encode(item.value.view());
  if (text.size() > kShownHexCharacters) {
    text.resize(kShownHexCharacters);
    text += fmt::format("... ({} bytes)", length);
  }
  row.data = std::move(text);
  return row;
}

std::optional<PreviewState> preview_without_reading(std::string_view container_folder,
                                                    std::string_view certs_folder) {
  if (vx::trim_white_space(container_folder).empty()) return preview::None{};
  if (vx::trim_white_space(certs_folder).empty()) return preview::Error{std::string(kCertsNotConfigured)};
  return std::nullopt;
}

PreviewState refresh_preview(std::string_view container_folder, std::string_view certs_folder,
                             const std::shared_ptr<station::ContainerPool>& pool) {
  if (auto state = preview_without_reading(container_folder, certs_folder)) return std::move(*state);
  std::string container(vx::trim_white_space(container_folder));
  const std::string certs(vx::trim_white_space(certs_folder));
  auto bundle = source::load_factory_certs(certs);
  if (!bundle) return preview::Error{bundle.error()};
  if (!station::is_container_folder(container)) {
    const auto chooser = pool ? pool : std::make_shared<station::ContainerPool>(nullptr);
    auto next = chooser->choose(container, station::ContainerFob{});
    if (!next) return preview::Error{next.error()};
    container = next->folder.string();
  }
  const auto items = source::read_container_folder(container, *bundle);
  if (!items) return preview::Error{items.error()};

  ContainerPreview preview;
  preview.transaction = source::folder_name(container).value_or("");
  for (const auto& item : *items) preview.rows.push_back(preview_row(item));
  return preview;
}

}  // namespace vx::app
