/*
 * Serves single files out of one brotli stream that holds all embedded pages. Finding a file needs
 * only the index; the first read unpacks the whole stream under a once flag, and later reads copy
 * their slice from the kept text. A failed unpack is kept as well and is not tried again.
 */
#include "core/page_store.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <utility>

namespace orvane {

PageStore::PageStore(EmbeddedPages pages) : m_pages(pages) {}

const EmbeddedFile* PageStore::find(std::string_view key) const {
    const auto files = m_pages.files;
    // Binary search: the index must be sorted by key, or files that exist could be reported as
    // absent.
    const auto it = std::lower_bound(files.begin(), files.end(), key,
                                     [](const EmbeddedFile& file, std::string_view k) { return file.key < k; });
    if (it == files.end() || it->key != key) return nullptr;
    return &*it;
}

const Result<std::string>& PageStore::unpacked() const {
    std::call_once(m_unpacked->once,
                   [this] { m_unpacked->text.emplace(brotli_decompress(m_pages.packed, m_pages.unpacked_size)); });
    return *m_unpacked->text;
}

Result<std::string> PageStore::read(std::string_view key) const {
    const EmbeddedFile* file = find(key);
    if (file == nullptr) return make_error("not_found", "no page file " + std::string(key));
    const auto& text = unpacked();
    if (!text) return text.error();
    // Subtracting avoids the overflow that offset plus size could cause: with 100 bytes and offset
    // 90, a size of 11 exceeds the 10 left.
    if (file->offset > text->size() || file->size > text->size() - file->offset) {
        return make_error("brotli", "embedded page data is corrupt");
    }
    return text->substr(file->offset, file->size);
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t expected_size) {
    std::string out(expected_size, '\0');
    std::size_t size = out.size();
    // One extra byte of room would let a stream that is longer than recorded
    // through; exact room makes such a stream fail instead.
    const BrotliDecoderResult result = BrotliDecoderDecompress(
        data.size(), data.data(), &size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != expected_size) {
        return make_error("brotli", "embedded page data is corrupt");
    }
    return out;
}

}  // namespace orvane
