// Shared repeat logic of the native benchmarks: each cell runs ours and the peer several
// times in alternating order (A B, then B A, ...), so that whatever one run leaves behind
// (file cache, writeback, warm sockets) lands on each side equally often, and reports the
// median and the spread of both sides and of the per-round ratio.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Spread {
  double median = 0, min = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

// Samples of one cell: ours[i] and peer[i] come from the same round.
struct Cell {
  std::vector<double> ours, peer;
  // Per-round ratios ours/peer (for throughputs higher is better, for times lower).
  std::vector<double> ratios() const {
    std::vector<double> r;
    for (std::size_t i = 0; i < ours.size() && i < peer.size(); ++i)
      if (peer[i] != 0) r.push_back(ours[i] / peer[i]);
    return r;
  }
};

// Runs `rounds` rounds; even rounds run ours first, odd rounds the peer first. Each
// function answers one sample (a throughput, a time...). `between` runs before every
// single measurement (cache preparation and the like).
inline Cell alternate(int rounds, const std::function<double()>& ours, const std::function<double()>& peer,
                      const std::function<void()>& between = {}) {
  Cell c;
  for (int i = 0; i < rounds; ++i) {
    double a = 0, b = 0;
    auto run = [&](bool first_ours) {
      for (int k = 0; k < 2; ++k) {
        if (between) between();
        if ((k == 0) == first_ours) a = ours();
        else b = peer();
      }
    };
    run(i % 2 == 0);
    c.ours.push_back(a);
    c.peer.push_back(b);
  }
  return c;
}

// One line: "<label>  ours <median> [min-max]  <peer name> <median> [min-max]  ratio <median> [min-max]".
inline void print_cell(const std::string& label, const std::string& peer_name, const Cell& c, const char* unit,
                       double scale = 1.0) {
  auto a = spread(c.ours), b = spread(c.peer), r = spread(c.ratios());
  std::printf("%-28s ours %9.2f [%.2f-%.2f] %s  %s %9.2f [%.2f-%.2f] %s  ratio %.2f [%.2f-%.2f] (n=%zu)\n",
              label.c_str(), a.median * scale, a.min * scale, a.max * scale, unit, peer_name.c_str(), b.median * scale,
              b.min * scale, b.max * scale, unit, r.median, r.min, r.max, c.ours.size());
  std::fflush(stdout);
}

// Repeats from the environment (OVS_BENCH_ROUNDS), else the given default; at least 2 so
// that both orders run.
inline int rounds(int fallback) {
  if (const char* e = std::getenv("OVS_BENCH_ROUNDS")) {
    int n = std::atoi(e);
    if (n >= 2) return n;
  }
  return std::max(2, fallback);
}

}  // namespace bench
