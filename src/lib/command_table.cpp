// The one table of the front end's commands. A command that is not built yet stays out of it
// (the shell answers "Command X not found").
#include "lib/lib.h"
#include "lib/files.h"
#include "asr/asr.h"
#include "download/download.h"
#include "levels/levels.h"
#include "llm/llm.h"
#include "miniwin/miniwin.h"
#include "push/push.h"
#include "server/server.h"
#include "tools/tools.h"
#include "wall/wall.h"
#include "winstate/winstate.h"
#include "ytdl/ytdl.h"

namespace lib {
namespace {

using enum Mode;

constexpr Command kCommands[] = {
    // ---- application core and windows ----
    {"launch_files", Sync, cmd_launch_files},
    {"open_external", Sync, cmd_open_external},
    {"open_default_apps", Sync, cmd_open_default_apps},
    {"win_on_top", Sync, cmd_win_on_top},
    {"win_minimize", Sync, cmd_win_minimize},
    {"win_title", Sync, cmd_win_title},
    {"win_drag", Sync, cmd_win_drag},
    {"win_monitors", Sync, cmd_win_monitors},
    // ---- close gate, mini window, video wall ----
    {"win_close", Sync, winstate::cmd_win_close},
    {"win_close_ack", Sync, winstate::cmd_win_close_ack},
    {"app_busy", Sync, winstate::cmd_app_busy},
    {"win_mini", Sync, miniwin::cmd_win_mini},
    {"win_opacity", Sync, miniwin::cmd_win_opacity},
    {"win_auto_hide", Sync, miniwin::cmd_win_auto_hide},
    {"win_peek", Sync, miniwin::cmd_win_peek},
    {"win_wall", Async, wall::cmd_win_wall},
    // ---- media tools: probe, encoder caps, files and folders ----
    {"probe", Async, tools::cmd_probe},
    {"set_max_width", Async, tools::cmd_set_max_width},
    {"list_media", Async, cmd_list_media},
    {"sibling_subs", Async, cmd_sibling_subs},
    {"read_small_file", Async, cmd_read_small_file},
    {"save_bytes", Async, cmd_save_bytes},
    {"reveal", Async, cmd_reveal},
    // ---- stream registry ----
    {"media_url", Async, server::cmd_media_url},
    {"url_stream", Async, server::cmd_url_stream},
    // ---- audio levels and subtitles ----
    {"audio_levels", Async, levels::cmd_audio_levels},
    {"audio_levels_cancel", Sync, levels::cmd_audio_levels_cancel},
    {"extract_subtitle", Async, levels::cmd_extract_subtitle},
    // ---- downloads ----
    {"download_start", Async, download::cmd_download_start},
    {"download_cancel", Sync, download::cmd_download_cancel},
    // ---- online video, casting, push, AI ----
    {"ytdl_cancel", Sync, ytdl::cmd_ytdl_cancel},
    {"ytdl_search_gen", Sync, ytdl::cmd_ytdl_search_gen},
    {"ytdl_search_stop", Sync, ytdl::cmd_ytdl_search_stop},
    {"ytdl_web_search", Async, ytdl::cmd_ytdl_web_search},
    {"push_status", Async, push::cmd_push_status},
    {"push_stop", Async, push::cmd_push_stop},
    {"asr_cancel", Sync, asr::cmd_asr_cancel},
    {"llm_cancel", Sync, llm::cmd_llm_cancel},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

bool invoke_handler(shell::Invoke& inv) { return dispatch(command_table(), inv); }

}  // namespace lib
