/*
 * Checks that the pages embedded in the program match the build output on disk, and that requests
 * for addresses of the custom scheme are answered from them. Most tests wrap the embedded table in
 * a PageStore, pass address strings to serve and compare the response with files read from
 * ORVANE_DIST_DIR, so that directory has to hold the same build that was embedded. The last test
 * swaps the real table for small hand-made ones to reach the unpacking and range errors. No store
 * is shared between tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/page_store.hpp"
#include "core/scheme.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, so the comparisons are not upset by newline
// translation on Windows. A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Finds a file whose name is fixed only at its start and end, because the page build chooses the
// part between. The first match in table order wins. Without a match the result is empty, which
// the callers assert against before they use it.
std::string dist_key_with_prefix(std::string_view prefix, std::string_view suffix) {
    for (const auto& file : embedded_pages().files) {
        if (file.key.starts_with(prefix) && file.key.ends_with(suffix)) return std::string(file.key);
    }
    return {};
}

TEST(PageStore, HoldsEveryFileOfTheBuildOutputByteForByte) {
    const PageStore store(embedded_pages());
    std::size_t on_disk = 0;
    std::size_t served = 0;
    for (const auto& entry : fs::recursive_directory_iterator(ORVANE_DIST_DIR)) {
        // The recursive walk also yields directories, which have no entry of their own in the
        // store.
        if (!entry.is_regular_file()) continue;
        ++on_disk;
        // A file assets/a.js below the build directory becomes the key "/assets/a.js";
        // generic_string gives forward slashes on Windows too.
        const std::string key = "/" + fs::relative(entry.path(), ORVANE_DIST_DIR).generic_string();
        auto body = store.read(key);
        ASSERT_TRUE(body.ok()) << key;
        EXPECT_EQ(body.value(), read_file(entry.path())) << key;
    }
    for (const auto& file : store.files()) served += file.size;
    // The loop has shown that each file on disk is in the store; equal counts add that the store
    // holds no further ones.
    EXPECT_EQ(on_disk, store.files().size());
    EXPECT_EQ(served, store.unpacked_size());
    EXPECT_LT(store.packed_size(), served) << "pages are stored compressed";
}

TEST(Scheme, ServesPagesByPath) {
    const PageStore store(embedded_pages());
    const std::string index = read_file(fs::path(ORVANE_DIST_DIR) / "index.html");
    const std::string profile = read_file(fs::path(ORVANE_DIST_DIR) / "public-profile.html");
    const std::string script = dist_key_with_prefix("/assets/index-", ".js");
    const std::string style = dist_key_with_prefix("/assets/index-", ".css");
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(style.empty());

    struct Case {
        std::string request;
        int status;
        std::string mime;
        std::string body;  // empty: not compared
    };
    const Case cases[] = {
        {"orvane://localhost", 200, "text/html", index},
        {"orvane://localhost/", 200, "text/html", index},
        {"orvane://localhost/index.html", 200, "text/html", index},
        {"orvane://localhost/?x=1#top", 200, "text/html", index},
        {"orvane://localhost/public-profile.html?id=abc&name=Kai", 200, "text/html", profile},
        {"orvane://localhost/public-profile.html#frag", 200, "text/html", profile},
        {"orvane://localhost/public-profile.css", 200, "text/css", read_file(fs::path(ORVANE_DIST_DIR) / "public-profile.css")},
        {"orvane://localhost/public-profile.js", 200, "text/javascript", read_file(fs::path(ORVANE_DIST_DIR) / "public-profile.js")},
        {"orvane://localhost/public-profile.js?v=1", 200, "text/javascript", ""},
        {"orvane://localhost" + script, 200, "text/javascript", ""},
        {"orvane://localhost" + style, 200, "text/css", ""},
        {"orvane://localhost/missing.html", 404, "text/plain", ""},
        {"orvane://localhost/assets/", 404, "text/plain", ""},
        {"orvane://localhost/../etc/passwd", 404, "text/plain", ""},
        {"orvane://localhost/%2e%2e/%2e%2e/etc/passwd", 404, "text/plain", ""},
        {"orvane://localhost/assets/../index.html", 404, "text/plain", ""},
        {"orvane://localhost//index.html", 404, "text/plain", ""},
        {"orvane://localhost:99999/index.html", 404, "text/plain", ""},
        {"orvane://localhost:8080/index.html", 404, "text/plain", ""},
        {"orvane://other.example/index.html", 404, "text/plain", ""},
        {"orvane://player@localhost/index.html", 404, "text/plain", ""},
        {"orvane://localhost/index.html?a b", 404, "text/plain", ""},
        {"https://localhost/index.html", 404, "text/plain", ""},
        {"/index.html", 200, "text/html", index},
        {"/public-profile.html?next=https://a/b", 200, "text/html", profile},
        {"/public-profile.html#https://a/index.html", 200, "text/html", profile},
        {"orvane://localhost/public-profile.html?next=https://a/b", 200, "text/html", profile},
        {"/missing?next=https://a/index.html", 404, "text/plain", ""},
        {"", 200, "text/html", index},
    };
    for (const auto& c : cases) {
        const SchemeResponse response = serve(store, c.request);
        EXPECT_EQ(response.status, c.status) << c.request;
        EXPECT_EQ(response.mime, c.mime) << c.request;
        if (c.status == 404) EXPECT_TRUE(response.body.empty()) << c.request;
        if (!c.body.empty()) EXPECT_EQ(response.body, c.body) << c.request;
    }
}

// Every root-relative address in a page's markup names a file of the table:
// the profile page's fixed paths and the backend library it shares with the
// overlay page (under a name the page build chooses) included.
TEST(Scheme, EveryFileThePagesLoadIsEmbedded) {
    const PageStore store(embedded_pages());
    for (const char* page : {"index.html", "public-profile.html"}) {
        const std::string html = read_file(fs::path(ORVANE_DIST_DIR) / page);
        std::vector<std::string> loaded;
        for (const std::string_view attribute : {"src=\"/", "href=\"/"}) {
            for (auto at = html.find(attribute); at != std::string::npos; at = html.find(attribute, at + 1)) {
                // The attribute text ends with the slash that begins the address, so start steps
                // back onto it. With src="/a.js" found at 10, start is 10 + 6 - 1 = 15, and the
                // closing quote at 20 gives the five characters /a.js.
                const auto start = at + attribute.size() - 1;
                loaded.push_back(html.substr(start, html.find('"', start) - start));
            }
        }
        // If the markup changed so that neither pattern matched, the loop below would have nothing
        // to check and would pass.
        EXPECT_FALSE(loaded.empty()) << page;
        for (const auto& key : loaded) {
            EXPECT_EQ(serve(store, "orvane://localhost" + key).status, 200) << page << " loads " << key;
        }
    }
    const std::string profile = read_file(fs::path(ORVANE_DIST_DIR) / "public-profile.html");
    EXPECT_NE(profile.find("href=\"/public-profile.css\""), std::string::npos);
    EXPECT_NE(profile.find("src=\"/public-profile.js\""), std::string::npos);
    const std::string library = dist_key_with_prefix("/assets/backend-", ".js");
    ASSERT_FALSE(library.empty());
    EXPECT_NE(profile.find(library), std::string::npos);
    // The key loses its leading slash here, so the script may name the library with or without
    // one.
    EXPECT_NE(read_file(fs::path(ORVANE_DIST_DIR) / "public-profile.js").find(library.substr(1)), std::string::npos);
}

TEST(Scheme, ContentTypesFollowTheExtension) {
    EXPECT_EQ(content_type_for("/a.html"), "text/html");
    EXPECT_EQ(content_type_for("/a.css"), "text/css");
    EXPECT_EQ(content_type_for("/assets/a-1.js"), "text/javascript");
    // The .js in the middle of the name does not decide the type; an unknown ending falls back to
    // the general binary type.
    EXPECT_EQ(content_type_for("/a.js.map.unknown"), "application/octet-stream");
}

TEST(PageStore, CorruptDataIsAnErrorNotGarbage) {
    const std::uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // "abc" as a brotli stream, read as longer than it is or with a file
    // reaching past its end.
    const std::uint8_t abc[] = {0x0b, 0x01, 0x80, 0x61, 0x62, 0x63, 0x03};
    const EmbeddedFile whole[] = {{"/index.html", 0, 100}};
    // Offset 2 plus size 2 ends at 4, one past the three bytes of "abc".
    const EmbeddedFile past_the_end[] = {{"/index.html", 2, 2}};
    // Here even the start lies outside the data, which a check of the remaining length alone could
    // miss by wrapping below zero in unsigned arithmetic.
    const EmbeddedFile far_beyond[] = {{"/index.html", 1000, 1}};
    struct Case {
        const char* label;
        EmbeddedPages pages;
    };
    const Case cases[] = {
        {"not brotli", {whole, junk, 100}},
        {"shorter than recorded", {whole, abc, 100}},
        {"a file past the end", {past_the_end, abc, 3}},
        {"a file beyond the end", {far_beyond, abc, 3}},
    };
    for (const auto& c : cases) {
        const PageStore store(c.pages);
        EXPECT_FALSE(store.read("/index.html").ok()) << c.label;
        // A page that is listed but cannot be unpacked is a 500, which keeps it apart from the 404
        // for an unknown path.
        EXPECT_EQ(serve(store, "orvane://localhost/").status, 500) << c.label;
    }
    // The counterpart with the same stream: offset 1 and size 2 end exactly at the recorded length
    // 3 and give "bc", so the failures above come from the records and not from the stream.
    const EmbeddedFile fine[] = {{"/index.html", 1, 2}};
    const PageStore store({fine, abc, 3});
    ASSERT_TRUE(store.read("/index.html").ok());
    EXPECT_EQ(store.read("/index.html").value(), "bc");
}

}  // namespace
}  // namespace orvane
