#pragma once

// Small COM helpers for the WebView2 SDK without WRL (which mingw-w64 lacks):
// an owning interface pointer and event handlers made from lambdas.

#include <windows.h>

#include <atomic>
#include <utility>

namespace orvane::platform::win32 {

// Owns one reference of a COM interface.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& other) : m_ptr(other.m_ptr) {
        if (m_ptr != nullptr) m_ptr->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Takes over a reference that the caller already holds.
    static ComPtr adopt(T* ptr) {
        ComPtr result;
        result.m_ptr = ptr;
        return result;
    }
    // Adds a reference of its own.
    static ComPtr share(T* ptr) {
        if (ptr != nullptr) ptr->AddRef();
        return adopt(ptr);
    }

    void reset() {
        if (m_ptr != nullptr) std::exchange(m_ptr, nullptr)->Release();
    }
    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    // For out-parameters; drops what was held.
    T** put() {
        reset();
        return &m_ptr;
    }

    // QueryInterface for another interface of the same object; empty when
    // the object has none (an older runtime).
    template <typename U>
    ComPtr<U> query(const IID& iid) const {
        ComPtr<U> result;
        if (m_ptr != nullptr) {
            m_ptr->QueryInterface(iid, reinterpret_cast<void**>(result.put()));  // NOLINT
        }
        return result;
    }

private:
    T* m_ptr = nullptr;
};

// COM interfaces have no virtual destructor by design: objects end through
// Release, never through a delete of the interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// The reference counting and QueryInterface of an object that implements one
// interface besides IUnknown.
template <typename Interface>
class ComObject : public Interface {
public:
    explicit ComObject(const IID& iid) : m_iid(iid) {}
    virtual ~ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, m_iid)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

private:
    const IID& m_iid;
    std::atomic<ULONG> m_refs{1};
};

namespace detail {

template <typename Interface, typename Fn, typename Method>
class Handler;

template <typename Interface, typename Fn, typename Class, typename... Args>
class Handler<Interface, Fn, HRESULT (STDMETHODCALLTYPE Class::*)(Args...)> final : public ComObject<Interface> {
public:
    Handler(const IID& iid, Fn fn) : ComObject<Interface>(iid), m_fn(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return m_fn(args...); }

private:
    Fn m_fn;
};

}  // namespace detail

#pragma GCC diagnostic pop

// An event or completion handler of the WebView2 SDK whose Invoke calls fn.
template <typename Interface, typename Fn>
ComPtr<Interface> make_handler(const IID& iid, Fn fn) {
    using H = detail::Handler<Interface, Fn, decltype(&Interface::Invoke)>;
    return ComPtr<Interface>::adopt(new H(iid, std::move(fn)));
}

// Frees a string that the SDK handed out with CoTaskMemAlloc.
struct CoTaskString {
    CoTaskString() = default;
    CoTaskString(const CoTaskString&) = delete;
    CoTaskString& operator=(const CoTaskString&) = delete;
    ~CoTaskString() { CoTaskMemFree(text); }
    LPWSTR* put() { return &text; }
    LPWSTR text = nullptr;
};

}  // namespace orvane::platform::win32
