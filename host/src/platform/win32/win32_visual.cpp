#include "platform/win32/win32_visual.hpp"

#include "platform/win32/win32_text.hpp"

namespace orvane::platform::win32 {

// dcomp.dll stays loaded for the rest of the run: the runtime may still hold
// the webview's visual (and so call into it) after this tree is gone.
VisualHost::~VisualHost() {
    reset();
}

Result<void> VisualHost::create(HWND window) {
    reset();
    // Loaded at run time rather than imported: Windows 7 has no
    // DirectComposition, and there the program must still start far enough
    // to tell the player that the webview runtime is too old.
    if (m_module == nullptr) m_module = LoadLibraryW(L"dcomp.dll");
    using CreateDeviceFn = HRESULT(WINAPI*)(IUnknown*, REFIID, void**);
    // GetProcAddress hands out untyped entry points.
    auto create_device = m_module == nullptr
                             ? nullptr
                             : reinterpret_cast<CreateDeviceFn>(  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
                                   reinterpret_cast<void*>(GetProcAddress(m_module, "DCompositionCreateDevice2")));
    if (create_device == nullptr) {
        return make_error("platform", "DirectComposition is missing (Windows 8.1 or newer is needed)");
    }
    // No rendering device: the tree holds only the webview's visuals, which
    // the runtime draws itself.
    HRESULT result = create_device(nullptr, __uuidof(IDCompositionDevice),
                                   reinterpret_cast<void**>(m_device.put()));  // NOLINT
    if (SUCCEEDED(result)) result = m_device->CreateTargetForHwnd(window, TRUE, m_target.put());
    if (SUCCEEDED(result)) result = m_device->CreateVisual(m_visual.put());
    if (SUCCEEDED(result)) result = m_target->SetRoot(m_visual.get());
    if (FAILED(result)) {
        reset();
        return make_error("platform",
                          "the webview's DirectComposition tree could not be made (" + hresult_text(result) + ")");
    }
    return {};
}

IUnknown* VisualHost::visual() const {
    return m_visual.get();
}

HRESULT VisualHost::place(POINT origin) {
    if (!m_visual) return E_UNEXPECTED;
    HRESULT result = m_visual->SetOffsetX(static_cast<float>(origin.x));
    if (SUCCEEDED(result)) result = m_visual->SetOffsetY(static_cast<float>(origin.y));
    return SUCCEEDED(result) ? commit() : result;
}

HRESULT VisualHost::commit() {
    return m_device ? m_device->Commit() : E_UNEXPECTED;
}

void VisualHost::reset() {
    if (m_target) m_target->SetRoot(nullptr);
    m_visual.reset();
    m_target.reset();
    m_device.reset();
}

}  // namespace orvane::platform::win32
