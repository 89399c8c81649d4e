/*
 * Builds the two fixed commands, which differ only in their first data byte, 0A then 0B.
 */
#include "vx/source/post_perso.hpp"

namespace vx::source {

std::vector<PostPersoCommand> standard_post_perso_commands() {
  return {
      PostPersoCommand{0x00, 0xDB, 0x00, 0x00, {0x0A, 0x01, 0x01}},
      PostPersoCommand{0x00, 0xDB, 0x00, 0x00, {0x0B, 0x01, 0x01}},
  };
}

}  // namespace vx::source
