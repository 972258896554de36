#include "core/page_store.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace orvane {

const EmbeddedFile* PageStore::find(std::string_view key) const {
    const auto it = std::lower_bound(m_files.begin(), m_files.end(), key,
                                     [](const EmbeddedFile& file, std::string_view k) { return file.key < k; });
    if (it == m_files.end() || it->key != key) return nullptr;
    return &*it;
}

Result<std::string> PageStore::read(std::string_view key) const {
    const EmbeddedFile* file = find(key);
    if (file == nullptr) return make_error("not_found", "no page file " + std::string(key));
    return brotli_decompress({file->data, file->compressed_size}, file->size);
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
