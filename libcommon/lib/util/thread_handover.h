#pragma once

// Marks for ThreadSanitizer where an object passes from one of our threads to
// another through a library it cannot see into: GLib's mutexes, conditions
// and reference counts are futexes and atomics in uninstrumented code, so an
// object we fill on one thread and hand to GStreamer or a GLib main context
// looks unordered with its use on the thread that takes it out. The sender
// marks the object just before the handover, the receiver as it takes it;
// each pair orders only that object's handover, so a race on anything else
// stays visible. Outside a ThreadSanitizer build both are empty.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

inline void markHandedOver(const void* object)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(object));
#else
    (void)object;
#endif
}

inline void markTakenOver(const void* object)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(object));
#else
    (void)object;
#endif
}
