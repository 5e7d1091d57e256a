// The local language model as the rest of the program meets it: its cancel step.
#pragma once

#include <atomic>
#include <functional>

#include "lib/args.h"
#include "shell/shell.h"

namespace llm {

// Set by cancel(); a run clears it when it starts and checks it as it goes.
extern std::atomic<bool> CANCEL;

// While the engine server runs, its owner registers how to end it (an empty function
// clears the slot). cancel() calls it.
void set_server_killer(std::function<void()> kill);

// Sets the cancel flag and ends a running engine server with its whole process tree.
// Returns at once.
void cancel();

// llm_cancel: runs cancel(), answers null.
shell::Answer cmd_llm_cancel(shell::Invoke& inv, const lib::NoArgs& a);

}  // namespace llm
