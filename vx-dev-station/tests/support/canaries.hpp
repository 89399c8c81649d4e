// Key material a test knows, looked for in everything a flow put out: each value as lower- and
// upper-case hex, standard and URL-safe Base64, matched in any case. Plus the text of every
// log event (all targets, TRACE and up) and of every file a journal left on disk.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <vfob/virtual_fob.hpp>

#include "vx/base/bytes.hpp"
#include "vx/base/hex.hpp"
#include "vx/base/base64.hpp"

namespace vx::station::testing {

class Canaries {
 public:
  void add(std::string name, ByteView value) {
    std::string url = vx::base64_encode(value);
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    url.erase(url.find_last_not_of('=') + 1);
    for (std::string form : {hex::encode(value), vx::base64_encode(value), url}) {
      forms_.push_back({name, lower(std::move(form))});
    }
  }

  // The fob's keys as it holds them: the private-key DGI as it went over the air (encrypted
  // under the DEK), the scalar it decrypted from it, and the IRK.
  // Returns how many of the three it found.
  std::size_t add_fob_keys(const vfob::VirtualFob& fob) {
    const auto record = fob.fob_applet();
    if (!record) return 0;
    std::size_t added = 0;
    for (const auto& dgi : record->dgis) {
      if (dgi.tag == 0xA003) add("private-key DGI", dgi.value), ++added;
      if (dgi.tag == 0xA006) add("IRK", dgi.value), ++added;
    }
    if (record->private_scalar) add("private scalar", *record->private_scalar), ++added;
    return added;
  }

  // "{name} in {where}" for every canary found in `text`.
  [[nodiscard]] std::vector<std::string> found_in(std::string_view where, std::string_view text) const {
    const std::string haystack = lower(std::string(text));
    std::vector<std::string> found;
    for (const auto& [name, form] : forms_) {
      if (haystack.find(form) != std::string::npos) found.push_back(name + " in " + std::string(where));
    }
    return found;
  }

 private:
  static std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  }
  struct Form {
    std::string name;
    std::string text;
  };
  std::vector<Form> forms_;
};


// The bytes of every file under `folder` (a journal with its write-ahead log), one after another.
inline std::string files_text(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

}  // namespace vx::station::testing
