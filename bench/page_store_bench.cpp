// How the embedded pages are stored and what serving them costs: prints the
// served size of every page file and the stored size of them all (packed as
// one stream, at most 0.22 of the served size), then times the page scheme's
// answer for each file (the first read unpacks them all).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/page_store.hpp"
#include "core/permissions.hpp"
#include "core/scheme.hpp"

namespace {

void print_sizes() {
    const auto pages = orvane::embedded_pages();
    std::printf("%-48s %10s\n", "page file", "served");
    for (const auto& file : pages.files) {
        std::printf("%-48.*s %10zu\n", static_cast<int>(file.key.size()), file.key.data(), file.size);
    }
    std::printf("%-48s %10zu served, %zu stored (%.1f%%)\n\n", "all, packed as one stream", pages.unpacked_size,
                pages.packed.size(),
                100.0 * static_cast<double>(pages.packed.size()) / static_cast<double>(pages.unpacked_size));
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
    for (const auto& file : orvane::embedded_pages().files) {
        benchmark::RegisterBenchmark(("serve " + std::string(file.key)).c_str(), serve_file, std::string(file.key));
    }
    benchmark::RegisterBenchmark("grant check", grant_check);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
