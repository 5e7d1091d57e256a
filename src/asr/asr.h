// Speech recognition as the rest of the program meets it: its cancel step.
#pragma once

#include <atomic>
#include <functional>

#include "lib/args.h"
#include "shell/shell.h"

namespace asr {

// Set by cancel(); a run clears it when it starts and checks it as it goes.
extern std::atomic<bool> CANCEL;

// While a speech tool child runs, the run registers how to end it (an empty function
// clears the slot). cancel() calls it.
void set_child_killer(std::function<void()> kill);

// Sets the cancel flag and ends a running speech tool child. Returns at once.
void cancel();

// asr_cancel: runs cancel(), answers null.
shell::Answer cmd_asr_cancel(shell::Invoke& inv, const lib::NoArgs& a);

}  // namespace asr
