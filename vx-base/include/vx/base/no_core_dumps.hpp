// Keeps a station's memory (static keys, a decrypted client key, tokens) out of core files:
// no core dump on a crash, and no other process of the same user attaching to read it.
#pragma once

namespace vx {

// RLIMIT_CORE to 0 and PR_SET_DUMPABLE to 0; true when both took effect. Called first in
// main() by the programs that hold keys.
bool disable_core_dumps();

}  // namespace vx
