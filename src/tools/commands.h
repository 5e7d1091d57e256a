// The front end's commands of the media tools (rows of the command table).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/args.h"
#include "shell/shell.h"

namespace tools {

// probe {path}: the MediaProbe of a local file. Asynchronous.
shell::Answer cmd_probe(shell::Invoke& inv, const lib::PathArgs& a);
// set_max_width {width}: {"h264", "av1", "max_width"}. Asynchronous.
struct MaxWidthArgs {
  std::uint32_t width = 0;
  static constexpr lib::Field<MaxWidthArgs> fields[] = {{"width", &MaxWidthArgs::width}};
};
shell::Answer cmd_set_max_width(shell::Invoke& inv, const MaxWidthArgs& a);

// The blocking bodies.
std::expected<nlohmann::ordered_json, std::string> probe_file(const std::string& path);
nlohmann::ordered_json apply_max_width(std::uint32_t width);

}  // namespace tools
