#include "vx/base/no_core_dumps.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace vx {

bool disable_core_dumps() {
  const rlimit none{0, 0};
  const bool limited = setrlimit(RLIMIT_CORE, &none) == 0;
  const bool undumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return limited && undumpable;
}

}  // namespace vx
