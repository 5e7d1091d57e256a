#include "lib/busy.h"

namespace lib {

std::atomic<std::uint64_t> BUSY_TASKS{0};

}  // namespace lib
