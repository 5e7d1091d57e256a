/*
 * Runs the blocking bodies of the probe and set_max_width commands and wraps them as shell
 * answers. probe checks the path, requires a regular file, probes it and returns the probe as
 * ordered JSON. set_max_width stores the clamped width, then reports the chosen encoders and the
 * resulting effective width.
 */
#include "tools/commands.h"

#include <sys/stat.h>

#include "lib/lib.h"
#include "tools/caps.h"
#include "tools/probe.h"

namespace tools {

std::expected<nlohmann::ordered_json, std::string> probe_file(const std::string& path) {
  // The path check's own error text is passed through unchanged.
  if (auto ok = lib::check_path(path); !ok) return std::unexpected(ok.error());
  struct stat st {};
  // A link to a regular file is that file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(std::string("file not found"));
  auto p = probe_media(path);
  if (!p) return std::unexpected(p.error());
  return probe_to_json(*p);
}

nlohmann::ordered_json apply_max_width(std::uint32_t width) {
  set_max_width(width);
  nlohmann::ordered_json o;
  // The first read here may wait for the ffmpeg checks to finish.
  o["h264"] = h264_encoder();
  const auto& av1 = av1_encoder();
  // Without an AV1 encoder the field is JSON null.
  o["av1"] = av1 ? nlohmann::ordered_json(*av1) : nlohmann::ordered_json(nullptr);
  o["max_width"] = effective_max_width();
  return o;
}

shell::Answer cmd_probe(shell::Invoke&, const lib::PathArgs& a) {
  auto r = probe_file(a.path);
  if (!r) return shell::fail(r.error());
  return shell::ok(*r);
}

shell::Answer cmd_set_max_width(shell::Invoke&, const MaxWidthArgs& a) { return shell::ok(apply_max_width(a.width)); }

}  // namespace tools
