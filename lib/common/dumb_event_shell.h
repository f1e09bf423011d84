#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "event/event.h"

// Runs a shell command without waiting for it: the command's standard output
// is read as it comes on the dispatcher's loop, and onComplete reports
// whether it was read to its end. The command's exit status is not examined.
// Destroying the shell closes the pipe and waits for the command to end, so
// creating one and destroying it at once runs a command to its end.
class DumbEventShell : public FdEvent {
public:
    // popen(command, "r"); when that fails there is no stream and nothing is
    // ever reported. The dispatcher is the current thread's when null.
    DumbEventShell(const std::string& command, Dispatcher* dispatcher);
    ~DumbEventShell() override;

    void onEvent() override;
    void onReadable() override;
    virtual void onComplete(bool succeeded) { (void)succeeded; }

    // The stream is open and the output not yet read to its end.
    bool running() const { return mStream && !mSucceeded; }
    bool hasStream() const { return mStream != nullptr; }
    bool succeeded() const { return mSucceeded; }
    std::string& output() { return mOutput; }

private:
    void finish(bool succeeded);

    FILE* mStream = nullptr;
    bool mSucceeded = false;
    std::string mOutput;
};

// A shell that reports its completion to a function (succeeded, output).
class DumbEventShellEx : public DumbEventShell {
public:
    using DumbEventShell::DumbEventShell;

    void setCompletion(std::function<void(bool, std::string&)> completion) { mCompletion = std::move(completion); }
    void onComplete(bool succeeded) override
    {
        if (mCompletion)
            mCompletion(succeeded, output());
    }

private:
    std::function<void(bool, std::string&)> mCompletion;
};
