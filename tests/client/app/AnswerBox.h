#pragma once
// Answers the next message box by clicking one of its buttons, keeping the text it showed.
#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <string>

#include "platform/vcl/ModalSeam.h"
#include "tests/client/MessageText.h"

namespace kastelo::test
{

// Button: "Btn0" (Yes, OK), "Btn1" (No), ...
inline void AnswerBox(std::string& Shown, const char* Button)
{
    vcl::TModalSeam::AnswerNext([&Shown, Button](QDialog& d) {
        Shown = MessageText(d);
        auto* b = d.findChild<QPushButton*>(Button);
        if (b)
            QTest::mouseClick(b, Qt::LeftButton);
        else
            d.reject();
    });
}

} // namespace kastelo::test
