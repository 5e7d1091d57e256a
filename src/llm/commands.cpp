// The language model's commands.
#include "lib/dispatch.h"
#include "llm/llm.h"

namespace llm {

shell::Answer cmd_llm_translate(shell::Invoke& inv, const TranslateArgs& a) {
  // An error from the job becomes the command's answer unchanged.
  auto r = translate_blocking(inv.app, a.lines, a.src, a.dst, a.model);
  if (!r) return std::unexpected(r.error());
  return shell::ok(shell::json(*r));
}

std::expected<std::vector<AskTask>, std::string> read_tasks(const shell::json& v) {
  // The error texts follow the wording of a typed deserializer, naming the value found and the
  // shape expected.
  if (!v.is_array()) return std::unexpected("invalid type: " + lib::describe(v) + ", expected a sequence");
  std::vector<AskTask> tasks;
  for (const auto& item : v) {
    // Each task must have exactly three elements; [s, t] and [s, t, n, x] both fail.
    if (!item.is_array() || item.size() != 3)
      return std::unexpected("invalid type: " + lib::describe(item) + ", expected a tuple of size 3");
    auto system = lib::as_text(item[0]);
    if (!system) return std::unexpected(system.error());
    auto text = lib::as_text(item[1]);
    if (!text) return std::unexpected(text.error());
    // The first element that fails ends the read with its own error; no partial list is returned.
    auto max = lib::as_u32(item[2]);
    if (!max) return std::unexpected(max.error());
    tasks.push_back({std::move(*system), std::move(*text), *max});
  }
  return tasks;
}

shell::Answer cmd_llm_ask(shell::Invoke& inv, const AskArgs& a) {
  auto tasks = read_tasks(a.tasks);
  // A malformed tasks value is reported as an invalid argument of this command, under the field
  // "tasks".
  if (!tasks) return std::unexpected(lib::invalid_args(inv.command, "tasks", tasks.error()));
  auto r = ask_blocking(inv.app, *tasks, a.model);
  if (!r) return std::unexpected(r.error());
  return shell::ok(shell::json(*r));
}

}  // namespace llm
