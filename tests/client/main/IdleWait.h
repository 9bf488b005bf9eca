#pragma once
#include "client/main/Main.h"
#include "platform/vcl/AppEvents.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace kastelo::test
{

// Lets the event loop run until the application has gone idle once more, so that the command
// states follow the last step (as they do before a user's next key press or click). Twice by
// default: rights missing from the cache at the first pass are fetched after it.
inline void WaitForIdle(TMainForm& Form, int Passes = 2)
{
    for (int i = 1; i < Passes; ++i)
        WaitForIdle(Form, 1);
    ASSERT_NE(Form.AppEvents, nullptr);
    const int before = Form.AppEvents->IdleCount();
    QEventLoop loop;
    QObject::connect(Form.AppEvents, &vcl::TApplicationEvents::Idled, &loop, &QEventLoop::quit);
    // Generous: under a loaded machine (the sanitizer suite in parallel) going idle can take seconds.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_GT(Form.AppEvents->IdleCount(), before) << "the application never went idle";
}

// Processes events until Done holds (the stand-in's calls and the desktop's events arrive on
// their own); false on time-out.
template <class F> bool WaitFor(F Done, int Ms = 10000)
{
    return QTest::qWaitFor(Done, Ms);
}

} // namespace kastelo::test
