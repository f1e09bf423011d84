// Built into every program of a ThreadSanitizer build only. GLib's mutexes
// and conditions are futexes in uninstrumented code, and its recursive and
// reader-writer locks are pthread locks that it makes lazily and publishes
// through its own atomics, so TSan sees none of the ordering they give: every
// object GStreamer hands from one thread to the next through them (a buffer
// through an appsrc's queue, a task started under its object lock) looks
// unordered with its use on the other side. These definitions take the place
// of GLib's for the calls from other libraries and from our code (GLib's calls
// to itself stay inside it), do the real call, and tell TSan the ordering it
// gives. They add ordering only where the lock really gives it, so a race
// that no lock orders still shows.

#include <dlfcn.h>
#include <glib.h>

extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);

namespace {

template <typename Function>
Function glibs(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

void g_mutex_lock(GMutex* mutex)
{
    static const auto real = glibs<void (*)(GMutex*)>("g_mutex_lock");
    real(mutex);
    __tsan_acquire(mutex);
}

gboolean g_mutex_trylock(GMutex* mutex)
{
    static const auto real = glibs<gboolean (*)(GMutex*)>("g_mutex_trylock");
    const gboolean locked = real(mutex);
    if (locked)
        __tsan_acquire(mutex);
    return locked;
}

void g_mutex_unlock(GMutex* mutex)
{
    static const auto real = glibs<void (*)(GMutex*)>("g_mutex_unlock");
    __tsan_release(mutex);
    real(mutex);
}

// A wait unlocks the mutex and locks it again before it returns.
void g_cond_wait(GCond* cond, GMutex* mutex)
{
    static const auto real = glibs<void (*)(GCond*, GMutex*)>("g_cond_wait");
    __tsan_release(mutex);
    real(cond, mutex);
    __tsan_acquire(mutex);
}

gboolean g_cond_wait_until(GCond* cond, GMutex* mutex, gint64 endTime)
{
    static const auto real = glibs<gboolean (*)(GCond*, GMutex*, gint64)>("g_cond_wait_until");
    __tsan_release(mutex);
    const gboolean signalled = real(cond, mutex, endTime);
    __tsan_acquire(mutex);
    return signalled;
}

// The recursive and reader-writer locks: TSan sees the pthread lock inside,
// but not how GLib published it, so making the lock orders every use after
// it, and each unlock orders the next lock.
void g_rec_mutex_init(GRecMutex* mutex)
{
    static const auto real = glibs<void (*)(GRecMutex*)>("g_rec_mutex_init");
    real(mutex);
    __tsan_release(mutex);
}

void g_rec_mutex_lock(GRecMutex* mutex)
{
    static const auto real = glibs<void (*)(GRecMutex*)>("g_rec_mutex_lock");
    __tsan_acquire(mutex);
    real(mutex);
}

gboolean g_rec_mutex_trylock(GRecMutex* mutex)
{
    static const auto real = glibs<gboolean (*)(GRecMutex*)>("g_rec_mutex_trylock");
    __tsan_acquire(mutex);
    return real(mutex);
}

void g_rec_mutex_unlock(GRecMutex* mutex)
{
    static const auto real = glibs<void (*)(GRecMutex*)>("g_rec_mutex_unlock");
    __tsan_release(mutex);
    real(mutex);
}

void g_rw_lock_init(GRWLock* lock)
{
    static const auto real = glibs<void (*)(GRWLock*)>("g_rw_lock_init");
    real(lock);
    __tsan_release(lock);
}

void g_rw_lock_writer_lock(GRWLock* lock)
{
    static const auto real = glibs<void (*)(GRWLock*)>("g_rw_lock_writer_lock");
    __tsan_acquire(lock);
    real(lock);
}

void g_rw_lock_writer_unlock(GRWLock* lock)
{
    static const auto real = glibs<void (*)(GRWLock*)>("g_rw_lock_writer_unlock");
    __tsan_release(lock);
    real(lock);
}

void g_rw_lock_reader_lock(GRWLock* lock)
{
    static const auto real = glibs<void (*)(GRWLock*)>("g_rw_lock_reader_lock");
    __tsan_acquire(lock);
    real(lock);
}

void g_rw_lock_reader_unlock(GRWLock* lock)
{
    static const auto real = glibs<void (*)(GRWLock*)>("g_rw_lock_reader_unlock");
    __tsan_release(lock);
    real(lock);
}

// What one thread pushes, the thread that pops it sees complete.
void g_async_queue_push(GAsyncQueue* queue, gpointer data)
{
    static const auto real = glibs<void (*)(GAsyncQueue*, gpointer)>("g_async_queue_push");
    __tsan_release(queue);
    real(queue, data);
}

gpointer g_async_queue_pop(GAsyncQueue* queue)
{
    static const auto real = glibs<gpointer (*)(GAsyncQueue*)>("g_async_queue_pop");
    gpointer data = real(queue);
    __tsan_acquire(queue);
    return data;
}

gpointer g_async_queue_timeout_pop(GAsyncQueue* queue, guint64 timeout)
{
    static const auto real = glibs<gpointer (*)(GAsyncQueue*, guint64)>("g_async_queue_timeout_pop");
    gpointer data = real(queue, timeout);
    __tsan_acquire(queue);
    return data;
}

gpointer g_async_queue_try_pop(GAsyncQueue* queue)
{
    static const auto real = glibs<gpointer (*)(GAsyncQueue*)>("g_async_queue_try_pop");
    gpointer data = real(queue);
    __tsan_acquire(queue);
    return data;
}

// A reference count is changed with full barriers, so each change orders
// what the thread did before it with what the thread after the next change
// does: the last unref, which frees the object, comes after every use.
gpointer g_object_ref(gpointer object)
{
    static const auto real = glibs<gpointer (*)(gpointer)>("g_object_ref");
    __tsan_acquire(object);
    __tsan_release(object);
    return real(object);
}

void g_object_unref(gpointer object)
{
    static const auto real = glibs<void (*)(gpointer)>("g_object_unref");
    __tsan_acquire(object);
    __tsan_release(object);
    real(object);
}

// GStreamer's buffers, events and caps (a GstMiniObject*).
gpointer gst_mini_object_ref(gpointer object)
{
    static const auto real = glibs<gpointer (*)(gpointer)>("gst_mini_object_ref");
    __tsan_acquire(object);
    __tsan_release(object);
    return real(object);
}

void gst_mini_object_unref(gpointer object)
{
    static const auto real = glibs<void (*)(gpointer)>("gst_mini_object_unref");
    __tsan_acquire(object);
    __tsan_release(object);
    real(object);
}

// GStreamer frees its mini objects (messages, buffers, memories) with
// g_slice_free1 after the last unref, which it mostly makes inside itself,
// where the stand-ins above do not see it: a thread of ours that let such an
// object go through GStreamer marked it handed over (util/thread_handover.h),
// and the thread that frees it takes it over here, so the free comes after
// that thread's uses.
void g_slice_free1(gsize size, gpointer block)
{
    static const auto real = glibs<void (*)(gsize, gpointer)>("g_slice_free1");
    if (block)
        __tsan_acquire(block);
    real(size, block);
}

// The data of a wrapped memory goes the same way, through the memory's notify
// (g_free) when GStreamer drops the last reference inside itself.
void g_free(gpointer block)
{
    static const auto real = glibs<void (*)(gpointer)>("g_free");
    if (block)
        __tsan_acquire(block);
    real(block);
}

} // extern "C"
