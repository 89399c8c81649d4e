/*
 * Lists the key profiles of one profiles file, one record each, with check values in place of
 * keys. run_keys_list reads the file and passes each profile to profile_outcome, which gets the
 * values through check_values and turns a failure there into a failed record. One bad profile
 * therefore does not stop the list, but it does make the exit status a failure. A file that cannot
 * be read gives a single record of nulls with the error.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "keys_command.hpp"
#include "result_output.hpp"
#include "vx/base/hex.hpp"
#include "vx/cli/result_records.hpp"
#include "vx/scp03/key_check_value.hpp"
#include "vx/station/dev_profiles.hpp"

namespace vx::cli {
namespace {

constexpr std::string_view kCommand = "keys list";

std::string check_value_of(const SecretBytes& key) {
  return scp03::key_check_value(key.view()).value_or(std::string(scp03::kCheckValueUnknown));
}

// The check values as the records name the keys: computed in memory for hex keys, in the token
// for token keys (unknown for one that may only sign), opening the keys as a flow would.
std::expected<scp03::KeyCheckValues, std::string> check_values(const station::KeyProfile& profile) {
  // Hex keys need no token; any other profile is opened, which can fail and then yields the error
  // in place of the values.
  if (const station::HexKeys* hex = profile.hex_keys()) {
    return scp03::KeyCheckValues{check_value_of(hex->s_enc), check_value_of(hex->s_mac), check_value_of(hex->s_dek)};
  }
  auto opened = station::open_key_set(profile);
  if (!opened) return std::unexpected(opened.error());
  return (*opened)->identity().check_values;
}

Outcome profile_outcome(const station::ProfileFile& file, const station::KeyProfile& profile) {
  const auto values = check_values(profile);
  // Success depends on the check values alone; the label, OEF ID and key names are reported either
  // way.
  OutcomeBuilder builder = start_record(kCommand, values.has_value());
  builder.text("file", "file", file.path.string())
      .text("label", "label", profile.label)
      .text("oef_id", "OEF ID", hex::encode_upper(profile.oef_id));
  if (const scp03::TokenKeyRefs* refs = profile.token_keys()) {
    builder.text("keys", "keys", refs->enc.token_uri()).text("module", "module", refs->module);
    builder.json("objects", {refs->enc.key_name(), refs->mac.key_name(), refs->dek.key_name()});
    builder.line("objects", fmt::format("{}, {}, {}", refs->enc.key_name(), refs->mac.key_name(), refs->dek.key_name()));
  } else {
    // The module is null for hex keys, and so are the objects below, so both kinds of profile give
    // the same set of fields.
    builder.text("keys", "keys", "hex in " + file.path.string()).text("module", "module", std::nullopt);
    builder.json("objects", nullptr);
  }
  // Stands in when the values could not be had. It is a named object because the reference below
  // may bind to it.
  const scp03::KeyCheckValues unknown;
  const scp03::KeyCheckValues& kcv = values ? *values : unknown;
  builder.text("kcv_enc", "KCV ENC", kcv.enc).text("kcv_mac", "KCV MAC", kcv.mac).text("kcv_dek", "KCV DEK", kcv.dek);
  builder.text("error", "error", values ? std::nullopt : std::optional<std::string>(values.error()));
  return std::move(builder).build();
}

}  // namespace

int run_keys_list(const CliOptions& options, std::ostream& out, std::ostream& err) {
  // A profiles file given in the options replaces the usual candidates; they are not tried after
  // it.
  const std::vector<std::filesystem::path> candidates =
      options.profiles ? std::vector<std::filesystem::path>{*options.profiles} : station::profile_candidates();
  const auto file = station::read_profile_file(candidates);
  if (!file) {
    OutcomeBuilder builder = start_record(kCommand, false);
    // These are the field names of profile_outcome in the same order, so a reader of the JSON
    // finds the same keys in a failed record. A field added there belongs here too.
    for (const char* field : {"file", "label", "oef_id", "keys", "module"}) builder.json(field, nullptr);
    builder.json("objects", nullptr);
    for (const char* field : {"kcv_enc", "kcv_mac", "kcv_dek"}) builder.json(field, nullptr);
    builder.text("error", "error", file.error());
    (void)record_outcome(out, err, std::move(builder).build(), options.json);
    return kExitFailure;
  }
  bool all_good = true;
  // A file with an empty set prints nothing and succeeds.
  for (const station::KeyProfile& profile : file->set) {
    const Outcome outcome = profile_outcome(*file, profile);
    if (!record_outcome(out, err, outcome, options.json) || !outcome.success) all_good = false;
  }
  return all_good ? kExitSuccess : kExitFailure;
}

}  // namespace vx::cli
