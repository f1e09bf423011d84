#pragma once

// Test support: while alive, the constructing thread, and every thread it
// starts meanwhile, may not take a real-time policy, as on a device whose
// program runs unprivileged: CAP_SYS_NICE leaves the thread's effective
// capabilities (capabilities belong to a thread, and a new thread inherits
// its creator's) and the process's real-time priority limit is 0. Both come
// back when it goes. Only tests include this.
//
//   Testing::WithoutRealtimeRight unprivileged;
//   std::thread([] { EXPECT_EQ(raiseToRealtimePriority(), EPERM); }).join();

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Testing {

// Whether this process may give its threads a real-time policy at all: a
// test of what a thread does with one has nothing to look at otherwise.
inline bool processMayUseRealtime()
{
    rlimit limit{};
    getrlimit(RLIMIT_RTPRIO, &limit);
    return geteuid() == 0 || limit.rlim_cur > 0;
}

class WithoutRealtimeRight {
public:
    WithoutRealtimeRight()
    {
        getrlimit(RLIMIT_RTPRIO, &mLimit);
        rlimit none = mLimit;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_RTPRIO, &none);
        mHad = capabilities(mSets);
        if (mHad) {
            __user_cap_data_struct without[_LINUX_CAPABILITY_U32S_3];
            for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i)
                without[i] = mSets[i];
            without[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
            setCapabilities(without);
        }
    }
    ~WithoutRealtimeRight()
    {
        if (mHad)
            setCapabilities(mSets);
        setrlimit(RLIMIT_RTPRIO, &mLimit);
    }
    WithoutRealtimeRight(const WithoutRealtimeRight&) = delete;
    WithoutRealtimeRight& operator=(const WithoutRealtimeRight&) = delete;

private:
    // The calling thread's sets (pid 0: this thread, not the process).
    static bool capabilities(__user_cap_data_struct* sets)
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return syscall(SYS_capget, &header, sets) == 0;
    }
    static void setCapabilities(__user_cap_data_struct* sets)
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        syscall(SYS_capset, &header, sets);
    }

    rlimit mLimit{};
    bool mHad = false;
    __user_cap_data_struct mSets[_LINUX_CAPABILITY_U32S_3]{};
};

} // namespace Testing
