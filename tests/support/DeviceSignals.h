// What a device process does with its two signals, for test programs that
// call a plug-in in place of one: SIGALRM only breaks the blocked call (no
// restart), SIGUSR1 is the client's cancel (flag set, alarm stopped). Also a
// private /tmp for the plug-ins' fixed copies. Include it in one source file
// of the program only.
#pragma once

#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Sandbox.h"
#include "records.h"

namespace tolvtest {

// The segment whose cancel flag SIGUSR1 sets.
inline DeviceSegment *currentSegment = nullptr;

inline void onAlarm(int) {}

inline void onCancel(int)
{
    if (currentSegment)
        currentSegment->cancel_flag = 1;
    ::alarm(0);
}

class DeviceEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_NO_THROW(privateTmp());
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = onAlarm;  // no restart: a blocked call fails with EINTR
        ASSERT_EQ(::sigaction(SIGALRM, &sa, nullptr), 0);
        sa.sa_handler = onCancel;
        ASSERT_EQ(::sigaction(SIGUSR1, &sa, nullptr), 0);
    }
};

inline const auto *const deviceEnvironment = ::testing::AddGlobalTestEnvironment(new DeviceEnvironment);

}  // namespace tolvtest
