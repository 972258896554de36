// A stand-in for DirectComposition (dcomp.dll), for the checks under Wine,
// whose own dcomp.dll answers every call with E_NOTIMPL. Built beside the
// stand-in WebView2 runtime, in the test folder only; the tests start the
// program there with WINEDLLOVERRIDES "dcomp=n" so that Wine loads this one.
//
// It models the part of Microsoft's reference the host relies on, and nothing
// is drawn:
// - DCompositionCreateDevice2 accepts a null rendering device and the
//   IDCompositionDevice interface ("This must be one of
//   __uuidof(IDCompositionDevice) or __uuidof(IDCompositionDesktopDevice)";
//   learn.microsoft.com/windows/win32/api/dcomp/nf-dcomp-dcompositioncreatedevice2);
// - CreateTargetForHwnd binds a tree to a window of the calling process
//   ("the window can be a layered window, but in all cases the window must
//   belong to the calling process. If the window belongs to a different
//   process, this method returns DCOMPOSITION_ERROR_ACCESS_DENIED";
//   .../nf-dcomp-idcompositiondevice-createtargetforhwnd);
// - changes to visuals show only after the device's Commit.
// The stand-in WebView2 runtime asks it, through OrvaneStandinDescribeVisual,
// what a visual the host handed over is: the root of which window's target,
// where it lies, and whether everything about it has been committed.

#include <windows.h>

#include <dcomp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// mingw-w64's header names these two interfaces' ids without declaring them.
__CRT_UUID_DECL(IDCompositionTarget, 0xeacdd04c, 0x117e, 0x4e17, 0x88, 0xf4, 0xd1, 0xb1, 0x2b, 0x0e, 0x3d, 0x89);
__CRT_UUID_DECL(IDCompositionVisual, 0x4d93059d, 0x097b, 0x4651, 0x9a, 0x60, 0xf0, 0xf2, 0x51, 0x16, 0xe2, 0xf3);

namespace {

// The slot of a virtual method in its interface's table (GCC's member
// pointers hold 1 + the slot's byte offset), so that the tables below follow
// the SDK header's order whatever it is.
template <typename Method>
std::size_t slot_of(Method method) {
    static_assert(sizeof(Method) == 2 * sizeof(void*));
    std::uintptr_t raw = 0;
    std::memcpy(&raw, &method, sizeof(raw));
    return (raw - 1) / sizeof(void*);
}

HRESULT STDMETHODCALLTYPE not_implemented() { return E_NOTIMPL; }

// DirectComposition's error codes (not in mingw-w64's headers).
constexpr HRESULT k_window_already_composed = static_cast<HRESULT>(0x88980800);  // DCOMPOSITION_ERROR_WINDOW_ALREADY_COMPOSED
constexpr HRESULT k_access_denied = E_ACCESSDENIED;  // what the reference names DCOMPOSITION_ERROR_ACCESS_DENIED

struct Device;

// An object's interface pointer is the object itself: its table comes first.
struct Object {
    void** vtbl = nullptr;
    std::atomic<ULONG> refs{1};
    const IID* iid = nullptr;
    Device* device = nullptr;
    void (*destroy)(Object*) = nullptr;
};

// Targets and visuals hold their device, as COM children hold their factory.
template <typename T>
T* make(void** table, const IID& iid, Device* device) {
    auto* object = new T;
    object->vtbl = table;
    object->iid = &iid;
    object->device = device;
    object->destroy = [](Object* gone) { delete static_cast<T*>(gone); };
    if (device != nullptr) ++reinterpret_cast<Object*>(device)->refs;
    return object;
}

struct Visual;

struct Target : Object {
    HWND window = nullptr;
    bool topmost = false;
    Visual* root = nullptr;  // committed
    Visual* pending_root = nullptr;
};

struct Visual : Object {
    float x = 0;
    float y = 0;
    float pending_x = 0;
    float pending_y = 0;
};

struct Device : Object {
    std::vector<Target*> targets;  // not owned; a target removes itself
    std::vector<Visual*> visuals;
    bool dirty = false;
};

HRESULT STDMETHODCALLTYPE query(Object* self, REFIID riid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, *self->iid)) return E_NOINTERFACE;
    ++self->refs;
    *out = self;
    return S_OK;
}

ULONG STDMETHODCALLTYPE add_ref(Object* self) { return ++self->refs; }

void forget(Object* gone) {
    Device* device = gone->device;
    if (device == nullptr || device == gone) return;
    std::erase(device->targets, static_cast<Target*>(gone));
    std::erase(device->visuals, static_cast<Visual*>(gone));
    for (Target* target : device->targets) {
        if (target->root == gone) target->root = nullptr;
        if (target->pending_root == gone) target->pending_root = nullptr;
    }
}

ULONG STDMETHODCALLTYPE release(Object* self) {
    const ULONG left = --self->refs;
    if (left == 0) {
        Object* device = reinterpret_cast<Object*>(self->device);
        forget(self);
        self->destroy(self);
        if (device != nullptr && device != self) release(device);
    }
    return left;
}

template <typename Interface>
void** new_table() {
    constexpr std::size_t k_slots = 64;  // more than any of the three interfaces has
    auto** table = new void*[k_slots];   // lives as long as the process
    for (std::size_t i = 0; i < k_slots; ++i) table[i] = reinterpret_cast<void*>(&not_implemented);
    table[0] = reinterpret_cast<void*>(&query);
    table[1] = reinterpret_cast<void*>(&add_ref);
    table[2] = reinterpret_cast<void*>(&release);
    return table;
}

void** visual_table() {
    static void** table = [] {
        void** t = new_table<IDCompositionVisual>();
        using SetFloat = HRESULT (STDMETHODCALLTYPE IDCompositionVisual::*)(float);
        t[slot_of(static_cast<SetFloat>(&IDCompositionVisual::SetOffsetX))] = reinterpret_cast<void*>(
            +[](Visual* self, float x) -> HRESULT {
                self->pending_x = x;
                self->device->dirty = true;
                return S_OK;
            });
        t[slot_of(static_cast<SetFloat>(&IDCompositionVisual::SetOffsetY))] = reinterpret_cast<void*>(
            +[](Visual* self, float y) -> HRESULT {
                self->pending_y = y;
                self->device->dirty = true;
                return S_OK;
            });
        // The WebView2 runtime hangs its own visuals below the host's.
        t[slot_of(&IDCompositionVisual::AddVisual)] = reinterpret_cast<void*>(
            +[](Visual*, IUnknown*, BOOL, IUnknown*) -> HRESULT { return S_OK; });
        return t;
    }();
    return table;
}

void** target_table() {
    static void** table = [] {
        void** t = new_table<IDCompositionTarget>();
        t[slot_of(&IDCompositionTarget::SetRoot)] = reinterpret_cast<void*>(+[](Target* self, Object* root) -> HRESULT {
            if (root != nullptr && (root->vtbl != visual_table() || root->device != self->device)) return E_INVALIDARG;
            self->pending_root = static_cast<Visual*>(root);
            self->device->dirty = true;
            return S_OK;
        });
        return t;
    }();
    return table;
}

void** device_table() {
    static void** table = [] {
        void** t = new_table<IDCompositionDevice>();
        t[slot_of(&IDCompositionDevice::Commit)] = reinterpret_cast<void*>(+[](Device* self) -> HRESULT {
            for (Visual* visual : self->visuals) {
                visual->x = visual->pending_x;
                visual->y = visual->pending_y;
            }
            for (Target* target : self->targets) target->root = target->pending_root;
            self->dirty = false;
            return S_OK;
        });
        t[slot_of(&IDCompositionDevice::CreateTargetForHwnd)] = reinterpret_cast<void*>(
            +[](Device* self, HWND window, BOOL topmost, Target** out) -> HRESULT {
                if (out == nullptr) return E_POINTER;
                *out = nullptr;
                if (window == nullptr || IsWindow(window) == FALSE) return E_INVALIDARG;
                DWORD process = 0;
                GetWindowThreadProcessId(window, &process);
                if (process != GetCurrentProcessId()) return k_access_denied;
                for (Target* other : self->targets) {
                    if (other->window == window && other->topmost == (topmost != FALSE)) {
                        return k_window_already_composed;
                    }
                }
                auto* target = make<Target>(target_table(), __uuidof(IDCompositionTarget), self);
                target->window = window;
                target->topmost = topmost != FALSE;
                self->targets.push_back(target);
                *out = target;
                return S_OK;
            });
        t[slot_of(&IDCompositionDevice::CreateVisual)] = reinterpret_cast<void*>(+[](Device* self, Visual** out) -> HRESULT {
            if (out == nullptr) return E_POINTER;
            auto* visual = make<Visual>(visual_table(), __uuidof(IDCompositionVisual), self);
            self->visuals.push_back(visual);
            *out = visual;
            return S_OK;
        });
        return t;
    }();
    return table;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI DCompositionCreateDevice2(IUnknown* /*rendering_device*/, REFIID iid,
                                                                          void** device) {
    if (device == nullptr) return E_POINTER;
    *device = nullptr;
    if (!IsEqualIID(iid, __uuidof(IDCompositionDevice))) return E_NOINTERFACE;
    auto* made = make<Device>(device_table(), __uuidof(IDCompositionDevice), nullptr);
    made->device = made;
    *device = made;
    return S_OK;
}

// What `visual` is, as JSON: {"known": false} when it is not a visual of
// this DirectComposition; else its committed place and the target (window)
// whose root it is, and whether changes are still waiting for a commit.
extern "C" __declspec(dllexport) int OrvaneStandinDescribeVisual(IUnknown* unknown, char* out, int size) {
    auto* object = reinterpret_cast<Object*>(unknown);
    std::string text = R"({"known":false})";
    if (object != nullptr && object->vtbl == visual_table()) {
        auto* visual = static_cast<Visual*>(object);
        const Target* target = nullptr;
        for (const Target* candidate : visual->device->targets) {
            if (candidate->root == visual) target = candidate;
        }
        char window[32] = "null";
        if (target != nullptr) {
            std::snprintf(window, sizeof(window), "\"0x%llx\"",
                          static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(target->window)));
        }
        char buffer[256];
        std::snprintf(buffer, sizeof(buffer),
                      R"({"known":true,"window":%s,"topmost":%s,"offset":[%g,%g],"committed":%s})", window,
                      target != nullptr && target->topmost ? "true" : "false", static_cast<double>(visual->x),
                      static_cast<double>(visual->y), visual->device->dirty ? "false" : "true");
        text = buffer;
    }
    if (out == nullptr || size <= 0) return static_cast<int>(text.size());
    const auto length = std::min<std::size_t>(text.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
    return static_cast<int>(length);
}
