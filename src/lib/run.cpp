/*
 * Entry point that only reports on stderr that the window shell is not built and exits with status
 * 1.
 */
#include <cstdio>

#include "lib/lib.h"
#include "lib/states.h"

namespace lib {

int run(int, char**) {
  std::fputs("error while running Orvellascope: the window shell is not built\n", stderr);
  return 1;
}

}  // namespace lib
