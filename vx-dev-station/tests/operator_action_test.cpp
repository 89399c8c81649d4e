// What the operator is told and whether a flow tries again, for every error kind the flows
// meet: the errors are classified by their kinds and status words, and the table gives the
// action line and the retry flags.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "vx/fixtures/uids.hpp"
#include "vx/provision/error.hpp"
#include "vx/station/fob_connection.hpp"
#include "vx/station/operator_action.hpp"
#include "vx/station/validation.hpp"

namespace vx::station {
namespace {

using provision::ProvisionError;
using provision::ProvisioningStage;
using transport::classify;
using transport::TransportError;
using CryptoKind = scp03::ScpCryptoError::Kind;

// One row of the expected table: a kind with the exact line the operator sees and the two flags
// that steer another attempt. The text is compared literally, so a change of wording has to be
// made here as well.
struct Expected {
  ErrorKind kind;
  std::string_view action;
  bool retry;
  // Whether the applet is installed anew before the next attempt; it has a meaning only together
  // with retry.
  bool reinstall;
};

// No retry: the keys would differ again.
constexpr Expected kKeysDiffer{ErrorKind::KeysDiffer, "Set this fob aside: its keys are not this station's", false,
                               false};
// This kind is retried only by way of a re-install, since the applet refuses to be written a
// second time in its present state.
constexpr Expected kAlreadyProvisioned{ErrorKind::AlreadyProvisioned, "Re-install it first: already provisioned", true,
                                       true};
constexpr Expected kNotProvisioned{ErrorKind::NotProvisioned, "Provision it first: nothing to validate", false, false};
constexpr Expected kFobLifted{ErrorKind::FobLifted, "Place the fob back and start again", true, true};
// Unlike a lifted fob, a different one stops the flow, because another attempt would work on the
// wrong fob.
constexpr Expected kOtherFob{ErrorKind::OtherFob, "Put the first fob back: another fob was placed", false, false};
constexpr Expected kCard{ErrorKind::Card, "Place the fob again; set it aside if it fails again", true, true};
constexpr Expected kSetup{ErrorKind::Setup, "Call the line engineer: station set-up", false, false};
// Among the rows here that allow a retry, this is the one that does so without a re-install: the
// trouble lies with the server and not with the applet.
constexpr Expected kKeyServer{ErrorKind::KeyServer, "Place the fob again: key server trouble", true, false};
constexpr Expected kInternal{ErrorKind::Internal, "Restart the station: internal error", false, false};

// The 16 fills the error's second field for every kind; the expected results depend on the kind
// alone.
ProvisionError crypto(CryptoKind kind) { return ProvisionError::scp03(scp03::ScpCryptoError{kind, 16}); }

// Runs each error through its own error_kind() and then through the action table, so both the
// classification and the table are held to the expected row. The same status word can mean
// different things: 69 85 while writing the payload or moving to FACTORY means already
// provisioned, but in answer to INITIALIZE UPDATE it is an ordinary card failure. Likewise 6A 82
// to SELECT means there is no applet to validate, while 6A 82 to a certificate read is a card
// failure.
TEST(OperatorAction, EveryErrorNamesItsActionAndWhetherToTryAgain) {
  const struct {
    const char* name;
    // Computed while the table is built, so the loop below sees only the kind. Message texts play
    // no part: the unreadable UID carries the words "card removed" and still counts as a card
    // failure, because its error has the Card kind and not a transport one.
    ErrorKind kind;  // as classified where the error arose
    Expected expected;
  } cases[] = {
      // The provisioning engine's errors, kind by kind.
      {"cryptogram", crypto(CryptoKind::CardCryptogram).error_kind(), kKeysDiffer},
      {"cryptogram, opening the channel",
       ProvisionError::from_channel(scp03::ScpError::from_crypto({CryptoKind::CardCryptogram, 0})).error_kind(),
       kKeysDiffer},
      {"response MAC", crypto(CryptoKind::ResponseMac).error_kind(), kCard},
      {"padding", crypto(CryptoKind::Padding).error_kind(), kCard},
      {"a static key of the wrong length", crypto(CryptoKind::KeyLength).error_kind(), kSetup},
      {"69 85 writing the payload",
       ProvisionError::card_rejected(ProvisioningStage::PayloadDelivery, classify(0x69, 0x85)).error_kind(),
       kAlreadyProvisioned},
      {"69 85 moving to FACTORY",
       ProvisionError::card_rejected(ProvisioningStage::LifecycleTransition, classify(0x69, 0x85)).error_kind(),
       kAlreadyProvisioned},
      {"69 85 to INITIALIZE UPDATE",
       ProvisionError::card_rejected(ProvisioningStage::InitializeUpdate, classify(0x69, 0x85)).error_kind(), kCard},
      {"6A 80 writing the payload",
       ProvisionError::card_rejected(ProvisioningStage::PayloadDelivery, classify(0x6A, 0x80)).error_kind(), kCard},
      {"INITIALIZE UPDATE refused",
       ProvisionError::from_channel(scp03::ScpError::rejected(scp03::ChannelCommand::InitializeUpdate, 0x6A, 0x88))
           .error_kind(),
       kCard},
      {"no card", ProvisionError::transport(TransportError{TransportError::Kind::NoCard, {}}).error_kind(), kFobLifted},
      {"card removed", ProvisionError::transport(TransportError{TransportError::Kind::CardLost, {}}).error_kind(),
       kFobLifted},
      {"no answer", ProvisionError::transport(TransportError::io("SCardTransmit failed: 0x80100069")).error_kind(),
       kFobLifted},
      {"the applet refused", ProvisionError::transport(TransportError::rejected("6A80")).error_kind(), kCard},
      {"the container's files", ProvisionError::source(source::SourceError{"UID mismatch"}).error_kind(), kSetup},
      {"the container's input", ProvisionError::invalid_input("no personalization items").error_kind(), kSetup},
      {"sleep mode", ProvisionError::sleep_mode("malformed GET CONFIG response").error_kind(), kCard},
      {"malformed INITIALIZE UPDATE", ProvisionError::malformed_init_update("28 bytes").error_kind(), kCard},
      {"entropy", ProvisionError::entropy("OS Error: 5").error_kind(), kInternal},
      {"key server", ProvisionError::key_server("HTTP 500").error_kind(), kKeyServer},
      {"channel entropy", provision::error_kind(scp03::ScpError::entropy("no random")), kInternal},
      {"channel transport",
       provision::error_kind(scp03::ScpError::from_transport({TransportError::Kind::CardLost, {}})), kFobLifted},
      // Connecting to the fob a worker was started for.
      {"no connection", FobConnectError{FobConnectError::Kind::Connect, "no card present", {}}.error_kind(),
       kFobLifted},
      {"UID unreadable", FobConnectError{FobConnectError::Kind::Card, "uid: card removed", {}}.error_kind(), kCard},
      {"another fob", FobConnectError{FobConnectError::Kind::DifferentFob, "a different fob", fixtures::chip_uid("04ff")}.error_kind(),
       kOtherFob},
      // Reading a fob back.
      {"no applet",
       ValidationError{ValidationError::Kind::CardRejected, ValidationError::Command::SelectApplet, 0x6A, 0x82, {}}
           .error_kind(),
       kNotProvisioned},
      {"applet refused",
       ValidationError{ValidationError::Kind::CardRejected, ValidationError::Command::SelectApplet, 0x69, 0x99, {}}
           .error_kind(),
       kCard},
      {"certificate refused",
       ValidationError{ValidationError::Kind::CardRejected, ValidationError::Command::GetCertificate, 0x6A, 0x82, {}}
           .error_kind(),
       kCard},
      {"lifted while read back",
       ValidationError{ValidationError::Kind::Transport, {}, 0, 0, "card removed", TransportError::Kind::CardLost}
           .error_kind(),
       kFobLifted},
      {"chaining without end", ValidationError{ValidationError::Kind::ChainingLoop, {}, 0, 0, {}}.error_kind(), kCard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OperatorAction& next = operator_action(c.kind);
    // Compares the kind stored in the row that was found, which catches both a wrong
    // classification and a table whose rows are out of step with the enum.
    EXPECT_EQ(next.kind, c.expected.kind) << next.name;
    EXPECT_EQ(next.action, c.expected.action);
    EXPECT_EQ(next.retry, c.expected.retry);
    EXPECT_EQ(next.reinstall, c.expected.reinstall);
  }
}

// Every kind has its own stable lower-case name (records and scripts key on it) and a line to
// show; a good fob's is the good tray, and nothing that is not a failure on the card is tried
// again.
TEST(OperatorAction, EveryKindHasItsOwnNameAndALine) {
  // Collects the names seen so far; insert reports false in its second member when a name is
  // already there, which is how a duplicate shows.
  std::set<std::string_view> names;
  // Walks the enum by number, so it relies on the values running from zero without gaps and on
  // Internal being the last. A kind added after Internal would not be visited and its row would go
  // unchecked.
  for (int i = 0; i <= static_cast<int>(ErrorKind::Internal); ++i) {
    const auto kind = static_cast<ErrorKind>(i);
    const OperatorAction& next = operator_action(kind);
    SCOPED_TRACE(std::string(next.name));
    // A row inserted in the wrong place shifts those behind it, and this comparison shows it at
    // the first kind affected.
    EXPECT_EQ(next.kind, kind);
    EXPECT_TRUE(names.insert(next.name).second) << "a name used twice";
    EXPECT_FALSE(next.action.empty());
    // Digits, spaces and hyphens fail too, not just capitals.
    for (const char c : next.name) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || c == '_') << next.name;
    // Reads as "reinstall implies retry": only a row with reinstall set and retry clear fails.
    EXPECT_TRUE(next.retry || !next.reinstall) << "a re-install only before a retry";
  }
  EXPECT_EQ(operator_action(ErrorKind::None).action, kGoodTray);
  // The kinds that must not be tried again. KeysDiffer, OtherFob, Setup and Internal also have
  // rows in the test above; for the others listed here this loop is what pins the flag in these
  // tests. Together with the rule checked above, a clear retry flag means that none of them asks
  // for a re-install either. A new kind that must stop the flow has to be added to this list by
  // hand.
  for (const ErrorKind never : {ErrorKind::None, ErrorKind::KeysDiffer, ErrorKind::WrongPassphrase, ErrorKind::OtherFob,
                                ErrorKind::NotAFob, ErrorKind::NoContainer, ErrorKind::Setup,
                                ErrorKind::JournalUnavailable, ErrorKind::NotRecorded, ErrorKind::Internal}) {
    EXPECT_FALSE(operator_action(never).retry) << operator_action(never).name;
  }
}

}  // namespace
}  // namespace vx::station
