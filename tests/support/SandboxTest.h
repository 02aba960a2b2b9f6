// Test fixture: every test case gets a fresh Sandbox, and its teardown fails
// the test when a process or an IPC object is left inside, or when the host
// shows a trace of the test.
#pragma once

#include <iostream>
#include <memory>

#include <gtest/gtest.h>

#include "Sandbox.h"

namespace tolvtest {

class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_ = HostSnapshot::take();
        sandbox_ = std::make_unique<Sandbox>();
    }

    void TearDown() override
    {
        if (sandbox_) {
            EXPECT_EQ(sandbox_->leftovers(), "") << "left inside the sandbox";
            if (HasFailure())
                dumpLog();
            sandbox_.reset();
        }
        EXPECT_EQ(host_.changes(), "") << "left on the host";
    }

    Sandbox &sandbox() { return *sandbox_; }

    // The collected syslog lines, shown with a failure.
    void dumpLog() const
    {
        std::string text;
        for (const auto &line : sandbox_->logLines())
            text += "  " + line.raw + "\n";
        std::cerr << "syslog of the sandbox:\n" << text;
    }

    std::unique_ptr<Sandbox> sandbox_;
    HostSnapshot host_;
};

} // namespace tolvtest
