#pragma once

// The embedded page table: every file of the page build's output, stored
// brotli-compressed in the executable and decompressed when served.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvane {

struct EmbeddedFile {
    std::string_view key;  // "/index.html", "/assets/index-XXXX.js", ...
    const std::uint8_t* data;
    std::size_t compressed_size;
    std::size_t size;  // decompressed
};

class PageStore {
public:
    explicit PageStore(std::span<const EmbeddedFile> files) : m_files(files) {}

    [[nodiscard]] const EmbeddedFile* find(std::string_view key) const;
    [[nodiscard]] Result<std::string> read(std::string_view key) const;
    [[nodiscard]] std::span<const EmbeddedFile> files() const { return m_files; }

private:
    std::span<const EmbeddedFile> m_files;  // sorted by key
};

// The table generated from dist/ at build time.
std::span<const EmbeddedFile> embedded_pages();

Result<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t expected_size);

}  // namespace orvane
