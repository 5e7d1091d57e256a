#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "desktop/desktop.h"

int main(int argc, char** argv) {
  // Installs the desktop entry and icons for this user (scripts/start.sh does this) and ends.
  if (argc == 2 && std::strcmp(argv[1], "--install-desktop-entry") == 0) {
    auto entry = desktop::install(desktop::self_exe());
    if (!entry) {
      std::fprintf(stderr, "orvellascope: desktop entry not installed: %s\n", entry.error().c_str());
      return 1;
    }
    std::printf("%s\n", entry->c_str());
    return 0;
  }
  return app::run(argc, argv);
}
