// SPDX-License-Identifier: GPL-3.0-or-later
// The window that the worker's notifications go to in the engine's tests:
// the batch backend's anchor block and queue, and a frame whose client is
// of a class of the test's own, made once before the tests run.
#pragma once

#include <gtest/gtest.h>

#include "platform/pm.h"
#include "worker_model.h"

inline HAB TestHab = NULLHANDLE;
inline HWND TestFrame = NULLHANDLE;

// The tests' main: every test runs with TestFrame made, the messages to its
// client handled by clientProc.
inline int RunTestsWithFrame(int argc, char** argv, const char* className, PFNWP clientProc) {
    testing::InitGoogleTest(&argc, argv);
    PmUseBackend("batch");
    TestHab = WinInitialize(0);
    if (WinCreateMsgQueue(TestHab, 0) == NULLHANDLE) Die("WinCreateMsgQueue");
    WinRegisterClass(TestHab, className, clientProc, 0, 0);
    HWND client = NULLHANDLE;
    TestFrame = WinCreateStdWindow(HWND_DESKTOP, 0, nullptr, className, nullptr, 0, NULLHANDLE, 0, &client);
    return RUN_ALL_TESTS();
}
