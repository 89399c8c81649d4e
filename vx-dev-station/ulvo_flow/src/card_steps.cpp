/*
 * Takes a fob from first contact to the answer of INITIALIZE UPDATE, one function for each step.
 * Each begins its tracker row, talks to the card, and then marks the row done or returns an error
 * that rows.fail has already shown. The order matters: the identity is read through the card
 * manager before the applet is selected, and INITIALIZE UPDATE goes to whichever application is
 * selected at that moment.
 */
#include "card_steps.hpp"

#include "log_target.hpp"
#include "vx/base/hex.hpp"
#include "vx/scp03/commands.hpp"
#include "vx/station/nfc_reader.hpp"
#include "vx/ulvo_flow/rows.hpp"

namespace vx::ulvo_flow::detail {
namespace {


// The least number of data bytes initialize_update accepts. The parse result is dereferenced
// without a check of its own, so lowering this value would break that step.
constexpr std::size_t kInitUpdateLength = 32;

}  // namespace

std::expected<transport::CardSession, AttemptError> connect_card(AttemptRows& rows, station::ExpectedFob& fob,
                                                                 const station::FlowDeps& deps, const std::string& reader) {
  rows.begin(rows::kConnect);
  auto connected = fob.connect(deps, reader, 1);
  if (!connected) {
    const station::FobConnectError& error = connected.error();
    return std::unexpected(
        rows.fail(rows::kConnect, AttemptError::card(error.described("connect: "), error.error_kind()),
                  {.row_text = error.text}));
  }
  rows.done(rows::kConnect);
  return std::move(*connected);
}

// Has no failure path: whatever read_fob_identity returns is taken as the identity and the row
// ends as done. The chip UID comes from the ExpectedFob and not from this session, so connect_card
// has to have succeeded first.
IdentifiedFob identify_fob(AttemptRows& rows, transport::CardSession& card, const station::ExpectedFob& fob) {
  IdentifiedFob identified;
  identified.chip_uid = fob.chip_uid();
  rows.begin(rows::kSelectIsd);
  identified.identity = station::read_fob_identity(card);
  rows.done(rows::kSelectIsd);
  log::info(kLog, "Card UID: {}, OEF: {}", identified.identity.card_uid, identified.identity.platform_id);
  return identified;
}

std::expected<void, AttemptError> select_applet(AttemptRows& rows, transport::CardSession& card) {
  rows.begin(rows::kSelectApplet);
  if (auto selected = card.transmit(scp03::select_aid(scp03::kAppletAidPrefix)); !selected) {
    return std::unexpected(rows.fail(
        rows::kSelectApplet,
        AttemptError::card("VX SELECT: " + selected.error().text(), provision::error_kind(selected.error())),
        {.log_at = log::Level::Warn}));
  }
  rows.done(rows::kSelectApplet);
  return {};
}

std::expected<scp03::PendingChannel, AttemptError> initialize_update(AttemptRows& rows, transport::CardSession& card,
                                                                     const station::FlowDeps& deps) {
  rows.header(rows::kGetUlvoData);
  rows.begin(rows::kInitializeScp03);
  // Drawn anew for each exchange and kept in the PendingChannel, since the cryptograms of SCP03
  // are computed over this same challenge when the channel is completed.
  const auto host = deps.host_challenge();
  // The row stays as it is; the station's random source failed, not the card.
  if (!host) return std::unexpected(AttemptError::card(host.error().text(), provision::ErrorKind::Internal));
  const auto response = card.transmit(scp03::initialize_update(0x00, *host));
  if (!response) {
    return std::unexpected(rows.fail(
        rows::kInitializeScp03,
        AttemptError::card("INIT UPDATE: " + response.error().text(), provision::error_kind(response.error())),
        {.log_at = log::Level::Warn}));
  }
  // Status and length are tested together, so a success status with only 20 data bytes is refused
  // as well; the error text then shows that success status word.
  if (!response->status.is_success() || response->data.size() < kInitUpdateLength) {
    return std::unexpected(rows.fail(rows::kInitializeScp03,
                                     AttemptError::card("INIT UPDATE failed: SW " + response->status.compact()),
                                     {.log_at = log::Level::Warn}));
  }
  scp03::PendingChannel pending{*host, *scp03::parse_initialize_update(response->data)};  // 32 bytes always parse
  rows.done(rows::kInitializeScp03);
  return pending;
}

}  // namespace vx::ulvo_flow::detail
