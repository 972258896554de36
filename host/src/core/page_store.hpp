#pragma once

// The embedded page table: every file of the page build's output, packed in
// the executable as one brotli stream and unpacked on the first read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvane {

struct EmbeddedFile {
    std::string_view key;  // "/index.html", "/assets/index-XXXX.js", ...
    std::size_t offset;    // where the file starts in the unpacked pages
    std::size_t size;
};

// The files one after the other, packed as a single stream: the pages share
// much of their text (the sheets, the scripts), which one stream finds and
// a stream per file cannot.
struct EmbeddedPages {
    std::span<const EmbeddedFile> files;  // sorted by key
    std::span<const std::uint8_t> packed;
    std::size_t unpacked_size = 0;
};

class PageStore {
public:
    explicit PageStore(EmbeddedPages pages);

    [[nodiscard]] const EmbeddedFile* find(std::string_view key) const;
    [[nodiscard]] Result<std::string> read(std::string_view key) const;
    [[nodiscard]] std::span<const EmbeddedFile> files() const { return m_pages.files; }
    [[nodiscard]] std::size_t packed_size() const { return m_pages.packed.size(); }
    [[nodiscard]] std::size_t unpacked_size() const { return m_pages.unpacked_size; }

private:
    // Unpacked once, on the first read from any thread, and kept (a few
    // hundred KB); copies of the store share it.
    struct Unpacked {
        std::once_flag once;
        std::optional<Result<std::string>> text;
    };
    [[nodiscard]] const Result<std::string>& unpacked() const;

    EmbeddedPages m_pages;
    std::shared_ptr<Unpacked> m_unpacked = std::make_shared<Unpacked>();
};

// The table generated from dist/ at build time.
EmbeddedPages embedded_pages();

Result<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t expected_size);

}  // namespace orvane
