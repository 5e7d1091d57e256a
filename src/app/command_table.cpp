// The one table of the front end's commands: name, argument record, mode, handler. A
// command that is not built yet stays out of it (the shell answers "Command X not found").
// Each record lists its keys once; the page's wrappers are held to this table by the
// contract test (web/test/contract.test.ts).
#include "app/app.h"
#include "asr/asr.h"
#include "cast/cast.h"
#include "cast/firewall.h"
#include "desktop/desktop.h"
#include "download/download.h"
#include "levels/levels.h"
#include "lib/files.h"
#include "lib/lib.h"
#include "llm/llm.h"
#include "miniwin/miniwin.h"
#include "pagescan/pagescan.h"
#include "push/keystore.h"
#include "push/live.h"
#include "push/push.h"
#include "push/session.h"
#include "server/server.h"
#include "tools/tools.h"
#include "update/update.h"
#include "wall/wall.h"
#include "winstate/winstate.h"
#include "ytdl/ytdl.h"

namespace app {
namespace {

using enum lib::Mode;
using lib::command;
using lib::IdArgs;
using lib::NoArgs;
using lib::OnArgs;
using lib::PathArgs;

// lib::command builds each entry at compile time. It ties a name and a mode to one argument record
// type and one handler function, and the record's field list is what describe_commands() later
// reports as "args". Array order is the order of the --commands output and of the contract the
// page is tested against, so moving an entry changes that output even when nothing else changes.
// Several commands share one generic record such as NoArgs, IdArgs, PathArgs or OnArgs, and the
// others carry a record of their own module.
constexpr lib::Command kCommands[] = {
    // ---- application core and windows ----
    command<NoArgs, lib::cmd_launch_files>("launch_files", Sync),
    command<lib::UrlArgs, lib::cmd_open_external>("open_external", Sync),
    command<NoArgs, desktop::cmd_open_default_apps>("open_default_apps", Sync),
    command<NoArgs, desktop::cmd_screen_capture_available>("screen_capture_available", Async),
    command<OnArgs, lib::cmd_win_on_top>("win_on_top", Sync),
    command<NoArgs, lib::cmd_win_minimize>("win_minimize", Sync),
    command<OnArgs, lib::cmd_win_fullscreen>("win_fullscreen", Sync),
    command<lib::TitleArgs, lib::cmd_win_title>("win_title", Sync),
    command<NoArgs, lib::cmd_win_drag>("win_drag", Sync),
    command<NoArgs, lib::cmd_win_monitors>("win_monitors", Sync),
    // ---- close gate, mini window, video wall ----
    command<NoArgs, winstate::cmd_win_close>("win_close", Sync),
    command<NoArgs, winstate::cmd_win_close_ack>("win_close_ack", Sync),
    command<NoArgs, winstate::cmd_app_busy>("app_busy", Sync),
    command<NoArgs, update::cmd_check_update>("check_update", Async),
    command<update::DownloadArgs, update::cmd_update_download>("update_download", Async),
    command<winstate::NowArgs, winstate::cmd_update_install>("update_install", Sync),
    command<miniwin::MiniArgs, miniwin::cmd_win_mini>("win_mini", Sync),
    command<miniwin::OpacityArgs, miniwin::cmd_win_opacity>("win_opacity", Sync),
    command<OnArgs, miniwin::cmd_win_auto_hide>("win_auto_hide", Sync),
    command<miniwin::PeekArgs, miniwin::cmd_win_peek>("win_peek", Sync),
    command<OnArgs, wall::cmd_win_wall>("win_wall", Async),
    // ---- media tools: probe, encoder caps, files and folders ----
    command<PathArgs, tools::cmd_probe>("probe", Async),
    command<tools::MaxWidthArgs, tools::cmd_set_max_width>("set_max_width", Async),
    command<PathArgs, lib::cmd_list_media>("list_media", Async),
    command<PathArgs, lib::cmd_sibling_subs>("sibling_subs", Async),
    command<PathArgs, lib::cmd_read_small_file>("read_small_file", Async),
    command<NoArgs, lib::cmd_save_bytes>("save_bytes", Async),
    command<NoArgs, lib::cmd_save_stream>("save_stream", Async),
    command<PathArgs, lib::cmd_reveal>("reveal", Async),
    // ---- stream registry ----
    command<server::MediaUrlArgs, server::cmd_media_url>("media_url", Async),
    command<server::UrlStreamArgs, server::cmd_url_stream>("url_stream", Async),
    // ---- audio levels and subtitles ----
    command<PathArgs, levels::cmd_audio_levels>("audio_levels", Async),
    command<NoArgs, levels::cmd_audio_levels_cancel>("audio_levels_cancel", Sync),
    command<levels::SubtitleArgs, levels::cmd_extract_subtitle>("extract_subtitle", Async),
    // ---- downloads ----
    command<download::DownloadStartArgs, download::cmd_download_start>("download_start", Async),
    command<IdArgs, download::cmd_download_cancel>("download_cancel", Sync),
    // ---- online video, casting, push, AI ----
    command<IdArgs, ytdl::cmd_ytdl_cancel>("ytdl_cancel", Sync),
    command<NoArgs, ytdl::cmd_ytdl_search_gen>("ytdl_search_gen", Sync),
    command<ytdl::SearchStopArgs, ytdl::cmd_ytdl_search_stop>("ytdl_search_stop", Sync),
    command<ytdl::WebSearchArgs, ytdl::cmd_ytdl_web_search>("ytdl_web_search", Async),
    command<NoArgs, ytdl::cmd_ytdl_status>("ytdl_status", Async),
    command<ytdl::InstallArgs, ytdl::cmd_ytdl_install>("ytdl_install", Async),
    command<NoArgs, ytdl::cmd_ytdl_needs_update>("ytdl_needs_update", Async),
    command<ytdl::SearchArgs, ytdl::cmd_ytdl_search>("ytdl_search", Async),
    command<ytdl::UrlArgs, ytdl::cmd_ytdl_info>("ytdl_info", Async),
    command<ytdl::UrlArgs, ytdl::cmd_ytdl_list>("ytdl_list", Async),
    command<ytdl::SubsArgs, ytdl::cmd_ytdl_subs>("ytdl_subs", Async),
    command<ytdl::StreamArgs, ytdl::cmd_ytdl_stream>("ytdl_stream", Async),
    command<ytdl::StartArgs, ytdl::cmd_ytdl_start>("ytdl_start", Async),
    command<NoArgs, cast::cmd_cast_discover>("cast_discover", Async),
    command<NoArgs, cast::cmd_dlna_discover>("dlna_discover", Async),
    command<cast::BrowseArgs, cast::cmd_dlna_browse>("dlna_browse", Async),
    command<netscan::ScanArgs, netscan::cmd_scan_page>("scan_page", Async),
    command<cast::StartArgs, cast::cmd_cast_start>("cast_start", Async),
    command<NoArgs, cast::cmd_cast_stop>("cast_stop", Async),
    command<NoArgs, cast::cmd_cast_status>("cast_status", Async),
    command<cast::ControlArgs, cast::cmd_cast_control>("cast_control", Async),
    command<NoArgs, cast::cmd_cast_firewall>("cast_firewall", Async),
    command<NoArgs, cast::cmd_cast_firewall_allow>("cast_firewall_allow", Async),
    command<NoArgs, cast::cmd_cast_network_private>("cast_network_private", Async),
    command<NoArgs, cast::cmd_mirror_open>("mirror_open", Sync),
    command<push::PushStartArgs, push::cmd_push_start>("push_start", Async),
    command<NoArgs, push::cmd_push_chunk>("push_chunk", Async),
    command<NoArgs, push::cmd_push_status>("push_status", Async),
    command<NoArgs, push::cmd_push_stop>("push_stop", Async),
    command<IdArgs, push::cmd_push_key_get>("push_key_get", Async),
    command<push::KeySetArgs, push::cmd_push_key_set>("push_key_set", Async),
    command<IdArgs, push::cmd_push_key_del>("push_key_del", Async),
    command<IdArgs, push::cmd_push_allow_direct>("push_allow_direct", Sync),
    command<NoArgs, asr::cmd_asr_cancel>("asr_cancel", Sync),
    command<NoArgs, asr::cmd_asr_status>("asr_status", Sync),
    command<asr::RunArgs, asr::cmd_asr_run>("asr_run", Async),
    command<NoArgs, llm::cmd_llm_cancel>("llm_cancel", Sync),
    command<NoArgs, llm::cmd_llm_status>("llm_status", Sync),
    command<llm::TranslateArgs, llm::cmd_llm_translate>("llm_translate", Async),
    command<llm::AskArgs, llm::cmd_llm_ask>("llm_ask", Async),
};

}  // namespace

// Returns a view of the static array, not a copy, so the span stays valid for the whole process
// and callers may keep it. Its length is the entry count of kCommands, and adding an entry changes
// it with no other edit.
std::span<const lib::Command> command_table() { return kCommands; }

// Passes the shell's invocation to lib::dispatch with the same span command_table() returns. The
// commands that can be called and the ones describe_commands() reports therefore come from one
// list and cannot drift apart.
bool invoke_handler(shell::Invoke& inv) { return lib::dispatch(command_table(), inv); }

// This is the JSON that ovs-invoke prints for --commands. Because ordered_json keeps keys in
// insertion order, each element reads name, mode, args, and the array follows table order.
shell::ordered_json describe_commands() {
  shell::ordered_json out = shell::ordered_json::array();
  for (const auto& c : command_table()) {
    // A fresh array for each command, so one command's keys never carry into the next.
    shell::ordered_json args = shell::ordered_json::array();
    // When c.args is empty or yields no fields, the entry keeps "args": []. For example,
    // win_minimize yields {"name":"win_minimize","mode":"sync","args":[]}. asr_run, whose RunArgs
    // lists path, model and lang, yields three objects in that order, each with that field's type
    // text and optional flag.
    if (c.args)
      for (const auto& a : c.args()) args.push_back({{"key", a.key}, {"type", a.type}, {"optional", a.optional}});
    // mode_name turns the enum into the "sync" or "async" text the contract uses. args is moved in
    // because it is not used again.
    out.push_back({{"name", c.name}, {"mode", lib::mode_name(c.mode)}, {"args", std::move(args)}});
  }
  return out;
}

}  // namespace app
