#include "vx/station/fob_connection.hpp"


#include <fmt/format.h>

#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"

namespace vx::station {
namespace {

constexpr std::string_view kLog = "vx_dev_station::fob_connection";

}  // namespace

std::string different_fob_text(std::string_view expected_uid, std::string_view found_uid) {
  return fmt::format("a different fob was placed (expected {}, found {})", expected_uid, found_uid);
}

std::expected<transport::CardSession, FobConnectError> ExpectedFob::connect(const FlowDeps& deps,
                                                                            std::string_view reader, int attempts,
                                                                            ConnectReset reset) {
  using Kind = FobConnectError::Kind;
  if (found_uid_) return std::unexpected(FobConnectError{Kind::DifferentFob, different_fob_text(chip_uid_.hex(), found_uid_->hex()), found_uid_});
  auto session = transport::CardSession::connect_with_retry(deps.pcsc(), reader, attempts);
  if (!session) return std::unexpected(FobConnectError{Kind::Connect, session.error(), std::nullopt});
  if (reset == ConnectReset::Warm) {
    if (auto done = session->cold_reset(); !done) log::warn(kLog, "cold_reset failed: {}", done.error().text());
  }
  if (auto held = session->begin_transaction(); !held) {
    return std::unexpected(FobConnectError{Kind::Card, held.error().text(), std::nullopt});
  }
  if (auto confirmed = confirm(*session, reader); !confirmed) return std::unexpected(std::move(confirmed.error()));
  return std::move(*session);
}

std::expected<void, FobConnectError> ExpectedFob::confirm(transport::CardSession& session, std::string_view reader) {
  using Kind = FobConnectError::Kind;
  auto uid = session.read_uid();
  if (!uid) return std::unexpected(FobConnectError{Kind::Card, "uid: " + uid.error().text(), std::nullopt});
  const ChipUid found(*uid);
  if (chip_uid_.empty()) chip_uid_ = found;
  if (found != chip_uid_) {
    found_uid_ = found;
    const std::string text = different_fob_text(chip_uid_.hex(), found.hex());
    log::error(kLog, "{} on {}", text, reader);
    return std::unexpected(FobConnectError{Kind::DifferentFob, text, found_uid_});
  }
  return {};
}

}  // namespace vx::station
