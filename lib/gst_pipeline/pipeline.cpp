/*
 * Drives a GStreamer pipeline from a GLib main loop, bringing bus messages, standard input and
 * calls from other threads onto the loop's thread. build() has the derived class make its elements
 * before the watches are attached; run() then asks for PLAYING and blocks in the loop. An error or
 * end-of-stream message quits the loop, and the errors counted meanwhile decide what run()
 * returns. A typed quit does not stop the loop itself: it starts an end of stream, which
 * mEndOfStreamWanted holds back until the pipeline reports PLAYING. Configurations travel through
 * invoke() too, with a shared record carrying the answer back.
 */
#include "gst_pipeline/pipeline.h"

#include <gst/app/gstappsrc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "gst_pipeline/gst_message_type_name.h"
#include "util/log.h"
#include "util/thread_handover.h"

PipelineBase::PipelineBase()
{
    GstElement* pipeline = gst_pipeline_new("zentrel");
    if (!pipeline) {
        LOG_ERROR << "Failed to create pipeline";
    } else {
        // A new pipeline has a floating reference; sinking it turns that into the one reference
        // mPipeline owns.
        mPipeline.reset(GST_ELEMENT(gst_object_ref_sink(pipeline)));
        mBus.reset(gst_element_get_bus(pipeline));
    }
    // The null context selects GLib's default one, where g_io_add_watch() also puts the
    // standard-input watch.
    mMainLoop.reset(g_main_loop_new(nullptr, FALSE));
    if (!mMainLoop)
        LOG_ERROR << "Failed to create g_mail_loop";
}

PipelineBase::~PipelineBase()
{
    // Goes first: it expires the mark held by queued invoke() functions, which the default context
    // may still dispatch after this object is gone.
    mLifetime.reset();
    mMainLoop.reset();
    // Zero means never added or already removed by its own callback; removing such an id again
    // would make GLib complain.
    if (mStdinWatch)
        g_source_remove(mStdinWatch);
    mStdinChannel.reset();
    // GStreamer requires the NULL state before the last reference to an element is dropped.
    if (mPipeline)
        gst_element_set_state(mPipeline.get(), GST_STATE_NULL);
    if (mBusWatched) {
        // Takes off the handlers connected in build() together, since they share this as their
        // data; none may fire on a destroyed object.
        g_signal_handlers_disconnect_by_data(mBus.get(), this);
        gst_bus_remove_signal_watch(mBus.get());
    }
    mBus.reset();
    mPipeline.reset();
}

StatusT PipelineBase::getDefaultConfig(PipelineConfig& config)
{
    config.mMode = PipelineConfig::Mode::Encode;
    config.mType = PipelineConfig::Type::Capture;
    return STATUS_OK;
}

StatusT PipelineBase::quit()
{
    quitMainLoop();
    return STATUS_OK;
}

StatusT PipelineBase::build()
{
    const StatusT status = buildPipeline();
    if (status != STATUS_OK)
        return status;

    mStdinChannel.reset(g_io_channel_unix_new(STDIN_FILENO));
    if (mStdinChannel)
        mStdinWatch = g_io_add_watch(mStdinChannel.get(), G_IO_IN, &PipelineBase::onStdinLine, this);

    if (mBus) {
        gst_bus_add_signal_watch(mBus.get());
        mBusWatched = true;
        // The signal detail selects the message type, so warnings, for example, are not delivered
        // to busMessageCallback().
        for (const char* signal : {"message::error", "message::eos", "message::stream-status"})
            g_signal_connect(mBus.get(), signal, G_CALLBACK(&PipelineBase::busMessageCallback), this);
        // Elements post state changes in numbers; sent to busMessageCallback() they would end up
        // in its "unexpected" log branch, so they get a handler of their own.
        g_signal_connect(mBus.get(), "message::state-changed", G_CALLBACK(&PipelineBase::onStateChanged), this);
    }
    return STATUS_OK;
}

gboolean PipelineBase::onStdinLine(GIOChannel* channel, GIOCondition, gpointer data)
{
    auto* self = static_cast<PipelineBase*>(data);
    gchar* text = nullptr;
    const GIOStatus status = g_io_channel_read_line(channel, &text, nullptr, nullptr, nullptr);
    GlibStringPtr line(text);
    // At end of file the descriptor stays readable, so a watch left in place would fire without
    // pause. Closed input does not end the run.
    if (status == G_IO_STATUS_EOF) {
        self->mStdinWatch = 0;
        return G_SOURCE_REMOVE;
    }
    if (status != G_IO_STATUS_NORMAL || !line)
        return G_SOURCE_CONTINUE;
    // The first character decides: "quit" and "Q" match, " q" does not. The watch then removes
    // itself, so a second request cannot come this way.
    if (line.get()[0] == 'q' || line.get()[0] == 'Q') {
        self->endOfStreamWhenPlaying();
        self->mStdinWatch = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Sending an end of stream takes the pipeline's state lock and then a live
// source's own lock. While the pipeline is still on its way to PLAYING, the
// source's streaming thread holds that lock with its first buffer waiting in
// the sink for PLAYING, and the change to PLAYING waits for the state lock:
// sent then, it would never return. So it waits until the pipeline plays.
void PipelineBase::endOfStreamWhenPlaying()
{
    if (!mPipeline) {
        LOG_ERROR << "Failed to send event to src element";
        return;
    }
    // Current and pending state are read as one pair under the object lock, which is released
    // before sending, because the event's path takes that lock itself.
    GST_OBJECT_LOCK(mPipeline.get());
    const bool playing = GST_STATE(mPipeline.get()) == GST_STATE_PLAYING
        && GST_STATE_PENDING(mPipeline.get()) == GST_STATE_VOID_PENDING;
    GST_OBJECT_UNLOCK(mPipeline.get());
    // No change is missed in between: if PLAYING is reached just after the check, its message is
    // dispatched later on this same thread, when the flag is already set.
    if (playing)
        sendEndOfStream();
    else
        mEndOfStreamWanted = true;
}

void PipelineBase::sendEndOfStream()
{
    // Cleared before sending, so a later return to PLAYING does not send a second end of stream
    // for the same request.
    mEndOfStreamWanted = false;
    if (!endSources())
        LOG_ERROR << "Failed to send event to src element";
}

bool PipelineBase::endSources()
{
    // The call takes ownership of the event even when it returns false, so there is nothing to
    // release here.
    return gst_element_send_event(mPipeline.get(), gst_event_new_eos());
}

void PipelineBase::onStateChanged(GstBus*, GstMessage* message, gpointer data)
{
    auto* self = static_cast<PipelineBase*>(data);
    GstState now = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    // The children's messages arrive on the same bus; the pipeline's own one tells that the whole
    // has changed state.
    const bool ours = GST_MESSAGE_SRC(message) == GST_OBJECT(self->mPipeline.get());
    if (ours)
        gst_message_parse_state_changed(message, nullptr, &now, &pending);
    // The bus lets the message go after this, and the thread that posted it
    // may hold the last reference.
    markHandedOver(message);
    // Works on the values copied out above, as the message is not to be touched after the
    // hand-over. A pending state would mean that PLAYING is just a stop on the way.
    if (self->mEndOfStreamWanted && ours && now == GST_STATE_PLAYING && pending == GST_STATE_VOID_PENDING)
        self->sendEndOfStream();
}

void PipelineBase::busMessageCallback(GstBus*, GstMessage* message, gpointer data)
{
    auto* self = static_cast<PipelineBase*>(data);
    self->onBusMessage(message);
    // Read before the hand-over for the test below, which comes after the hooks: onError() and
    // onEos() still find the loop running.
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    // The bus lets the message go after this, and the streaming thread that
    // posted it may hold the last reference.
    markHandedOver(message);
    if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_EOS)
        self->quitMainLoop();
}

void PipelineBase::onBusMessage(GstMessage* message)
{
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gchar* debug = nullptr;
        // Both results are copies owned here and freed after the hook, so an onError() that keeps
        // them must copy them.
        gst_message_parse_error(message, &error, &debug);
        GlibStringPtr debugText(debug);
        LOG_ERROR << "Error received from element " << GST_OBJECT_NAME(message->src) << ": "
                  << (error && error->message ? error->message : "");
        ++mExitCode;
        if (debugText)
            LOG_ERROR << "Debugging information: " << debugText.get();
        onError(error, debugText.get());
        if (error)
            g_error_free(error);
        break;
    }
    case GST_MESSAGE_EOS:
        LOG_ERROR << "End-Of-Stream reached";
        onEos(message);
        break;
    // Connected in build() but needs no action; without this case it would be logged as
    // unexpected.
    case GST_MESSAGE_STREAM_STATUS:
        break;
    default:
        LOG_ERROR_LIMITED << "Unexpected message received: " << GST_MESSAGE_TYPE(message);
        break;
    }
}

StatusT PipelineBase::run()
{
    dumpDot("pipeline_run");
    // An asynchronous change is not a failure: it completes while the loop runs, and trouble after
    // this point arrives as an error message.
    if (!mPipeline || gst_element_set_state(mPipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        LOG_ERROR << "Unable to set the pipeline to the playing state.";
        onPlayFailed();
        return STATUS_FAILED;
    }
    runMainLoop();
    return getExitCode() == 0 ? STATUS_OK : STATUS_FAILED;
}

namespace {

// One invoked function with the pipeline's lifetime mark; freed by GLib when
// its source is finished, also when it never ran.
struct InvokeHolder {
    std::mutex mutex; // guards function
    std::function<void()> function;
    std::weak_ptr<int> lifetime;
};

} // namespace

void PipelineBase::invoke(std::function<void()> function)
{
    auto* holder = new InvokeHolder;
    holder->function = std::move(function);
    holder->lifetime = mLifetime;
    GSourceFunc call = [](gpointer data) -> gboolean {
        auto* held = static_cast<InvokeHolder*>(data);
        markTakenOver(held);
        // The mark is tested, not held, so the pipeline has to be destroyed on the loop's thread,
        // where nothing comes between this test and the call.
        if (held->lifetime.expired())
            return G_SOURCE_REMOVE;
        std::lock_guard<std::mutex> lock(held->mutex);
        if (held->function)
            held->function();
        return G_SOURCE_REMOVE;
    };
    GDestroyNotify release = [](gpointer data) { delete static_cast<InvokeHolder*>(data); };
    GMainContext* context = mMainLoop ? g_main_loop_get_context(mMainLoop.get()) : g_main_context_default();
    // Must precede both branches: once the source is attached, the loop may run and delete the
    // holder at any moment.
    markHandedOver(holder);
    if (std::this_thread::get_id() == mLoopThread || g_main_context_is_owner(context)) {
        // The loop's own thread, inside the loop or while it does not run.
        g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, call, holder, release);
        return;
    }
    // Another thread: queued, never run here, where the caller may hold locks
    // that the function's work must not wait under.
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, at which a busy loop could keep the function
    // waiting; this puts it level with bus messages.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, call, holder, release);
    g_source_attach(source, context);
    g_source_unref(source);
}

void PipelineBase::runMainLoop()
{
    mLoopThread = std::this_thread::get_id();
    if (mMainLoop)
        g_main_loop_run(mMainLoop.get());
}

bool PipelineBase::runMainLoopFor(unsigned seconds)
{
    // With no loop there is nothing to wait in, so the time counts as run out at once.
    if (!mMainLoop)
        return true;
    struct Timer {
        GMainLoop* loop;
        bool expired = false;
    } timer{mMainLoop.get()};
    // The interval is in milliseconds: 15 seconds become 15000. The 32-bit product holds up to
    // 4294967 seconds.
    GSource* source = g_timeout_source_new(seconds * 1000);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* held = static_cast<Timer*>(data);
            held->expired = true;
            g_main_loop_quit(held->loop);
            return G_SOURCE_REMOVE;
        },
        &timer, nullptr);
    g_source_attach(source, g_main_loop_get_context(mMainLoop.get()));
    runMainLoop();
    // After an early quit the timeout is still attached and would write to timer once this frame
    // is gone. If it did fire, it is already destroyed and this does nothing.
    g_source_destroy(source);
    g_source_unref(source);
    return timer.expired;
}

void PipelineBase::quitMainLoop()
{
    // A quit before the loop starts is not remembered: a later runMainLoop() runs regardless.
    if (mMainLoop && g_main_loop_is_running(mMainLoop.get()))
        g_main_loop_quit(mMainLoop.get());
}

void PipelineBase::dumpDot(const char* name)
{
    if (mPipeline)
        gst_debug_bin_to_dot_file(GST_BIN(mPipeline.get()), mGraphDetails, name);
}

StatusT AppSrcPipelineBase::stop()
{
    GstElement* source = getAppSrc();
    // Buffers already queued in the source go out first; the resulting bus message then quits the
    // loop. Without a source nothing is ended, and the result is still STATUS_OK.
    if (source)
        gst_app_src_end_of_stream(GST_APP_SRC(source));
    return STATUS_OK;
}

StatusT EmptyPipeline::run()
{
    runMainLoop();
    return STATUS_OK;
}

StatusT EmptyPipeline::stop()
{
    // The pipeline is never set to PLAYING here, so no end-of-stream message would come to end the
    // run; the loop is quit directly.
    quitMainLoop();
    return STATUS_OK;
}

StatusT EmptyPipeline::getDefaultConfig(PipelineConfig& config)
{
    // The type keeps whatever value the caller passed in.
    config.mMode = PipelineConfig::Mode::None;
    return STATUS_OK;
}

StatusT applyPipelineConfig(PipelineBase& pipeline, PipelineConfig& config)
{
    // The configuration travels as a copy, so a call that gives up waiting
    // leaves nothing behind that points into the caller's stack.
    struct Task {
        std::mutex mutex; // guards the fields below
        std::condition_variable doneChanged;
        bool done = false;
        StatusT status = STATUS_OK;
        // The whole record: a derived configuration keeps its own fields.
        std::unique_ptr<PipelineConfig> config;
    };
    // Shared by the caller and the queued function, so the record lives until the later of the two
    // lets go.
    auto task = std::make_shared<Task>();
    task->config = config.clone();
    pipeline.invoke([&pipeline, task] {
        std::unique_ptr<PipelineConfig> applied;
        {
            std::lock_guard<std::mutex> lock(task->mutex);
            // A second copy lets configureElements() work without the mutex, which the waiting
            // caller must get back even to report its timeout.
            applied = task->config->clone();
        }
        const StatusT status = pipeline.configureElements(*applied);
        pipeline.dumpDot("pipeline_config");
        std::lock_guard<std::mutex> lock(task->mutex);
        task->config = std::move(applied);
        task->status = status;
        task->done = true;
        task->doneChanged.notify_all();
    });
    std::unique_lock<std::mutex> lock(task->mutex);
    // On the loop's thread invoke() has already run the function, so this returns without waiting.
    // After a timeout the queued function may still run and apply the configuration later.
    if (!task->doneChanged.wait_for(lock, std::chrono::seconds(10), [&] { return task->done; })) {
        LOG_ERROR << "Configuration not applied: the pipeline's main loop does not run";
        return STATUS_TIMEOUT;
    }
    // Brings back what configureElements() changed, also when its status is a failure. The
    // assignment is the base class's, so a derived configuration's own fields stay as the caller
    // had them.
    config = *task->config;
    return task->status;
}

uint32_t mapStreamingStatus(uint32_t state)
{
    // Indexed by state: 0 to 5 and 9 map to themselves, the others are reordered, so 6 gives 8 and
    // 10 gives 12. A state past the table, from 13 on, gives 3, the same as state 3.
    static constexpr uint32_t kCodes[] = {0, 1, 2, 3, 4, 5, 8, 6, 7, 9, 12, 10, 11};
    return state < sizeof kCodes / sizeof kCodes[0] ? kCodes[state] : 3;
}
