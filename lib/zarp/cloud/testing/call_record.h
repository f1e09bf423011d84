#pragma once

#include <mutex>
#include <string>
#include <vector>

// The calls the client's callbacks make during a test, from whichever
// thread makes them, in order.
namespace CloudTesting {

class CallRecord {
public:
    void note(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mCalls.push_back(call);
    }

    // The calls noted since the last take, which start afresh.
    std::vector<std::string> take()
    {
        std::vector<std::string> calls;
        std::lock_guard<std::mutex> lock(mLock);
        calls.swap(mCalls);
        return calls;
    }

private:
    std::mutex mLock; // guards mCalls
    std::vector<std::string> mCalls;
};

} // namespace CloudTesting
