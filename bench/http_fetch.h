// The web benchmarks' requests: one answer fetched per iteration over
// loopback, with the server's own time (its Server-Timing header) and the
// answer's size as counters.
#pragma once

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <string>

// Fetches `path` in each iteration; sets the counters server_ms and bytes.
// A failed request ends the benchmark with an error.
inline void fetch_answers(benchmark::State &state, httplib::Client &client,
                          const std::string &path) {
    double server_ms = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        httplib::Result r = client.Get(path);
        if (!r || r->status != 200) {
            state.SkipWithError(("request failed: " + path).c_str());
            return;
        }
        server_ms += std::atof(r->get_header_value("Server-Timing").c_str() + 8);
        bytes = r->body.size();
    }
    state.counters["server_ms"] = benchmark::Counter(server_ms, benchmark::Counter::kAvgIterations);
    state.counters["bytes"] = static_cast<double>(bytes);
}
