// A tiny X client for the end-to-end tests, standing in for the game: either
// a plain window that reports the clicks it gets, or a program that holds a
// global key chord (as another program on the desktop may). One line per
// event on stdout.
//
//   orvane-x11-probe window X Y WIDTH HEIGHT   "ready 0x<id>", then "press <x> <y>" per click
//   orvane-x11-probe grab KEYSYM MODIFIERS     "grabbed" or "refused", then "key" per press
//                                              (MODIFIERS: e.g. control+shift)

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

int g_failure = 0;

int note_error(Display* /*display*/, XErrorEvent* error) {
    g_failure = error->error_code;
    return 0;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int run_window(Display* display, int x, int y, unsigned width, unsigned height) {
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), x, y, width, height, 0,
                                              BlackPixel(display, screen), WhitePixel(display, screen));
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = static_cast<int>(width);
    hints.height = static_cast<int>(height);
    XSetWMNormalHints(display, window, &hints);
    XStoreName(display, window, "orvane-probe");
    XSelectInput(display, window, ButtonPressMask | StructureNotifyMask);
    XMapWindow(display, window);
    char id[32];
    std::snprintf(id, sizeof(id), "0x%lx", window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) say(std::string("ready ") + id);
        if (event.type == ButtonPress) {
            say("press " + std::to_string(event.xbutton.x_root) + " " + std::to_string(event.xbutton.y_root));
        }
    }
}

int run_grab(Display* display, const char* keysym_name, std::string_view modifier_names) {
    unsigned modifiers = 0;
    while (!modifier_names.empty()) {
        const auto end = modifier_names.find('+');
        const std::string_view name = modifier_names.substr(0, end);
        if (name == "control") modifiers |= ControlMask;
        if (name == "shift") modifiers |= ShiftMask;
        if (name == "alt") modifiers |= Mod1Mask;
        if (name == "super") modifiers |= Mod4Mask;
        modifier_names = end == std::string_view::npos ? std::string_view{} : modifier_names.substr(end + 1);
    }
    const KeySym keysym = XStringToKeysym(keysym_name);
    const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    if (keycode == 0) {
        say("unknown key");
        return 2;
    }
    const Window root = DefaultRootWindow(display);
    XSetErrorHandler(note_error);
    constexpr std::array<unsigned, 4> k_locks = {0U, LockMask, Mod2Mask, LockMask | Mod2Mask};
    for (const unsigned locks : k_locks) XGrabKey(display, keycode, modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    say(g_failure == 0 ? "grabbed" : "refused");
    XSelectInput(display, root, KeyPressMask);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress) say("key");
    }
}

}  // namespace

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        say("no display");
        return 1;
    }
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "window" && argc == 6) {
        return run_window(display, std::atoi(argv[2]), std::atoi(argv[3]), static_cast<unsigned>(std::atoi(argv[4])),
                          static_cast<unsigned>(std::atoi(argv[5])));
    }
    if (mode == "grab" && argc == 4) return run_grab(display, argv[2], argv[3]);
    say("usage: orvane-x11-probe window X Y WIDTH HEIGHT | grab KEYSYM MODIFIERS");
    return 2;
}
