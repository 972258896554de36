// The Orvane overlay host: wiring only.

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/platform.hpp"
#include "lib.hpp"

int main() {
    orvane::RunOptions options;
#if defined(ORVANE_TEST_BUILD)
    // Test builds only: the end-to-end tests drive the page through an extra
    // start-up script. The normal build reads no environment at all.
    options.test_build = true;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any thread exists.
    if (const char* path = std::getenv("ORVANE_TEST_SCRIPT"); path != nullptr && *path != '\0') {
        std::ifstream in(path, std::ios::binary);
        options.extra_scripts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
#endif
    auto platform = orvane::platform::create_platform();
    return orvane::run(*platform, options);
}
