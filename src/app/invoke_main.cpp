// ovs-invoke: the player's commands without a window, for tests and benchmarks.
//
// Reads one call per line on standard input:
//   <command> <JSON arguments>            keyed arguments (an object; may be omitted)
//   <command> @<file> [<JSON headers>]    a raw-bytes call whose body is the file's content
// and prints one JSON line per answer, in the order the answers arrive:
//   {"seq": n, "ok": value}   or   {"seq": n, "err": "text"}
// where n numbers the input lines from 1 (blank lines are numbered too). Events sent by the
// commands are printed as {"event": name, "payload": value}. At the end of the input it waits
// for every answer, then exits 0. A JSON text nested deeper than shell::kMaxArgsDepth is
// answered "invalid args ..." without being parsed.
//
// `ovs-invoke --commands` prints the command table (names, modes, argument keys with their
// types) as JSON and exits.
//
// OVS_ENGINE_TABLES=<file> replaces the local AI engine tables with the JSON in the file, so
// that tests can run the page against stand-in engines installed beforehand in the data
// folder: {"asr": {"tag", "models": [{"name", "file", "size", "sha256"}]},
//          "llm": {"tag", "program", "models": [{"name", "files": [{"name", "size", "sha256"}]}]}}.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>

#include "app/app.h"
#include "asr/asr.h"
#include "llm/llm.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

std::mutex out_mu;

void print_line(const std::string& s) {
  std::lock_guard lk(out_mu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Reads OVS_ENGINE_TABLES (see above); false with a message when the file is unusable.
bool load_engine_tables(const char* file) {
  std::ifstream in(file);
  shell::json j = shell::json::parse(in, nullptr, false);
  if (!in || j.is_discarded() || !j.is_object()) {
    std::fprintf(stderr, "OVS_ENGINE_TABLES: %s is not a JSON object\n", file);
    return false;
  }
  try {
    if (j.contains("asr")) {
      const auto& a = j.at("asr");
      asr::AsrEngine e;
      e.build.tag = a.at("tag").get<std::string>();
      for (const auto& m : a.at("models"))
        e.models.push_back({m.at("name").get<std::string>(), m.at("file").get<std::string>(),
                            m.at("size").get<std::uint64_t>(), m.at("sha256").get<std::string>()});
      asr::use_engine_table(std::move(e));
    }
    if (j.contains("llm")) {
      const auto& l = j.at("llm");
      llm::LlmEngine e;
      e.build.tag = l.at("tag").get<std::string>();
      e.program = l.at("program").get<std::string>();
      for (const auto& m : l.at("models")) {
        llm::LlmModel row{m.at("name").get<std::string>(), "", {}};
        for (const auto& f : m.at("files"))
          row.files.push_back(
              {f.at("name").get<std::string>(), f.at("size").get<std::uint64_t>(), f.at("sha256").get<std::string>()});
        e.models.push_back(std::move(row));
      }
      llm::use_engine_table(std::move(e));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "OVS_ENGINE_TABLES: %s\n", e.what());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // --commands: the command table as the page's contract test reads it, then exit.
  if (argc == 2 && std::string_view(argv[1]) == "--commands") {
    print_line(app::describe_commands().dump(2));
    return 0;
  }
  if (const char* tables = std::getenv("OVS_ENGINE_TABLES"); tables && *tables && !load_engine_tables(tables)) return 1;
  shell::App host;
  host.core()->emit = [](std::string_view event, const std::string& payload) {
    print_line("{\"event\":" + shell::json(std::string(event)).dump() + ",\"payload\":" + payload + "}");
  };
  if (auto r = app::manage_states(host); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::size_t pending = 0;
  std::string line;
  std::size_t seq = 0;
  while (std::getline(std::cin, line)) {
    ++seq;
    if (line.empty()) continue;
    std::size_t sp = line.find(' ');
    shell::Invoke inv;
    inv.command = line.substr(0, sp);
    inv.app = host;
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    std::size_t n = seq;
    auto answer = [n](shell::Answer a) {
      if (a) print_line("{\"seq\":" + std::to_string(n) + ",\"ok\":" + *a + "}");
      else
        print_line("{\"seq\":" + std::to_string(n) + ",\"err\":" +
                   shell::json(a.error()).dump(-1, ' ', false, shell::json::error_handler_t::replace) + "}");
    };
    try {
      if (!rest.empty() && rest[0] == '@') {
        std::size_t hs = rest.find(' ');
        std::string file = rest.substr(1, hs == std::string::npos ? std::string::npos : hs - 1);
        std::ifstream f(file, std::ios::binary);
        if (!f) {
          answer(std::unexpected("cannot read " + file));
          continue;
        }
        inv.body = std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (hs != std::string::npos) {
          const std::string header_text = rest.substr(hs + 1);
          if (auto depth = shell::check_args_depth(inv.command, header_text); !depth) {
            answer(std::unexpected(depth.error()));
            continue;
          }
          const shell::json headers = shell::json::parse(header_text);
          for (auto& [k, v] : headers.items()) {
            inv.headers.emplace_back(platform::ascii_lower(k), v.get<std::string>());
          }
        }
      } else if (auto depth = shell::check_args_depth(inv.command, rest); !depth) {
        answer(std::unexpected(depth.error()));
        continue;
      } else {
        inv.body = rest.empty() ? shell::json::object() : shell::json::parse(rest);
      }
    } catch (const std::exception& e) {
      answer(std::unexpected(std::string("bad input line: ") + e.what()));
      continue;
    }
    {
      std::lock_guard lk(mu);
      ++pending;
    }
    inv.resolver = shell::Resolver([answer, &mu, &cv, &pending](shell::Answer a) {
      answer(std::move(a));
      std::lock_guard lk(mu);
      --pending;
      cv.notify_all();
    });
    std::string name = inv.command;
    if (!app::invoke_handler(inv)) inv.resolver.reject(shell::not_found_text(name));
  }
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return pending == 0; });
  lk.unlock();
  // Detached workers may still be winding down: leave without running static destructors,
  // ending the children they may have left first.
  platform::exit_now(0);
}
