#pragma once

#include <glib.h>
#include <gst/gst.h>

#include <cstddef>
#include <memory>
#include <utility>

// Owning pointers for the references that GStreamer and GLib hand out, each
// dropped with its matching unref.
//
//   GstPtr<GstBuffer> buffer(gst_buffer_new_allocate(nullptr, 64, nullptr));
//   GstPtr<GstCaps> caps = GstPtr<GstCaps>::ref(gst_pad_get_current_caps(pad));
//   GlibStringPtr text(gst_caps_to_string(caps.get()));

// One counted reference, dropped through Traits::unref. Null allowed;
// movable, not copyable.
template <class T, class Traits>
class GstRef {
public:
    GstRef() = default;
    explicit GstRef(T* object)
        : mObject(object)
    { }
    ~GstRef() { reset(); }

    GstRef(GstRef&& other) noexcept
        : mObject(other.release())
    { }
    GstRef& operator=(GstRef&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    GstRef(const GstRef&) = delete;
    GstRef& operator=(const GstRef&) = delete;

    // A new reference to an object that the caller keeps its own of.
    static GstRef ref(T* object)
    {
        if (object)
            Traits::ref(object);
        return GstRef(object);
    }

    T* get() const { return mObject; }
    T* operator->() const { return mObject; }
    explicit operator bool() const { return mObject != nullptr; }

    T* release() { return std::exchange(mObject, nullptr); }
    void reset(T* object = nullptr)
    {
        T* old = std::exchange(mObject, object);
        if (old)
            Traits::unref(old);
    }

    friend bool operator==(const GstRef& a, std::nullptr_t) { return a.mObject == nullptr; }
    friend bool operator!=(const GstRef& a, std::nullptr_t) { return a.mObject != nullptr; }

private:
    T* mObject = nullptr;
};

struct GstMiniObjectTraits {
    static void ref(void* object) { gst_mini_object_ref(GST_MINI_OBJECT_CAST(object)); }
    static void unref(void* object) { gst_mini_object_unref(GST_MINI_OBJECT_CAST(object)); }
};

struct GstObjectTraits {
    static void ref(void* object) { gst_object_ref(object); }
    static void unref(void* object) { gst_object_unref(object); }
};

// A GStreamer mini object (buffer, caps, sample, memory, query...).
template <class T>
using GstPtr = GstRef<T, GstMiniObjectTraits>;

// A GstObject (element, bus, pad, allocator).
template <class T>
using GstObjectPtr = GstRef<T, GstObjectTraits>;

// A GLib-allocated text, freed with g_free.
struct GlibFree {
    void operator()(gchar* text) const { g_free(text); }
};
using GlibStringPtr = std::unique_ptr<gchar, GlibFree>;

// A GLib reference-counted structure dropped with its own unref function:
//   std::unique_ptr<GMainLoop, GlibUnref<GMainLoop, g_main_loop_unref>> loop;
template <class T, void (*Unref)(T*)>
struct GlibUnref {
    void operator()(T* object) const { Unref(object); }
};
