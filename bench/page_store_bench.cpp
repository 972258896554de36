// How the embedded pages are stored and what serving them costs: prints the
// stored and served size of every page file (the pages should be stored at
// about a quarter of their served size), then times the page scheme's answer
// for each file, which decompresses it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/page_store.hpp"
#include "core/permissions.hpp"
#include "core/scheme.hpp"

namespace {

void print_sizes() {
    std::size_t stored = 0;
    std::size_t served = 0;
    std::printf("%-48s %10s %10s %7s\n", "page file", "served", "stored", "ratio");
    for (const auto& file : orvane::embedded_pages()) {
        std::printf("%-48.*s %10zu %10zu %6.1f%%\n", static_cast<int>(file.key.size()), file.key.data(), file.size,
                    file.compressed_size, 100.0 * static_cast<double>(file.compressed_size) / static_cast<double>(file.size));
        stored += file.compressed_size;
        served += file.size;
    }
    std::printf("%-48s %10zu %10zu %6.1f%%\n\n", "all", served, stored,
                100.0 * static_cast<double>(stored) / static_cast<double>(served));
}

void serve_file(benchmark::State& state, std::string key) {
    const orvane::PageStore store(orvane::embedded_pages());
    const std::string uri = "orvane://localhost" + key;
    for (auto _ : state) {
        auto response = orvane::serve(store, uri);
        benchmark::DoNotOptimize(response.body.data());
    }
    const auto* file = store.find(key);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(file->size));
}

void grant_check(benchmark::State& state) {
    const orvane::Permissions permissions;
    const orvane::Caller caller{"main", "main", true};
    for (auto _ : state) benchmark::DoNotOptimize(permissions.is_granted("window.set_resizable", caller));
}

}  // namespace

int main(int argc, char** argv) {
    print_sizes();
    for (const auto& file : orvane::embedded_pages()) {
        benchmark::RegisterBenchmark(("serve " + std::string(file.key)).c_str(), serve_file, std::string(file.key));
    }
    benchmark::RegisterBenchmark("grant check", grant_check);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
