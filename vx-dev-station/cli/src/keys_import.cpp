/*
 * Runs a key ceremony: it gathers the components from a file or the keyboard, XORs them into one
 * key per CeremonyKey, and imports all keys into the token with a single call. Secrets are cleared
 * as soon as the next step no longer needs them: typed lines after parsing, components after
 * combining, keys after the import. What remains are check values, which go out as one record per
 * key. Success needs the import, the comparison with the token's own check values and the writing
 * of each record to work.
 */
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "keys_command.hpp"
#include "result_output.hpp"
#include "vx/base/file_read.hpp"
#include "vx/cli/key_components.hpp"
#include "vx/cli/result_records.hpp"
#include "vx/scp03/key_check_value.hpp"
#include "vx/scp03/token_keys.hpp"

namespace vx::cli {
namespace {

constexpr std::string_view kCommand = "keys import";
// A component typed wrong this many times ends the ceremony: nobody is at the keyboard, or
// the sheet is not the one expected.
constexpr int kTries = 5;

std::string_view text_of(const SecretBytes& line) {
  return {reinterpret_cast<const char*>(line.data()), line.size()};
}

// Each component typed without echo, asked again until it is 32 hex digits; its check value
// is shown at once so its custodian compares it with the sheet before the next one types.
std::expected<CeremonyComponents, std::string> typed_components(int count, const CliEnvironment& env,
                                                                std::ostream& err) {
  CeremonyComponents components;
  for (const CeremonyKey key : kCeremonyKeys) {
    for (int number = 1; number <= count; ++number) {
      const std::string place = fmt::format("{} component {} of {}", key_title(key), number, count);
      for (int tried = 0;; ++tried) {
        // Tested before asking, so five prompts are given and the sixth pass ends the ceremony.
        // The count starts afresh for each component.
        if (tried == kTries) return std::unexpected(fmt::format("{}: not 32 hex digits in {} tries", place, kTries));
        auto line = env.typed_secret(place + ": ", "key component");
        // A failure to read the line ends the ceremony at once and does not count as a try.
        if (!line) return std::unexpected(line.error());
        auto component = parse_component(text_of(*line));
        // The parsed component has its own bytes, so the typed text goes now, whether or not it
        // was valid.
        line->clear();
        if (!component) {
          err << fmt::format("{} {}: type it again\n", place, component.error()) << std::flush;
          continue;
        }
        err << fmt::format("{}: KCV {}\n", place, scp03::key_check_value(component->view()).value_or("?"))
            << std::flush;
        // Components are appended in typing order, so component 1 lands at index 0, as it does
        // when they come from a file.
        components[static_cast<std::size_t>(key)].push_back(std::move(*component));
        break;
      }
    }
  }
  return components;
}

// The components file, which only its owner may read or write.
std::expected<CeremonyComponents, std::string> file_components(const std::string& path, int count) {
  struct stat facts {};
  // lstat looks at the path itself and does not follow a symbolic link. Anything that is not a
  // regular file passes the mode test below and is left to read_regular_file.
  if (::lstat(path.c_str(), &facts) != 0) {
    return std::unexpected(fmt::format("--from-file {}: {}", path, std::system_category().message(errno)));
  }
  // Any group or other bit is enough to refuse: 0640 fails for its group read bit, while 0600 and
  // 0400 pass.
  if (S_ISREG(facts.st_mode) && (facts.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    // The mask drops the file type bits, so the message shows 0640 and not 0100640.
    return std::unexpected(fmt::format("--from-file {} is open to others than its owner (mode {:04o}): chmod 600 it",
                                       path, facts.st_mode & 07777));
  }
  auto bytes = read_regular_file(path, kKeyFileLimit);
  if (!bytes) return std::unexpected("--from-file " + bytes.error().text());
  auto components = parse_component_file({reinterpret_cast<const char*>(bytes->data()), bytes->size()}, count);
  // Wiped before the result is looked at, so the hex text is gone on the error path as well.
  wipe(*bytes);
  if (!components) return std::unexpected(fmt::format("--from-file {}: {}", path, components.error()));
  return components;
}

// What custodians compare with their sheets: the check values of a key's components and of
// the key, never the bytes.
struct CheckedKey {
  SecretBytes key;
  std::vector<std::string> components;
  std::string check_value;
};

// Combining has to come first, because the loop empties each component once its check value is
// taken. The caller's vector keeps its length but holds no key bytes afterwards.
CheckedKey checked_key(std::vector<SecretBytes>& components) {
  CheckedKey checked{combine_components(components), {}, {}};
  for (SecretBytes& component : components) {
    checked.components.push_back(scp03::key_check_value(component.view()).value_or(std::string(scp03::kCheckValueUnknown)));
    component.clear();
  }
  checked.check_value = scp03::key_check_value(checked.key.view()).value_or(std::string(scp03::kCheckValueUnknown));
  return checked;
}

// The content of one output record. A failure before any key exists sets only the error, and the
// other fields stay empty.
struct KeyLine {
  std::optional<CeremonyKey> key;
  std::string label;
  std::vector<std::string> components;
  std::optional<std::string> check_value;
  std::optional<std::string> in_token;
  std::optional<std::string> error;
};

Outcome key_outcome(const CliOptions& options, const KeyLine& line) {
  OutcomeBuilder builder = start_record(kCommand, !line.error);
  builder.text("key", "key", line.key ? std::optional<std::string>(key_suffix(*line.key)) : std::nullopt)
      .text("label", "label", known(line.label))
      .text("token", "token", options.token->token_uri());
  nlohmann::ordered_json components = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < line.components.size(); ++i) {
    // Each check value goes out twice: in the JSON array by position, and as a text line numbered
    // from 1.
    components.push_back(line.components[i]);
    builder.line(fmt::format("component {}", i + 1), "KCV " + line.components[i]);
  }
  builder.json("components", std::move(components))
      .text("kcv", "KCV", line.check_value)
      .text("kcv_in_token", "KCV in token", line.in_token)
      .text("error", "error", line.error);
  return std::move(builder).build();
}

// Reports a failure that concerns the ceremony as a whole, with one record that names no key. The
// write result is ignored since the exit status is a failure anyway.
int failed(const CliOptions& options, std::ostream& out, std::ostream& err, std::string error) {
  KeyLine line;
  line.error = std::move(error);
  (void)record_outcome(out, err, key_outcome(options, line), options.json);
  return kExitFailure;
}

}  // namespace

int run_keys_import(const CliOptions& options, const CliEnvironment& env, std::ostream& out, std::ostream& err) {
  auto components = options.from_file ? file_components(*options.from_file, options.components)
                                      : typed_components(options.components, env, err);
  if (!components) return failed(options, out, err, components.error());

  // The imports point at the keys inside this vector, so it is filled completely first and must
  // not grow afterwards; a reallocation would leave those pointers dangling.
  std::vector<CheckedKey> keys;
  std::vector<scp03::TokenKeyImport> imports;
  for (const CeremonyKey key : kCeremonyKeys) {
    keys.push_back(checked_key((*components)[static_cast<std::size_t>(key)]));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const CeremonyKey key = kCeremonyKeys[i];
    // A key label of "demo" gives "demo-enc", "demo-mac" and "demo-dek". In SCP03 the ENC and MAC
    // keys derive session keys through CMAC, which is a signing use, while the DEK encrypts data.
    imports.push_back({fmt::format("{}-{}", options.key_label, key_suffix(key)), &keys[i].key,
                       key == CeremonyKey::Dek ? scp03::KeyUse::Encrypt : scp03::KeyUse::Sign});
  }
  const auto written = scp03::TokenAccess::process().import_aes_keys(options.module, *options.token, imports);
  // Done on success and failure alike. The entries themselves stay, as the records below still
  // need their check values.
  for (CheckedKey& key : keys) key.key.clear();

  bool all_good = written.has_value();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    KeyLine line{kCeremonyKeys[i], imports[i].label, std::move(keys[i].components), keys[i].check_value, {}, {}};
    if (!written) {
      line.error = written.error().text() + " (no key was written)";
    } else {
      // The results are matched by position, so they must come in the order of the imports.
      line.in_token = (*written)[i];
      // The token computed what it holds: a key that came out different is no key to use.
      if (*line.in_token != scp03::kCheckValueUnknown && *line.in_token != *line.check_value) {
        line.error = fmt::format("token key {} has check value {}, not {}", line.label, *line.in_token, *line.check_value);
        all_good = false;
      }
    }
    // A record that could not be written fails the command even when the keys are in the token.
    if (!record_outcome(out, err, key_outcome(options, line), options.json)) all_good = false;
  }
  return all_good ? kExitSuccess : kExitFailure;
}

}  // namespace vx::cli
