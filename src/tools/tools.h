// The media tools: running external programs (ffmpeg, ffprobe and the rest) under the
// program's process control, the media probe, and what the installed ffmpeg can do.
#pragma once

#include "tools/caps.h"
#include "tools/commands.h"
#include "tools/probe.h"
#include "tools/runner.h"
#include "tools/text.h"
