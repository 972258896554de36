#include <gtest/gtest.h>

#include "core/accelerator.hpp"

namespace orvane {
namespace {

TEST(Accelerator, ReadsTheNamesAPageMayWrite) {
    struct Case {
        const char* text;
        const char* canonical;
    };
    const Case cases[] = {
        {"CommandOrControl+Shift+X", "Control+Shift+X"},
        {"CmdOrCtrl+Shift+x", "Control+Shift+X"},
        {"ctrl+shift+KeyX", "Control+Shift+X"},
        {"Shift+Control+X", "Control+Shift+X"},  // order of modifiers does not matter
        {"Alt+F4", "Alt+F4"},
        {"Super+Space", "Super+space"},
        {"Control+Digit5", "Control+5"},
        {"Control++", "Control+plus"},
        {" Control + Shift + X ", "Control+Shift+X"},
        {"F12", "F12"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_accelerator(c.text);
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(parsed.value().to_string(), c.canonical) << c.text;
    }
}

TEST(Accelerator, RefusesMalformedTextsWithAReason) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"", "empty"},
        {"Control+Shift", "names no key"},
        {"Control+X+Y", "more than one key"},
        {"Control+", "ends with '+'"},
        {"Control++Shift", "unknown key"},
        {"Control+ +X", "empty part"},
        {"Hyper+X", "unknown key \"Hyper\""},
        {"Control+Shift+Banana", "unknown key \"Banana\""},
        {"X+Control", "modifiers must come before the key"},
        {"F25", "unknown key"},
        {"Control+\x01", "unknown key"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_accelerator(c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_NE(parsed.error().message.find("Invalid accelerator"), std::string::npos) << c.text;
        EXPECT_NE(parsed.error().message.find(c.reason), std::string::npos) << c.text << " -> " << parsed.error().message;
    }
}

}  // namespace
}  // namespace orvane
