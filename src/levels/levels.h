// Audio levels and subtitle extraction: two small ffmpeg jobs on a local media file.
//
// The level envelope is the loudness of a file's sound, one value per tenth of a second
// (the RMS of 800 samples of 8 kHz mono), which the front end uses to fit subtitle timing
// to speech. Subtitle extraction turns one subtitle stream of a container into SubRip text.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "lib/args.h"
#include "shell/shell.h"

namespace levels {

template <class T>
using Result = std::expected<T, std::string>;

// Raised by audio_levels_cancel; a level computation that sees it differ from the value
// it read at its start stops with "stopped".
extern std::atomic<std::uint64_t> LEVELS_GENERATION;
// Every extraction takes a new value (the counter after its own increment); an extraction
// whose value is no longer the counter's ends with "superseded".
extern std::atomic<std::uint64_t> EXTRACTION_GENERATION;

// One block is 800 samples of signed 16-bit little-endian mono at 8000 per second.
inline constexpr std::size_t kBlockBytes = 1600;
// Six hours of sound.
inline constexpr std::size_t kMaxValues = 216000;

// The level envelope of a file: one value in 0..1 per block, in order. Errors: "no file",
// "no output", "stopped", "no audio", the start failure's or a read failure's system text.
Result<std::vector<float>> compute_levels(const std::string& path);

// The RMS of the whole 16-bit samples in `bytes` (an odd last byte is ignored), as a
// 32-bit float; 0 for fewer than two bytes.
float block_level(std::span<const unsigned char> bytes);

// The values as a JSON array, each written in the shortest text that reads back as the
// same 32-bit float.
std::string levels_json(const std::vector<float>& values);

// The SubRip text of stream `index` (the absolute stream index) of a file. Errors: "file
// not found", "superseded", "timeout", the start failure's text, or the start of ffmpeg's
// error output (at most 300 characters) when it fails.
Result<std::string> extract_subtitle_srt(const std::string& path, std::uint32_t index);

// Commands. audio_levels {path} and extract_subtitle {path, index} are asynchronous;
// audio_levels_cancel (no arguments) is synchronous and answers null.
struct SubtitleArgs {
  std::string path;
  std::uint32_t index = 0;
  static constexpr lib::Field<SubtitleArgs> fields[] = {{"path", &SubtitleArgs::path}, {"index", &SubtitleArgs::index}};
};
shell::Answer cmd_audio_levels(shell::Invoke& inv, const lib::PathArgs& a);
shell::Answer cmd_audio_levels_cancel(shell::Invoke& inv, const lib::NoArgs& a);
shell::Answer cmd_extract_subtitle(shell::Invoke& inv, const SubtitleArgs& a);

}  // namespace levels
