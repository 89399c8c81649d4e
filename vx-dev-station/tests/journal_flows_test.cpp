// The files flows with the production journal: each fob gets its own container folder, the
// row is on disk before anything is written, and no card work starts without a journal.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "canaries.hpp"
#include "flow_bench.hpp"
#include "swapping_backend.hpp"
#include "vx/base/hex.hpp"
#include "vx/journal/format.hpp"
#include "vx/journal/journal.hpp"
#include "vx/journal/stats.hpp"
#include "vx/station/applet_reset.hpp"
#include "vx/station/container_claim.hpp"
#include "vx/station/journal_entry.hpp"
#include "vx/station/operator_action.hpp"
#include "vx/station/production.hpp"
#include "vx/station/provision_worker.hpp"
#include "vx/station/validation.hpp"

namespace vx::station {
namespace {

using testing::FlowBench;
using testing::kReader;
namespace fs = std::filesystem;

class JournalFlows : public FlowBench {
 protected:
  void SetUp() override {
    FlowBench::SetUp();
    use_journal();
    pool = dir.path() / "pool";
    fs::create_directories(pool);
    for (std::size_t index = 1; index <= 3; ++index) {
      auto made = fixtures::make_container_folder(pki_, pool, fixtures::fesn_for_index(index),
                                                  fixtures::spid_for_index(index));
      ASSERT_TRUE(made.has_value()) << made.error();
    }
  }

  // A fresh fob with this UID on the reader, keeping the journal.
  void place_fob(std::uint8_t last_uid_byte, vfob::FobSetup setup = vfob::FobSetup::kDefault) {
    vfob::FobConfig config;
    config.uid = {0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, last_uid_byte};
    place(setup, std::move(config));
    swapping = std::make_shared<testing::SwappingBackend>(sim, kReader);
    deps.backend = swapping;
  }

  // The commands of instruction `ins` the fob received.
  std::size_t instruction_count(std::uint8_t ins) const {
    std::size_t count = 0;
    for (const auto& exchange : fob->log()) count += exchange.command.size() >= 2 && exchange.command[1] == ins;
    return count;
  }

  ProductionResult produce(const fs::path& setting) {
    auto [sender, receiver] = make_channel<ProductionMessage>();
    const Bytes& uid = fob->uid();
    run_production_worker({kReader, CardUid(uid), setting.string(), pki_.certs_dir.string(), 3, ChipUid(uid)}, sender, deps);
    return std::get<production_msg::Finished>(drain(receiver).back()).result;
  }

  bool fob_written() const {
    for (const auto& exchange : fob->log()) {
      if (exchange.command.size() >= 2 && (exchange.command[1] == 0xE2 || exchange.command[1] == 0xE4)) return true;
    }
    return false;
  }

  fs::path pool;
  std::shared_ptr<testing::SwappingBackend> swapping;
};

// A fob whose keys are not this station's fails before anything is written, on Provision as
// in Production (Files) with three attempts: one failed authentication per placement (a card
// manager counts them and may lock itself), no re-install, its container left unused for the
// next fob, and the operator told to set it aside.
TEST_F(JournalFlows, AFobWhoseKeysDifferIsAuthenticatedOnceAndGetsNothing) {
  struct Verdict {
    ErrorKind kind = ErrorKind::None;
    std::string failed_at;
    bool container_written = false;
  };
  const auto provision = [&] {
    auto [sender, receiver] = make_channel<RunMessage>();
    run_provision_worker({pool.string(), pki_.certs_dir.string(), kReader, {}}, sender, deps);
    const auto messages = drain(receiver);
    const auto* failed = std::get_if<run_msg::Failed>(&messages.back());
    return failed ? Verdict{failed->error_kind, {}} : Verdict{ErrorKind::None, "(a summary)"};
  };
  const auto production = [&] {
    const ProductionResult result = produce(pool);  // with 3 attempts
    return Verdict{result.error_kind, result.failed_at, result.container_written};
  };
  const struct {
    const char* name;
    std::function<Verdict()> run;
    const char* failed_at;
  } cases[] = {{"provision", provision, ""}, {"production", production, "sleep_mode"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_journal(c.name);  // a journal of the case's own; the claim files stay beside the pool
    place_fob(1, vfob::FobSetup::kKeysDiffer);
    const Verdict refused = c.run();
    EXPECT_EQ(refused.kind, ErrorKind::KeysDiffer);
    EXPECT_EQ(operator_action(refused.kind).action, "Set this fob aside: its keys are not this station's");
    EXPECT_EQ(refused.failed_at, c.failed_at);
    EXPECT_FALSE(refused.container_written) << "the verdict says the container is still free";
    EXPECT_EQ(instruction_count(0x50), 1u) << "one INITIALIZE UPDATE";
    EXPECT_EQ(instruction_count(0xE4), 0u) << "no DELETE";
    EXPECT_EQ(instruction_count(0xE6), 0u) << "no INSTALL";
    EXPECT_FALSE(fob_written());
    const auto rows = deps.journal->list({});
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_FALSE(rows->front().container_written);
    const auto claims = deps.journal->claims_after(0);
    ASSERT_TRUE(claims);
    EXPECT_TRUE(claims->empty());

    place_fob(2);
    const ProductionResult next = produce(pool);
    ASSERT_TRUE(next.success) << next.error.value_or("");
    EXPECT_EQ(next.error_kind, ErrorKind::None);
    EXPECT_TRUE(next.container_written);
    EXPECT_EQ(next.source, rows->front().source) << "the container the first fob was given";
  }
}

// Another station claims the chosen container between the choice and the first write: this
// fob gets the next one in the same attempt, with no re-install, and the other keeps its own.
TEST_F(JournalFlows, AContainerTakenMeanwhileIsReplacedByTheNext) {
  place_fob(1);
  const fs::path first = pool / (fixtures::fesn_for_index(1) + "-" + fixtures::spid_for_index(1));
  ClaimFile other;
  other.spid = fixtures::spid_for_index(1);
  other.container = first.filename().string();
  other.chip_uid = "04ffffffffff01";
  other.station_id = "station-2";
  other.claimed_at = "2026-12-19T08:00:00.000Z";
  // The sleep-mode step's INITIALIZE UPDATE comes after the choice, before the claim.
  swapping->before_instruction(0x50, 1, [&] { ASSERT_TRUE(take_claim_file(pool / ".claims", other)); });
  auto [sender, receiver] = make_channel<ProductionMessage>();
  const Bytes& uid = fob->uid();
  run_production_worker({kReader, CardUid(uid), pool.string(), pki_.certs_dir.string(), 3, ChipUid(uid)}, sender, deps);
  const auto messages = drain(receiver);
  const auto& result = std::get<production_msg::Finished>(messages.back()).result;
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.source, fixtures::fesn_for_index(2) + "-" + fixtures::spid_for_index(2));
  for (const auto& message : messages) {
    const auto* progress = std::get_if<production_msg::Progress>(&message);
    EXPECT_FALSE(progress && progress->step == ProductionStep::Reinstall) << "nothing was written: no re-install";
  }
  const auto held = read_claim_file(pool / ".claims", fixtures::spid_for_index(1));
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->chip_uid, other.chip_uid);
}

// The journal stops taking writes in the middle of a fob's payload (another program holds
// its lock): the fob is provisioned, its verdict says that its record is missing, and the
// record waits in the spool until the journal is back; then the figures count the fob passed.
TEST_F(JournalFlows, AJournalThatFailsMidPayloadKeepsTheRecordInItsSpool) {
  const fs::path file = dir.path() / "locked" / "journal.sqlite";
  auto opened = journal::Journal::open(file, journal::Options{.busy_timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  deps.journal = std::make_shared<journal::Journal>(std::move(*opened));
  place_fob(1);
  std::optional<SQLite::Database> holder;
  swapping->before_instruction(0xE2, 3, [&] {
    holder.emplace(file.string(), SQLite::OPEN_READWRITE);
    holder->exec("BEGIN EXCLUSIVE");
  });
  const ProductionResult result = produce(pool);
  ASSERT_TRUE(holder.has_value());
  EXPECT_TRUE(result.success) << "the fob itself is good";
  ASSERT_TRUE(result.record_error.has_value());
  EXPECT_EQ(*result.record_error, "production journal unavailable: database is locked");
  EXPECT_EQ(record_verdict_text(*result.record_error),
            "provisioned, but the journal could not record it: production journal unavailable: database is locked");
  EXPECT_EQ(deps.journal->spooled(), 1u);

  holder->exec("ROLLBACK");
  holder.reset();
  place_fob(2);
  ASSERT_TRUE(produce(pool).success) << "the next fob";
  EXPECT_EQ(deps.journal->spooled(), 0u) << "the spooled record landed at the next fob";
  const auto row = deps.journal->get(*result.journal_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->result, journal::Result::Success);
  EXPECT_FALSE((*row)->audit_json.empty());
  const auto stats = journal::line_stats(file, journal::Period{std::nullopt, std::chrono::system_clock::now() +
                                                                              std::chrono::hours(1)});
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->summary.passed, 2u);
  EXPECT_EQ(stats->summary.failed, 0u);
}

TEST_F(JournalFlows, EachFobGetsItsOwnContainerAndARow) {
  std::set<std::string> sources;
  for (std::uint8_t n = 1; n <= 3; ++n) {
    place_fob(n);
    const ProductionResult result = produce(pool);
    ASSERT_TRUE(result.success) << result.error.value_or("");
    ASSERT_TRUE(result.journal_id.has_value());
    sources.insert(result.source);
    const auto row = deps.journal->get(*result.journal_id);
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_EQ((*row)->result, journal::Result::Success);
    EXPECT_EQ((*row)->chip_uid, hex::encode(fob->uid()));
    EXPECT_EQ((*row)->source, result.source);
    EXPECT_EQ((*row)->spid, result.spid);
  }
  EXPECT_EQ(sources.size(), 3u) << "three fobs, three containers";

  place_fob(4);
  const ProductionResult none_left = produce(pool);
  EXPECT_FALSE(none_left.success);
  EXPECT_EQ(none_left.error, "No unused container folder left in " + pool.string());
  EXPECT_FALSE(fob_written());
}

TEST_F(JournalFlows, AUsedContainerFolderBelongsToItsFob) {
  const fs::path one = pool / (fixtures::fesn_for_index(1) + "-" + fixtures::spid_for_index(1));
  place_fob(1);
  ASSERT_TRUE(produce(one).success);
  const auto first = deps.journal->list({});
  ASSERT_TRUE(first.has_value() && first->size() == 1);
  EXPECT_TRUE(first->front().container_written);
  const auto claims = deps.journal->claims_after(0);
  ASSERT_TRUE(claims.has_value() && claims->size() == 1);
  const std::string written_on = claims->front().claimed_at;  // right before the first write

  place_fob(2);
  const ProductionResult refused = produce(one);
  EXPECT_EQ(refused.error, "container " + one.filename().string() + " was already written to fob 04a1b2c3d4e501 on " +
                               written_on);
  EXPECT_FALSE(fob_written());

  place_fob(1);
  EXPECT_TRUE(produce(one).success) << "the fob it went to may be provisioned from it again";
}

TEST_F(JournalFlows, NoCardWorkWithoutAJournal) {
  deps.journal = nullptr;
  deps.journal_unavailable = "production journal unavailable: database or disk is full";
  place_fob(1);
  const ProductionResult result = produce(pool);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, deps.journal_unavailable);
  EXPECT_FALSE(fob_written());

  place_fob(2);
  auto [sender, receiver] = make_channel<RunMessage>();
  run_provision_worker({pool.string(), pki_.certs_dir.string(), kReader, {}}, sender, deps);
  const auto messages = drain(receiver);
  const auto* failed = std::get_if<run_msg::Failed>(&messages.back());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->text, deps.journal_unavailable);
  EXPECT_FALSE(fob_written());
}

// The check value of a key as OpenSSL computes it: AES-128-ECB over 16 bytes of 0x01, the
// first 3 bytes in upper-case hex.
std::string openssl_check_value(ByteView key) {
  unsigned char out[32] = {};
  const unsigned char ones[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  int written = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
                  EVP_EncryptUpdate(ctx, out, &written, ones, sizeof(ones)) == 1 && written == 16;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? hex::encode_upper(ByteView(out, 3)) : std::string("openssl failed");
}

// A provision's row and audit record name the profile's keys by its label and their check
// values, and carry no byte of a key.
TEST_F(JournalFlows, ProvisionNamesTheKeysItUsedAndNoKey) {
  auto profile = deps.a73c_profile();
  ASSERT_TRUE(profile.has_value()) << profile.error();
  const HexKeys* keys = profile->hex_keys();
  ASSERT_NE(keys, nullptr);
  const journal::KeysUsed expected{profile->label, openssl_check_value(keys->s_enc.view()),
                                   openssl_check_value(keys->s_mac.view()), openssl_check_value(keys->s_dek.view())};
  ASSERT_FALSE(profile->label.empty());
  testing::Canaries canaries;
  canaries.add("static ENC", keys->s_enc.view());
  canaries.add("static MAC", keys->s_mac.view());
  canaries.add("static DEK", keys->s_dek.view());

  place_fob(1);
  auto [sender, receiver] = make_channel<RunMessage>();
  run_provision_worker({pool.string(), pki_.certs_dir.string(), kReader, {}}, sender, deps);
  const auto messages = drain(receiver);
  const auto* finished = std::get_if<run_msg::Finished>(&messages.back());
  ASSERT_NE(finished, nullptr);
  ASSERT_TRUE(finished->summary.success) << finished->summary.error.value_or("");
  const auto row = deps.journal->get(finished->summary.journal_id.value());
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->keys, expected);

  const auto record = nlohmann::json::parse((*row)->audit_json);
  EXPECT_EQ(record["key_profile"], (nlohmann::json{{"label", expected.profile},
                                                   {"kcv_enc", expected.kcv_enc},
                                                   {"kcv_mac", expected.kcv_mac},
                                                   {"kcv_dek", expected.kcv_dek}}));
  const auto shown = journal::format_operation_detail(**row);
  EXPECT_NE(shown.find("KCV DEK      " + expected.kcv_dek), std::string::npos) << shown;
  std::vector<std::string> leaks;
  for (const auto& [where, text] : {std::pair{"record", (*row)->audit_json}, std::pair{"journal show", shown},
                                    std::pair{"journal files", testing::files_text(dir.path() / "journal")}}) {
    for (auto& found : canaries.found_in(where, text)) leaks.push_back(std::move(found));
  }
  EXPECT_TRUE(leaks.empty()) << ::testing::PrintToString(leaks);
}

TEST_F(JournalFlows, ProvisionRecordsTheAuditRecord) {
  place_fob(1);
  auto [sender, receiver] = make_channel<RunMessage>();
  run_provision_worker({pool.string(), pki_.certs_dir.string(), kReader, {}}, sender, deps);
  const auto messages = drain(receiver);
  const auto* finished = std::get_if<run_msg::Finished>(&messages.back());
  ASSERT_NE(finished, nullptr);
  ASSERT_TRUE(finished->summary.journal_id.has_value());
  const auto row = deps.journal->get(*finished->summary.journal_id);
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->flow, journal::Flow::Provision);
  EXPECT_EQ((*row)->source, finished->summary.source);
  EXPECT_EQ((*row)->audit_json, finished->summary.audit_json);
  EXPECT_EQ((*row)->result, finished->summary.success ? journal::Result::Success : journal::Result::Failed);
}

// A journal that fills up (the file system full) stops the next fob before anything reaches it.
TEST_F(JournalFlows, AFullJournalStopsTheFobBeforeAnyWrite) {
  const fs::path file = dir.path() / "small" / "journal.sqlite";
  ASSERT_TRUE(journal::Journal::open(file).has_value());
  const auto size = fs::file_size(file);  // the schema's pages; a few more and it is full
  auto small = journal::Journal::open(file, journal::Options{.max_page_count = static_cast<std::uint32_t>(size / 4096 + 2)});
  ASSERT_TRUE(small.has_value()) << small.error();
  auto shared = std::make_shared<journal::Journal>(std::move(*small));
  std::string error;
  for (std::size_t fill = 2048; fill > 0; fill /= 2) {  // rows ever smaller, until not even an empty one fits
    for (int n = 0; n < 10'000; ++n) {
      journal::OperationStart start;
      start.flow = journal::Flow::Validate;
      start.source = std::string(fill - 1, 's');
      if (auto id = shared->begin(start); !id) {
        error = id.error();
        break;
      }
    }
  }
  ASSERT_EQ(error, "production journal unavailable: database or disk is full");
  deps.journal = shared;
  place_fob(1);
  const ProductionResult result = produce(pool);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, error);
  EXPECT_FALSE(fob_written());
}

TEST_F(JournalFlows, ValidationAndReinstallAreRecorded) {
  place_fob(1);
  ASSERT_TRUE(produce(pool).success);
  auto [validation_sender, validation_receiver] = make_channel<ValidationMessage>();
  run_validate_worker(kReader, validation_sender, deps);
  ASSERT_TRUE(std::get<validation_msg::Finished>(drain(validation_receiver).back()).result.passed);
  auto [reset_sender, reset_receiver] = make_channel<RunMessage>();
  reset_applet(kReader, reset_sender, deps);
  ASSERT_TRUE(std::holds_alternative<run_msg::Finished>(drain(reset_receiver).back()));

  const auto rows = deps.journal->list({});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].flow, journal::Flow::Reinstall);
  EXPECT_EQ((*rows)[1].flow, journal::Flow::Validate);
  EXPECT_EQ((*rows)[1].spid, (*rows)[2].spid) << "validation records what it read back";
  for (const auto& row : *rows) {
    EXPECT_EQ(row.result, journal::Result::Success) << journal::flow_name(row.flow);
    EXPECT_EQ(row.chip_uid, hex::encode(fob->uid()));
  }
}

}  // namespace
}  // namespace vx::station
