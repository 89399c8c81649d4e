/*
 * Turns the argument list into a CommandLine with its ServerOptions, or into an error text naming
 * what was wrong. One loop reads the flags: plain options are stored at once, while file paths and
 * behaviour settings are collected. After the loop the PKI folder is applied, then the single file
 * paths, then the behaviour patches in the order given. Behaviour flags are written as small JSON
 * patches, so they pass through the same checks as any other patch. The finished options are
 * checked last, unless help was asked for.
 */
#include "vx/key_server/command_line.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <fstream>
#include <iterator>

namespace vx::key_server {

using nlohmann::json;

// The defaults and limits here are plain text, so a change to them in the code, such as port 8443
// in parse_command_line, has to be repeated here.
std::string usage_text() {
  return R"(usage: vx-key-server [options]

Listening
  --listen HOST            address to listen on (default 127.0.0.1)
  --port N                 port (default 8443; 0 picks a free one)
  --port-file FILE         write the port there once listening
TLS and container material
  --pki DIR                a folder written by make-pki.sh (ca.pem, server.pem, server.key,
                           signing.key, and fob-root.pem, fob-ica.pem, fob-ica.key if present)
  --ca FILE  --cert FILE  --key FILE       client CA, server certificate and key (PEM)
  --signing-key FILE       RSA container signing key (default: one made at start)
  --fob-root-cert FILE  --fob-ica-cert FILE  --fob-ica-key FILE
                           the fob chain (default: one made at start)
  --key-bundle NAME=ENC:MAC:DEK
                           static keys (hex) for a keyBundleType (default: dev, the
                           development keys 40..4F, 50..5F, 60..6F)
  --seed-prefix HEX        the 16-byte seed derivation prefix (32 hex digits)
  --type-id TEXT           accepted typeID (default 0x0900)
Identity server
  --realm NAME  --client-id ID  --username NAME  --password-env VAR
                           what the password grant must carry (default realm vx-test,
                           client vx-station, empty user and password)
  --access-lifetime S  --refresh-lifetime S   token lifetimes in seconds (300, 1800)
  --iam-prefix PATH  --api-prefix PATH        (default /auth/realms, /ulvo/api/v1)
Misbehaviour (also changeable at run time through the admin endpoints)
  --bad-signature  --wrong-session-keys  --wrong-payload-key  --no-refresh-tokens
  --container-headers primary|fallback|none|non-printable
  --seed-answer normal|empty-seed|numeric-seed|no-seed-uuid|empty-seed-uuid|not-json|trailing-garbage
  --fail ENDPOINT:STATUS[:COUNT]   answer STATUS instead (COUNT calls; default every call)
  --delay ENDPOINT:MS              answer after MS milliseconds
                           ENDPOINT: password-grant, refresh-grant, seeds, containers, usage
  --behaviour JSON  --behaviour-file FILE     any setting, in the admin endpoint's JSON form
Other
  --no-admin               no admin endpoints
  --quiet                  no request lines
  -h, --help
)";
}

namespace {

std::expected<long long, std::string> parse_number(std::string_view flag, std::string_view text, long long min,
                                                   long long max) {
  long long value = 0;
  // The whole text must be used up: "80x" stops at the x and is refused, as are empty text and a
  // number too large for long long.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::unexpected(std::string(flag) + ": expected a number " + std::to_string(min) + ".." +
                           std::to_string(max) + ", got '" + std::string(text) + "'");
  }
  return value;
}

std::expected<StaticKeys, std::string> parse_keys(std::string_view text) {
  std::vector<Bytes> keys;
  while (true) {
    const std::size_t colon = text.find(':');
    // Without a further colon the length is npos, so substr takes the rest of the text as the last
    // key.
    auto key = from_hex(text.substr(0, colon));
    if (!key || key->size() != 16) return std::unexpected("--key-bundle: each key must be 32 hex digits");
    keys.push_back(std::move(*key));
    if (colon == std::string_view::npos) break;
    text = text.substr(colon + 1);
  }
  // Counted after the loop, so both two and four well-formed keys are refused. Their order is ENC,
  // MAC, DEK.
  if (keys.size() != 3) return std::unexpected("--key-bundle: expected NAME=ENC:MAC:DEK");
  return StaticKeys(std::move(keys[0]), std::move(keys[1]), std::move(keys[2]));
}

// ENDPOINT:VALUE[:VALUE]
std::expected<std::pair<std::string, std::vector<std::string_view>>, std::string> split_endpoint(
    std::string_view flag, std::string_view text) {
  // The parts are views into the caller's text, which must outlive the result.
  std::vector<std::string_view> parts;
  // "seeds:503:2" gives the endpoint "seeds" and the parts "503" and "2". Empty parts are kept, so
  // "seeds:" yields one empty part, which parse_number then refuses.
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // The loop has pushed at least one part even for empty text, so front() is valid.
  if (!parse_endpoint(parts.front())) {
    return std::unexpected(std::string(flag) + ": unknown endpoint '" + std::string(parts.front()) + "'");
  }
  std::string endpoint(parts.front());
  parts.erase(parts.begin());
  return std::make_pair(endpoint, parts);
}

}  // namespace

// Each element is read as a flag from index 0 on, so args must not include the program name. The
// environment comes in as a function, so a caller can supply its own.
std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> args,
                                                           const GetEnv& getenv) {
  CommandLine cl;
  cl.options.port = 8443;
  ServerOptions& o = cl.options;
  std::vector<json> patches;  // applied in order after the flags, so errors name the setting
  std::optional<std::filesystem::path> pki;
  struct Paths {
    std::optional<std::filesystem::path> ca, cert, key, signing, root, ica, ica_key;
  } paths;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    // Moves i on to the value, so it may be called just once per option. It takes the next
    // argument whatever it looks like: "--port --quiet" fails because "--quiet" is not a number.
    auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(std::string(flag) + ": missing value");
      return args[++i];
    };
    auto number = [&](long long min, long long max) -> std::expected<long long, std::string> {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      return parse_number(flag, *v, min, max);
    };
// A macro and not a lambda, because its return must leave parse_command_line itself. The do/while
// makes it one statement inside the if chain.
#define VX_TAKE(target, expr)                            \
  do {                                                   \
    auto taken = (expr);                                 \
    if (!taken) return std::unexpected(taken.error());   \
    target = *taken;                                     \
  } while (false)

    if (flag == "-h" || flag == "--help") {
      // Parsing goes on after this, so a bad flag elsewhere is still reported even when help is
      // asked for.
      cl.help = true;
    } else if (flag == "--listen") {
      VX_TAKE(o.listen_host, value());
    } else if (flag == "--port") {
      long long port = 0;
      // Read into a wide number and range-checked first, so the cast to 16 bits below can't cut it
      // off.
      VX_TAKE(port, number(0, 65535));
      o.port = static_cast<std::uint16_t>(port);
    } else if (flag == "--port-file") {
      VX_TAKE(cl.port_file, value());
    } else if (flag == "--pki") {
      VX_TAKE(pki, value());
    } else if (flag == "--ca") {
      VX_TAKE(paths.ca, value());
    } else if (flag == "--cert") {
      VX_TAKE(paths.cert, value());
    } else if (flag == "--key") {
      VX_TAKE(paths.key, value());
    } else if (flag == "--signing-key") {
      VX_TAKE(paths.signing, value());
    } else if (flag == "--fob-root-cert") {
      VX_TAKE(paths.root, value());
    } else if (flag == "--fob-ica-cert") {
      VX_TAKE(paths.ica, value());
    } else if (flag == "--fob-ica-key") {
      VX_TAKE(paths.ica_key, value());
    } else if (flag == "--key-bundle") {
      std::string_view text;
      VX_TAKE(text, value());
      const std::size_t eq = text.find('=');
      // The split is at the first '='. Without one, or with nothing before it, there is no bundle
      // name to store under.
      if (eq == std::string_view::npos || eq == 0) return std::unexpected("--key-bundle: expected NAME=ENC:MAC:DEK");
      auto keys = parse_keys(text.substr(eq + 1));
      if (!keys) return std::unexpected(keys.error());
      // Repeating a name replaces its keys; bundles under other names stay.
      o.key_bundles.insert_or_assign(std::string(text.substr(0, eq)), std::move(*keys));
    } else if (flag == "--seed-prefix") {
      std::string_view text;
      VX_TAKE(text, value());
      auto bytes = from_hex(text);
      // The length must match before the copy, since seed_prefix has a fixed size.
      if (!bytes || bytes->size() != o.seed_prefix.size()) return std::unexpected("--seed-prefix: expected 32 hex digits");
      std::copy(bytes->begin(), bytes->end(), o.seed_prefix.begin());
    } else if (flag == "--type-id") {
      VX_TAKE(o.container_type_id, value());
    } else if (flag == "--realm") {
      VX_TAKE(o.realm, value());
    } else if (flag == "--client-id") {
      VX_TAKE(o.client_id, value());
    } else if (flag == "--username") {
      VX_TAKE(o.username, value());
    } else if (flag == "--password-env") {
      std::string name;
      VX_TAKE(name, value());
      // The flag names a variable, so the password itself does not appear among the arguments. An
      // unset variable is an error and is not taken as an empty password.
      const auto password = getenv(name);
      if (!password) return std::unexpected("--password-env: " + name + " is not set");
      o.password = *password;
    } else if (flag == "--access-lifetime") {
      long long seconds = 0;
      // The same ten-year limit as in Patcher::seconds, 10 * 365 * 24 * 3600. Testing it here
      // makes the error name the flag.
      VX_TAKE(seconds, number(1, 315360000));
      patches.push_back({{"access_token_lifetime_s", seconds}});
    } else if (flag == "--refresh-lifetime") {
      long long seconds = 0;
      VX_TAKE(seconds, number(1, 315360000));
      patches.push_back({{"refresh_token_lifetime_s", seconds}});
    } else if (flag == "--iam-prefix") {
      VX_TAKE(o.iam_prefix, value());
    } else if (flag == "--api-prefix") {
      VX_TAKE(o.api_prefix, value());
    } else if (flag == "--bad-signature" || flag == "--wrong-session-keys" || flag == "--wrong-payload-key") {
      // The setting's name is made from the flag: "--wrong-payload-key" becomes
      // "wrong_payload_key". A flag added here must match its JSON name in this way.
      std::string key(flag.substr(2));
      std::replace(key.begin(), key.end(), '-', '_');
      patches.push_back({{"container", {{key, true}}}});
    } else if (flag == "--no-refresh-tokens") {
      patches.push_back({{"issue_refresh_tokens", false}});
    } else if (flag == "--container-headers" || flag == "--seed-answer") {
      std::string key(flag.substr(2));
      std::replace(key.begin(), key.end(), '-', '_');
      std::string text;
      VX_TAKE(text, value());
      // The text is not tested here; a wrong choice is reported when the patch is applied, with
      // the list of valid names.
      patches.push_back({{key, text}});
    } else if (flag == "--fail" || flag == "--delay") {
      std::string_view text;
      VX_TAKE(text, value());
      auto split = split_endpoint(flag, text);
      if (!split) return std::unexpected(split.error());
      const auto& [endpoint, rest] = *split;
      if (flag == "--fail") {
        if (rest.empty() || rest.size() > 2) return std::unexpected("--fail: expected ENDPOINT:STATUS[:COUNT]");
        auto status = parse_number(flag, rest[0], 100, 599);
        if (!status) return std::unexpected(status.error());
        // COUNT itself must be at least 1, so -1 stands for its absence and can't be typed.
        auto count = rest.size() == 2 ? parse_number(flag, rest[1], 1, 1000000) : std::expected<long long, std::string>(-1);
        if (!count) return std::unexpected(count.error());
        // "--fail seeds:503:2" becomes {"failures": {"seeds": {"status": 503, "remaining": 2}}}.
        // Flags for different endpoints add up, and a later one for the same endpoint replaces the
        // earlier.
        patches.push_back({{"failures", {{endpoint, {{"status", *status}, {"remaining", *count}}}}}});
      } else {
        if (rest.size() != 1) return std::unexpected("--delay: expected ENDPOINT:MS");
        // 0 is allowed and removes a delay set by an earlier flag or patch.
        auto ms = parse_number(flag, rest[0], 0, 600000);
        if (!ms) return std::unexpected(ms.error());
        patches.push_back({{"delays_ms", {{endpoint, *ms}}}});
      }
    } else if (flag == "--behaviour" || flag == "--behaviour-file") {
      std::string text;
      VX_TAKE(text, value());
      if (flag == "--behaviour-file") {
        std::ifstream in(text);
        if (!in) return std::unexpected("--behaviour-file: cannot read " + text);
        // From here on text holds the file's content instead of its path, so both flags share the
        // parsing below.
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      // The last argument turns exceptions off; bad input comes back as a discarded value, tested
      // on the next line.
      const json patch = json::parse(text, nullptr, false);
      if (patch.is_discarded()) return std::unexpected(std::string(flag) + ": not valid JSON");
      patches.push_back(patch);
    } else if (flag == "--no-admin") {
      o.admin = false;
    } else if (flag == "--quiet") {
      cl.quiet = true;
    } else {
      return std::unexpected("unknown option '" + std::string(flag) + "' (see --help)");
    }
#undef VX_TAKE
  }

  // The folder goes first and the single paths after it, so "--ca FILE" wins over "--pki DIR" in
  // whichever order they were given.
  if (pki) use_pki_folder(o, *pki);
  if (paths.ca) o.ca_cert = *paths.ca;
  if (paths.cert) o.server_cert = *paths.cert;
  if (paths.key) o.server_key = *paths.key;
  if (paths.signing) o.signing_key = *paths.signing;
  if (paths.root) o.fob_root_cert = *paths.root;
  if (paths.ica) o.fob_ica_cert = *paths.ica;
  if (paths.ica_key) o.fob_ica_key = *paths.ica_key;
  // Later patches win: "--seed-answer not-json" followed by a --behaviour that sets seed_answer to
  // "normal" ends as normal. The first refused patch ends the parse with its message.
  for (const json& patch : patches) {
    if (auto applied = apply_behaviour_patch(o.behaviour, patch); !applied) return std::unexpected(applied.error());
  }
  // Runs once everything has been merged, because files may come from several flags. With --help
  // it is skipped, so help does not depend on a complete set of options.
  if (!cl.help) {
    if (auto checked = check_options(o); !checked) return std::unexpected(checked.error());
  }
  return cl;
}

}  // namespace vx::key_server
