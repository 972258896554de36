#include <gtest/gtest.h>

#include <set>

#include "core/permissions.hpp"

namespace orvane {
namespace {

const Caller k_overlay{"main", "main", true};

TEST(Permissions, GrantsWhatTheOverlayPageUses) {
    const Permissions permissions;
    // What the grants let a page reach is checked through the core (the
    // start-up tests); here, that the table is well formed.
    std::set<std::string_view> unique;
    for (const auto& grant : permissions.grants()) {
        EXPECT_FALSE(grant.operation.empty()) << "the table has fewer entries than its size says";
        EXPECT_TRUE(unique.insert(grant.operation).second) << grant.operation << " is listed twice";
    }

    for (const char* op : {"window.is_visible", "window.hide", "window.show", "window.set_focus", "window.close",
                           "window.set_resizable", "window.start_dragging", "window.toggle_maximize",
                           "opener.open_url", "global_shortcut.register", "global_shortcut.unregister_all",
                           // glance mode and rebindable keys
                           "window.set_click_through", "window.is_click_through", "window.restore_previous_focus",
                           "global_shortcut.rebind",
                           // the window's place, remembered per monitor
                           "window.set_bounds", "window.watch_bounds", "window.available_monitors",
                           // memory given back at the page's quiet moments
                           "webview.release_memory"}) {
        EXPECT_NE(permissions.is_granted(op, k_overlay), nullptr) << op;
    }
}

TEST(Permissions, RefusesEverythingElse) {
    const Permissions permissions;
    struct Case {
        const char* label;
        const char* operation;
        Caller caller;
    };
    const Case cases[] = {
        {"set size", "window.set_size", k_overlay},
        {"set position", "window.set_position", k_overlay},
        {"minimise", "window.minimize", k_overlay},
        {"maximise directly", "window.maximize", k_overlay},
        {"always on top", "window.set_always_on_top", k_overlay},
        {"register all", "global_shortcut.register_all", k_overlay},
        {"open a file path", "opener.open_path", k_overlay},
        {"zoom", "webview.set_zoom", k_overlay},
        {"another window's label", "window.hide", Caller{"settings", "settings", true}},
        {"a label that only starts like ours", "window.hide", Caller{"main2", "main2", true}},
        {"a page from another origin", "window.hide", Caller{"main", "main", false}},
        {"greet is no service operation", "greet", k_overlay},
        {"click-through from another window", "window.set_click_through", Caller{"settings", "settings", true}},
        {"click-through from a page of another origin", "window.set_click_through", Caller{"main", "main", false}},
        {"focus hand-back from a page of another origin", "window.restore_previous_focus",
         Caller{"main", "main", false}},
        {"rebind from a page of another origin", "global_shortcut.rebind", Caller{"main", "main", false}},
        {"rebind all", "global_shortcut.rebind_all", k_overlay},
        {"placing the window from a page of another origin", "window.set_bounds", Caller{"main", "main", false}},
        {"placing another window", "window.set_bounds", Caller{"settings", "settings", true}},
        {"memory release from a page of another origin", "webview.release_memory", Caller{"main", "main", false}},
    };
    for (const auto& c : cases) EXPECT_EQ(permissions.is_granted(c.operation, c.caller), nullptr) << c.label;
}

TEST(Permissions, UrlScope) {
    const Permissions permissions;
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://orvane.example/auth", true},
        {"https://orvane.example:8443/auth/path?next=%2Fchat&x=1#top", true},
        {"http://127.0.0.1:54330/auth", true},
        {"https://[::1]:8080/", true},
        {"mailto:support@orvane.example", true},
        {"tel:+15551234567", true},
        {"file:///etc/passwd", false},
        {"/etc/passwd", false},
        {"ftp://files.example/x", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<b>x</b>", false},
        {"auth", false},
        {"//orvane.example/auth", false},
        {"https://", false},
        {"https:///etc/passwd", false},
        {"https://host:notaport/", false},
        {"https://orvane.example/a b", false},
        {"https://orvane.example/\nx", false},
        {"https://orvane.example/\x01", false},
        {"HTTPS://orvane.example/", false},
        {"mailto:", false},
        {"mailto:support@orvane.example?subject=Hi&body=a%20b", true},
        {"mailto:support@orvane.example?attach=/home/player/.ssh/id_rsa", false},
        {"mailto:support@orvane.example?subject=x&Attachment=file:///etc/passwd", false},
        {"mailto:support@orvane.example?%61ttach=/etc/passwd", false},
        {"mailto:support@orvane.example?file=/etc/passwd", false},
        {"mailto:support@orvane.example?subject=attach%3D", true},
        {"https://orvane.example/attach=/etc/passwd", true},
        {"https://xn--rvane-jua.example/caf%C3%A9", true},
        {"https://\xc3\xb6rvane.example/", false},
        {"https://orvane.example/caf\xc3\xa9", false},
        {"https://orvane.example/\xe2\x80\xaegpj.exe", false},
        {"https://orvane.example/\xe2\x81\xa6x", false},
        {"https://orvane.example/\x7f", false},
        {"", false},
        // Not valid addresses: a URL parser refuses them, so no handler sees them.
        {"https://orvane.example:65535/", true},
        {"https://orvane.example:/", true},
        {"https://orvane.example:65536/", false},
        {"https://orvane.example:99999/auth", false},
        {"https://orvane.example:000000443/", true},
        {"https://orvane.example:-1/", false},
        {"https://:443/", false},
        {"https://player@/", false},
        {"https://[::1/", false},
        {"https://[::zz]/", false},
        {"https://[1::2::3]/", false},
        {"https://[1:2:3:4:5:6:7:8:9]/", false},
        {"https://[::ffff:192.168.0.1]/", true},
        {"https://[::ffff:192.168.0.256]/", false},
        {"https://[fe80::1%25eth0]/", false},
        {"https://[::1]x/", false},
        {"https://127.0.0.1/", true},
        {"https://127.1/", true},
        {"https://0x7f.0.0.1/", true},
        {"https://256.0.0.1/", false},
        {"https://1.2.3.4.5/", false},
        {"https://example.123/", false},
        {"https://exa%mple.example/", false},
        {"https://exa%25mple.example/", false},
        {"https://or%76ane.example/", true},
        {"https://orvane.example|evil.example/", false},
        {"https://orvane.example^/", false},
        {"https:orvane.example/auth", false},
        {"https://user:secret@orvane.example/", true},
        {"mailto:?to=support@orvane.example", true},
    };
    for (const auto& c : cases) EXPECT_EQ(permissions.url_in_scope(c.url), c.allowed) << c.url;
}

TEST(Permissions, PageOriginAndGlobs) {
    EXPECT_TRUE(is_page_origin("orvane://localhost/index.html"));
    EXPECT_TRUE(is_page_origin("orvane://localhost"));
    EXPECT_TRUE(is_page_origin("orvane://localhost/public-profile.html?id=1"));
    EXPECT_FALSE(is_page_origin("orvane://localhost.evil.example/index.html"));
    EXPECT_FALSE(is_page_origin("https://localhost/index.html"));
    EXPECT_FALSE(is_page_origin(""));
    EXPECT_FALSE(is_page_origin("orvane://localhost:99999/index.html"));
    EXPECT_FALSE(is_page_origin("orvane://localhost/index.html?a b"));
    EXPECT_FALSE(is_page_origin("orvane://localhost/\\index.html"));
    EXPECT_TRUE(glob_match("ma*", "main"));
    EXPECT_TRUE(glob_match("m?in", "main"));
    EXPECT_FALSE(glob_match("main", "mainx"));
}

}  // namespace
}  // namespace orvane
