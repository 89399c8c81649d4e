// `journal verify`'s rule that no container went to two fobs, apart from where the uses come
// from: the key a container is known by, and a scan over its uses in sorted order that
// names each container that more than one fob holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vx/journal/verify.hpp"

namespace vx::journal {

// The key a container is known by: the SPID hash its folder's name carries ("spid ..."),
// else the folder's path ("folder ..."); a key server's container by its UUID ("server ...",
// the source reads "UUID / CID"). "" for none.
[[nodiscard]] std::string container_of(std::string_view flow, std::string_view source, std::string_view source_path);
// The key of a claim's container.
[[nodiscard]] std::string claimed_container(std::string_view spid);
// "container {name} (SPID ...)", "container folder ...", "key server container ...".
[[nodiscard]] std::string container_text(std::string_view key, std::string_view name);

// Takes every use of every container ordered by container, then chip UID, claims before
// operations, then operation id; adds a TwoFobs problem for each container with two fobs or
// more. Buffers are kept between containers, so a million of them reuse one.
class TwoFobsScan {
 public:
  explicit TwoFobsScan(std::vector<JournalProblem>& problems) : problems_(problems) {}
  void add(std::string_view container, std::string_view name, std::string_view chip, std::int64_t operation_id,
           bool claim);
  // After the last use.
  void finish() { report(); }

 private:
  struct FobUses {
    bool claim = false;
    std::vector<std::int64_t> operations;
    std::size_t more = 0;  // operations past the ones named
  };
  void report();

  std::vector<JournalProblem>& problems_;
  std::string container_, name_;
  std::vector<std::pair<std::string, FobUses>> fobs_;
  std::size_t fob_count_ = 0;
};

}  // namespace vx::journal
