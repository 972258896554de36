#pragma once

// Owning handles for GLib/GObject values, so that no error branch has to
// remember an unref or a free.

#include <memory>
#include <utility>

#include <glib-object.h>
#include <glib.h>

namespace orvane::platform::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};

// Takes over one reference (a "transfer full" return value).
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

template <typename T>
GObjectPtr<T> adopt(T* object) {
    return GObjectPtr<T>(object);
}

// Adds a reference to an object that someone else owns.
template <typename T>
GObjectPtr<T> retain(T* object) {
    if (object != nullptr) {
        g_object_ref(object);
    }
    return GObjectPtr<T>(object);
}

struct GFreeDeleter {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* error) const {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
};

// Collects a GError out-parameter: `GErrorSlot err; call(..., err.out());`.
class GErrorSlot {
public:
    GError** out() { return &m_error; }
    [[nodiscard]] bool failed() const { return m_error != nullptr; }
    [[nodiscard]] const char* message() const { return m_error != nullptr ? m_error->message : ""; }
    [[nodiscard]] bool matches(GQuark domain, int code) const {
        return g_error_matches(m_error, domain, code) != FALSE;
    }
    GErrorSlot() = default;
    GErrorSlot(const GErrorSlot&) = delete;
    GErrorSlot& operator=(const GErrorSlot&) = delete;
    ~GErrorSlot() { GErrorDeleter{}(m_error); }

private:
    GError* m_error = nullptr;
};

// A signal connection that is cut when the handle goes, so that a callback
// never runs with a dangling `this`.
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id) : m_instance(instance), m_id(id) {
        g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    SignalConnection(SignalConnection&& other) noexcept { *this = std::move(other); }
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            m_instance = other.m_instance;
            m_id = std::exchange(other.m_id, 0);
            if (m_instance != nullptr) {
                g_object_remove_weak_pointer(G_OBJECT(other.m_instance), &other.m_instance);
                other.m_instance = nullptr;
                g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
            }
        }
        return *this;
    }
    ~SignalConnection() { disconnect(); }

    void disconnect() {
        if (m_instance != nullptr) {
            if (m_id != 0) {
                g_signal_handler_disconnect(m_instance, m_id);
            }
            g_object_remove_weak_pointer(G_OBJECT(m_instance), &m_instance);
        }
        m_instance = nullptr;
        m_id = 0;
    }

private:
    gpointer m_instance = nullptr;
    gulong m_id = 0;
};

}  // namespace orvane::platform::gtk
