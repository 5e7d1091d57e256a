// Download jobs: the downloader runs in the background with progress markers on its output;
// two readers and a progress thread per job turn them into "download-progress" events.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <thread>

#include "lib/files.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "tools/tools.h"
#include "ytdl/ytdl.h"

namespace fs = std::filesystem;

namespace ytdl {

// Job ids come from this counter as "yt1", "yt2" and so on. fetch_add keeps them distinct across
// concurrent starts in one process.
std::atomic<std::uint64_t> JOB_COUNTER{1};

namespace {

// The job's line channel: many senders, one receiver.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<JobLine> lines;
  // There is one sender per reader thread (standard output and standard error). The receiver stops
  // once this reaches zero and the queue is empty.
  int senders = 2;
};

// Hands over the lines of one read at once: one lock and one wake-up per read, not per line.
void send(Channel& ch, std::vector<JobLine>& lines) {
  if (lines.empty()) return;
  {
    std::lock_guard lk(ch.mu);
    for (auto& l : lines) ch.lines.push_back(std::move(l));
  }
  // The moved-from entries are cleared so the reader can reuse the same vector for its next read.
  lines.clear();
  ch.cv.notify_one();
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number as the progress template prints it ("115432.0", "NA", "nan", "inf").
std::uint64_t progress_number(std::string_view w) {
  if (w.empty()) return 0;
  std::size_t i = 0;
  if (w[0] == '+' || w[0] == '-') ++i;
  std::string_view body = w.substr(i);
  bool negative = w[0] == '-';
  std::string lower = platform::ascii_lower(body);
  if (lower == "inf" || lower == "infinity") return negative ? 0 : UINT64_MAX;
  // Digits, an optional fraction and exponent; no hexadecimal, no "nan".
  std::size_t j = 0, digits = 0;
  while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++digits;
  if (j < body.size() && body[j] == '.') {
    ++j;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++digits;
  }
  // A word such as "." or "+" has no digits, so it yields 0 before any exponent is read.
  if (digits == 0) return 0;
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
    if (k == body.size() || !(body[k] >= '0' && body[k] <= '9')) return 0;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k;
    j = k;
  }
  if (j != body.size()) return 0;
  // strtod gets the whole word, sign included; the scan above has already made sure every
  // character belongs to the number.
  double v = std::strtod(std::string(w).c_str(), nullptr);
  if (!(v > 0)) return 0;
  // Values at or above 2^64 saturate here instead of overflowing the cast.
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// Returns the format selector and whether only audio is extracted. A quality of digits, with an
// optional leading '+', is accepted when it fits 32 bits once leading zeros are ignored: "720"
// gives "bv*[height<=720]+ba/b[height<=720]/bv*+ba/b". Anything else, including "4294967296", gets
// "bv*+ba/b".
std::pair<std::string, bool> job_format(std::string_view quality) {
  if (quality == "audio") return {"ba/b", true};
  std::string_view digits = quality.starts_with('+') ? quality.substr(1) : quality;
  if (is_digits(digits)) {
    std::string_view v = digits;
    while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
    // With leading zeros stripped, fewer than ten digits always fit. Ten-digit strings compare as
    // text, which matches numeric order at equal length.
    if (v.size() < 10 || (v.size() == 10 && v <= "4294967295")) {
      // The selector uses the text as given, with any '+' and leading zeros kept.
      std::string q(quality);
      return {"bv*[height<=" + q + "]+ba/b[height<=" + q + "]/bv*+ba/b", false};
    }
  }
  return {"bv*+ba/b", false};
}

// Converts seconds to a filename part without a dot, in hundredths: 75 gives "75", 75.5 gives
// "75_50", 75.05 gives "75_05", and negatives give "0".
std::string section_time(double seconds) {
  double n = std::round(seconds * 100);
  std::uint64_t v = n > 0 ? (n >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(n)) : 0;
  if (v % 100 == 0) return std::to_string(v / 100);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", static_cast<unsigned>(v % 100));
  return std::to_string(v / 100) + "_" + buf;
}

// A section needs both ends finite, a start of at least 0 and an end strictly after the start. A
// NaN end fails the last test, and without a section the whole item is fetched.
std::optional<std::pair<double, double>> job_section(const StartOpts& o) {
  if (!o.from || !o.to || !std::isfinite(*o.from) || !std::isfinite(*o.to)) return std::nullopt;
  if (*o.from < 0 || !(*o.to > *o.from)) return std::nullopt;
  return std::pair{*o.from, *o.to};
}

// A missing or null opts gives the defaults. Unknown keys are ignored, and a null "from" or "to"
// stays unset. Type errors are worded like the shell's own argument errors for ytdl_start.
std::expected<StartOpts, std::string> read_start_opts(const std::optional<shell::json>& opts) {
  StartOpts o;
  if (!opts || opts->is_null()) return o;
  const std::string bad = "invalid args `opts` for command `ytdl_start`: ";
  if (!opts->is_object()) return std::unexpected(bad + "invalid type: " + lib::describe(*opts) + ", expected a map");
  for (const auto& [key, v] : opts->items()) {
    if (key == "subs" || key == "thumb") {
      if (!v.is_boolean()) return std::unexpected(bad + "invalid type: " + lib::describe(v) + ", expected a boolean");
      (key == "subs" ? o.subs : o.thumb) = v.get<bool>();
    } else if (key == "from" || key == "to") {
      if (v.is_null()) continue;
      if (!v.is_number()) return std::unexpected(bad + "invalid type: " + lib::describe(v) + ", expected f64");
      (key == "from" ? o.from : o.to) = v.get<double>();
    }
  }
  return o;
}

std::vector<std::string> job_args(std::string_view quality, const StartOpts& o, const std::string& ffmpeg,
                                  const std::string& dest, const std::string& tmp, std::string_view url) {
  auto [format, audio] = job_format(quality);
  std::vector<std::string> a = {"--no-playlist",       "--newline",  "--no-colors", "--no-warnings",
                                "--windows-filenames", "--no-mtime", "-f",          format};
  if (audio) a.insert(a.end(), {"-x", "--audio-format", "m4a"});
  else a.insert(a.end(), {"--merge-output-format", "mp4"});
  std::error_code ec;
  // A relative ffmpeg name that does not exist as a path is left out, and the downloader then uses
  // its own search.
  if (!ffmpeg.empty() && (ffmpeg.front() == '/' || fs::exists(ffmpeg, ec)))
    a.insert(a.end(), {"--ffmpeg-location", ffmpeg});
  a.insert(a.end(), {"-P", dest, "-P", "temp:" + tmp});
  auto section = job_section(o);
  // A section puts its range into the file name, so different cuts of one video do not overwrite
  // each other, e.g. "... [id] 10-20_50.mp4".
  if (section)
    a.insert(a.end(), {"-o", "%(title).100B [%(id)s] " + section_time(section->first) + "-" +
                                 section_time(section->second) + ".%(ext)s"});
  else a.insert(a.end(), {"-o", "%(title).100B [%(id)s].%(ext)s"});
  if (o.subs)
    a.insert(a.end(), {"--write-subs", "--write-auto-subs", "--sub-langs", "ko,en,ja,zh-Hans,es,-live_chat",
                       "--convert-subs", "srt", "--ignore-errors"});
  if (o.thumb) a.insert(a.end(), {"--write-thumbnail", "--convert-thumbnails", "jpg"});
  if (section) {
    char buf[128];
    // For 10 to 20.5 seconds this builds "*10.00-20.50"; the leading '*' marks a time range for
    // --download-sections.
    std::snprintf(buf, sizeof buf, "*%.2f-%.2f", section->first, section->second);
    a.insert(a.end(), {"--download-sections", buf, "--force-keyframes-at-cuts"});
  }
  // These templates print the OVSP, OVSM and OVSF marker lines that ProgressState::on_line reads.
  // "--" ends the options, so the URL is never taken as one.
  a.insert(a.end(),
           {"--progress-template",
            "download:OVSP %(progress.downloaded_bytes)s %(progress.total_bytes)s "
            "%(progress.total_bytes_estimate)s",
            "--progress-template", "postprocess:OVSM %(progress.postprocessor)s %(progress.status)s", "--print",
            "after_move:OVSF %(filepath)s", "--progress", "--", std::string(platform::utf8::trim_white_space(url))});
  return a;
}

// Scanning starts at 1 so that a marker at the very start does not produce an empty first piece:
// "OVSM a startedOVSM a finished" splits into two pieces.
std::vector<std::string> split_markers(std::string_view line) {
  // The post-processing template ends no line: every later "OVSM " and every "ERROR" starts one.
  std::vector<std::string> out;
  std::size_t start = 0, i = 1;
  while (i < line.size()) {
    if (line.substr(i).starts_with("OVSM ") || line.substr(i).starts_with("ERROR")) {
      out.emplace_back(line.substr(start, i - start));
      start = i;
      i += 4;
    } else {
      ++i;
    }
  }
  out.emplace_back(line.substr(start));
  return out;
}

// Owns fd through UniqueFd and reads until end of file or an error, retrying on EINTR. Complete
// lines go to the channel once per read; an unfinished tail waits in pending. Standard output
// lines pass whole, while standard error lines are split at markers.
void forward_lines(int fd, bool from_stdout, const std::shared_ptr<void>& channel) {
  auto& ch = *static_cast<Channel*>(channel.get());
  platform::UniqueFd own(fd);
  std::string pending;
  char buf[8192];
  std::vector<JobLine> batch;
  auto deliver = [&](std::string_view raw) {
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    std::string line = platform::utf8::lossy(raw);
    if (from_stdout) batch.push_back({true, std::move(line)});
    else
      for (auto& part : split_markers(line)) batch.push_back({false, std::move(part)});
  };
  for (;;) {
    ssize_t n = ::read(own.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t at = 0, nl;
    while ((nl = pending.find('\n', at)) != std::string::npos) {
      deliver(std::string_view(pending).substr(at, nl + 1 - at));
      at = nl + 1;
    }
    pending.erase(0, at);
    send(ch, batch);
  }
  // Output that ends without a newline is still delivered as a last line.
  if (!pending.empty()) deliver(pending);
  send(ch, batch);
  {
    // The count drops only after the last send, under the channel lock, so the receiver cannot see
    // zero senders while lines are still on their way.
    std::lock_guard lk(ch.mu);
    --ch.senders;
  }
  ch.cv.notify_one();
}

void emit_progress(const shell::App& app, const DownloadProgress& p) {
  shell::ordered_json o;
  o["id"] = p.id;
  o["done"] = p.done;
  o["total"] = p.total;
  o["state"] = p.state;
  // Absent error and path values go out as JSON null, and ordered_json keeps the keys in this
  // order.
  o["error"] = p.error ? shell::ordered_json(*p.error) : shell::ordered_json(nullptr);
  o["path"] = p.path ? shell::ordered_json(*p.path) : shell::ordered_json(nullptr);
  app.emit("download-progress", o);
}

// Both paths go through weakly_canonical, so ".." and symlinks in existing parts are resolved. The
// added slash keeps "/dl2/x" from counting as inside "/dl", and any resolution error gives false.
bool inside_folder(const std::string& path, const std::string& folder) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  fs::path d = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  std::string ps = p.string(), ds = d.string();
  if (!ds.ends_with('/')) ds += '/';
  return ps.starts_with(ds);
}

bool is_plain_file(const std::string& path) {
  std::error_code ec;
  // Uses symlink_status, so a symlink is never a plain file here, even when it points to one.
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// For "OVSP 500 NA 2000", done becomes 500 and total becomes 2000: the estimate is used when the
// exact total reads 0. "running" events go out at most once per 250 ms.
void ProgressState::on_line(const JobLine& l) {
  std::string_view t = platform::utf8::trim_white_space(l.text);
  auto now = std::chrono::steady_clock::now();
  if (t.starts_with("OVSP ")) {
    std::vector<std::uint64_t> v;
    std::string_view rest = t.substr(5);
    std::size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && platform::is_ascii_space(rest[i])) ++i;
      std::size_t s = i;
      while (i < rest.size() && !platform::is_ascii_space(rest[i])) ++i;
      if (i > s) v.push_back(progress_number(rest.substr(s, i - s)));
    }
    done = v.empty() ? 0 : v[0];
    total = v.size() <= 1 ? 0 : (v[1] == 0 && v.size() > 2 ? v[2] : v[1]);
    if (now - last_event > std::chrono::milliseconds(250)) {
      emit("running");
      last_event = now;
    }
    return;
  }
  if (l.text.starts_with("OVSF ")) {
    // Only the downloader's own standard output names the result, and only inside the
    // destination folder.
    std::string path(platform::utf8::trim_white_space(std::string_view(l.text).substr(5)));
    // An OVSF line from standard error, or one naming a path outside the destination, leaves
    // final_path as it was.
    if (l.from_stdout && !path.empty() && inside_folder(path, dest)) final_path = path;
    return;
  }
  // Any post-processing status other than "finished" raises done to at least total and emits
  // "processing" at once, which also resets the 250 ms clock. An "OVSM" with nothing after it
  // falls through to the ERROR check.
  if (t.starts_with("OVSM ")) {
    std::string_view rest = platform::utf8::trim_white_space(t.substr(5));
    if (!rest.empty()) {
      std::size_t sp = 0;
      while (sp < rest.size() && !platform::is_ascii_space(rest[sp])) ++sp;
      std::string_view second = platform::utf8::trim_white_space(rest.substr(sp));
      std::size_t e = 0;
      while (e < second.size() && !platform::is_ascii_space(second[e])) ++e;
      if (second.substr(0, e) != "finished") {
        done = std::max(done, total);
        emit("processing");
        last_event = now;
      }
      return;
    }
  }
  // Each later line that contains "ERROR" replaces the one kept before.
  if (l.text.find("ERROR") != std::string::npos) last_error = platform::utf8::first_chars(l.text, 300);
}

void ProgressState::emit(const std::string& state, std::optional<std::string> error, std::optional<std::string> path) {
  if (sink) sink({id, done, total, state, std::move(error), std::move(path)});
}

namespace {

// The thread first drains the channel, waking at least every 200 ms. Then it polls for the exit
// code, removes the job, deletes the temporary folder and emits one final state.
void progress_thread(std::shared_ptr<ProgressState> st, std::shared_ptr<Channel> ch, std::shared_ptr<Jobs> jobs,
                     std::shared_ptr<std::mutex> child_mu, std::shared_ptr<platform::Child> child,
                     std::shared_ptr<std::atomic<bool>> cancelled) {
  st->last_event = std::chrono::steady_clock::now();
  st->emit("running");
  bool group_swept = false;
  for (;;) {
    std::unique_lock lk(ch->mu);
    ch->cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return !ch->lines.empty() || ch->senders == 0; });
    if (ch->lines.empty()) {
      // Leaving only when the queue is empty and both readers are done means every line is handled
      // before the final state.
      if (ch->senders == 0) break;
      lk.unlock();
      // The downloader has ended but a descendant still holds a pipe open: end it.
      if (!group_swept) {
        std::lock_guard cl(*child_mu);
        if (auto e = platform::has_ended(*child); e && *e) {
          platform::kill_group_of_ended(*child);
          group_swept = true;
        }
      }
      continue;
    }
    std::deque<JobLine> batch;
    batch.swap(ch->lines);
    lk.unlock();
    for (const auto& l : batch) st->on_line(l);
  }
  bool ok = false;
  for (;;) {
    std::optional<int> code;
    bool failed = false;
    {
      // child_mu keeps try_wait from overlapping kill_tree or the group sweep. A wait error leaves
      // the loop with ok still false.
      std::lock_guard cl(*child_mu);
      auto r = platform::try_wait(*child);
      if (!r) failed = true;
      else code = *r;
    }
    if (failed) break;
    if (code) {
      ok = *code == 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  {
    // The job is removed before the final event, so a cancel arriving now no longer finds it.
    std::lock_guard jl(jobs->mu);
    jobs->map.erase(st->id);
  }
  std::error_code ec;
  fs::remove_all(st->tmp, ec);
  // Cancellation wins over every other outcome. "done" needs a final path and either exit code 0
  // or that path still being a regular file. Otherwise the last ERROR line is reported, or
  // "failed".
  if (cancelled->load()) st->emit("cancelled");
  else if (st->final_path && (ok || is_plain_file(*st->final_path))) {
    write_zone_identifier(*st->final_path, st->url);
    st->done = std::max(st->done, st->total);
    st->emit("done", std::nullopt, st->final_path);
  } else if (!st->last_error.empty()) {
    st->emit("error", st->last_error);
  } else {
    st->emit("error", std::string("failed"));
  }
}

}  // namespace

// Steps run in this order: the URL gate, the tool path, the installed check, the id, temporary
// folder clean-up, the spawn, job registration and then the threads. Returns the job id, or an
// error text such as "lan" or "not-installed".
std::expected<std::string, std::string> start_blocking(const shell::App& app, std::string_view url,
                                                       std::string_view quality, const StartOpts& opts, bool typed,
                                                       const std::string& dest) {
  if (auto e = check_url(url, typed)) return std::unexpected(*e);
  auto program = tool_path();
  if (!program) return std::unexpected(program.error());
  if (!is_regular_file(*program)) return std::unexpected(std::string("not-installed"));
  std::string id = "yt" + std::to_string(JOB_COUNTER.fetch_add(1));
  auto data = local_data_dir();
  if (!data) return std::unexpected(data.error());
  std::string root = *data + "/ytdl-tmp";
  // Temporary folders are named "<pid>-<id>". Directories under the root from other process ids
  // are removed, while this process's own, and symlinks, are kept.
  std::string mine = std::to_string(::getpid()) + "-";
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2) && !it->path().filename().string().starts_with(mine))
      fs::remove_all(it->path(), e2);
  }
  std::string tmp = root + "/" + mine + id;
  fs::create_directories(tmp, ec);

  auto c = base_command(*program);
  for (auto& a : job_args(quality, opts, tools::tool_path("ffmpeg"), dest, tmp, url)) c.args.push_back(std::move(a));
  c.in = platform::Stdio::Null;
  c.out = platform::Stdio::Pipe;
  c.err = platform::Stdio::Pipe;
  auto started = tools::spawn(c);
  if (!started) return std::unexpected(started.error());
  // The pipe descriptors move to the reader threads, which close them; the child handle is left
  // holding -1.
  int out_fd = std::exchange(started->out.fd, -1);
  int err_fd = std::exchange(started->err.fd, -1);
  auto child = std::make_shared<platform::Child>(std::move(*started));
  auto child_mu = std::make_shared<std::mutex>();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);

  // Shares the application's life, so the threads may outlive the command.
  auto jobs = std::shared_ptr<Jobs>(app.core(), &app.state<Jobs>());
  {
    std::lock_guard lk(jobs->mu);
    Job j;
    j.cancel = cancelled;
    // kill_tree takes child_mu so it never runs during try_wait or the group sweep.
    j.kill_tree = [child, child_mu] {
      std::lock_guard cl(*child_mu);
      (void)tools::kill_tree(*child);
    };
    jobs->map[id] = std::move(j);
  }
  auto ch = std::make_shared<Channel>();
  auto st = std::make_shared<ProgressState>();
  st->id = id;
  st->url = std::string(platform::utf8::trim_white_space(url));
  st->tmp = tmp;
  st->dest = dest;
  shell::App handle = app;
  st->sink = [handle](const DownloadProgress& p) { emit_progress(handle, p); };
  // The readers take the channel as shared_ptr<void>; it lives until the last of the three threads
  // lets go of it.
  std::shared_ptr<void> chv = ch;
  std::thread([out_fd, chv] { forward_lines(out_fd, true, chv); }).detach();
  std::thread([err_fd, chv] { forward_lines(err_fd, false, chv); }).detach();
  std::thread([st, ch, jobs, child_mu, child, cancelled] {
    progress_thread(st, ch, jobs, child_mu, child, cancelled);
  }).detach();
  return id;
}

shell::Answer cmd_ytdl_start(shell::Invoke& inv, const StartArgs& a) {
  auto opts = read_start_opts(a.opts);
  if (!opts) return shell::fail(opts.error());
  auto dest = lib::default_save_dir(inv.app);
  if (!dest) return shell::fail(dest.error());
  // typed defaults to false, files go to the default save folder, and the job id comes back as a
  // JSON string.
  auto r = start_blocking(inv.app, a.url, a.quality, *opts, a.typed.value_or(false), *dest);
  if (!r) return shell::fail(r.error());
  return shell::ok(shell::json(*r));
}

}  // namespace ytdl
