#pragma once
// The main window fixture with the real record editor, which a test answers through the modal
// seam as a user works in it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "client/app/DM.h"
#include "client/app/ImageSelector.h"
#include "client/editor/AddRecord.h"
#include "client/forms/PasswordGenerator.h"
#include "client/grid/DBDataGrid.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "core/common/FileUtils.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/ssl/SslUtils.h"
#include "core/ui/SettingsLink.h"
#include "platform/db/ApplyDelta.h"
#include "platform/db/Field.h"
#include "platform/rtl/MainThread.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/QtMainThread.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/client/MessageText.h"
#include "tests/client/main/IdleWait.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/client/main/ProgramSession.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"

namespace kastelo
{

class RecordEditorTest : public test::MainWindowFixture
{
protected:
    RecordEditorTest()
    {
        realWindows = true;
        activateWindow = false;
    }
    void LogOn(const char* user = "alice", const char* password = "alice-pass")
    {
        ASSERT_NO_FATAL_FAILURE(LogOnAs(user, password));
        if (TFolderNode* n = Find("Main database")) n->setExpanded(true);
    }
    // Clicks a node and waits for the selection timer to load its records.
    void Select(const std::string& name)
    {
        TFolderNode* n = Find(name);
        ASSERT_NE(n, nullptr) << name;
        ASSERT_NO_FATAL_FAILURE(MainWindowFixture::Select(n));
        test::WaitForIdle(*form);
    }
    bool HasTitle(const std::string& t)
    {
        auto& ds = Records();
        if (!ds.Active()) return false;
        TClientDataSet c;
        c.CloneCursor(ds, false);
        return c.Locate("record_title", Variant(t));
    }
    // A key as the user types it into a widget of the main window.
    void Key(QWidget* w, Qt::Key k, Qt::KeyboardModifiers m = {})
    {
        form->activateWindow();
        QApplication::setActiveWindow(form.get());
        w->setFocus();
        test::WaitForIdle(*form);
        QTest::keyClick(w, k, m);
        test::WaitForIdle(*form);
    }
    // Answers the next record editor with Use (which clicks OK or Cancel); counts its openings.
    void OnEditor(std::function<void(TAddRecordForm&)> Use)
    {
        vcl::TModalSeam::AnswerNext([this, Use](QDialog& d) {
            ++editorShown;
            auto* f = dynamic_cast<TAddRecordForm*>(&d);
            if (!f) {
                ADD_FAILURE() << "not the record editor: " << test::MessageText(d);
                d.reject();
                return;
            }
            // The window manager makes the new dialog the active window.
            f->activateWindow();
            QApplication::setActiveWindow(f);
            Use(*f);
            if (d.isVisible()) d.reject();
        });
    }
    // Answers the next message box with a button and keeps its text.
    void OnMessage(std::string& text, const QString& button)
    {
        vcl::TModalSeam::AnswerNext([&text, button](QDialog& d) {
            text = test::MessageText(d);
            for (auto* b : d.findChildren<QPushButton*>())
                if (b->text().remove('&') == button && b->isVisible()) {
                    QTest::mouseClick(b, Qt::LeftButton);
                    return;
                }
            ADD_FAILURE() << "no button " << button.toStdString() << " in: " << text;
            d.reject();
        });
    }
    static TEditFieldData& Entry(TAddRecordForm& f, const std::string& name)
    {
        TEditFieldData* e = f.EntryByName(name);
        if (!e) throw std::runtime_error("no field " + name);
        return *e;
    }
    static QLineEdit* Edit(TAddRecordForm& f, const std::string& name)
    {
        return qobject_cast<QLineEdit*>(Entry(f, name).Editor);
    }
    static void Type(QWidget* w, const QString& text)
    {
        w->setFocus();
        QTest::keyClicks(w, text);
    }
    static void ClickOk(TAddRecordForm& f) { QTest::mouseClick(f.btOk, Qt::LeftButton); }
    // The stand-in's rows of a folder, read with the window's session.
    TClientDataSet& Stored(const std::string& folder)
    {
        const TFolderNode* n = Find(folder);
        stored.SetData(MainClient().Call("GetRecords", {Variant(n->D.DbId), Variant(n->D.FolderId),
                                                        Variant(0), Variant(), Variant(std::string())}));
        return stored;
    }
    // A protected value as the stand-in holds it.
    std::string StoredProtected(const std::string& recordId, const std::string& fieldId)
    {
        const TFolderNode* n = Find("Web accounts");
        return VarToStr(MainClient().Call("GetProtectedField",
                                          {Variant(n->D.DbId), Variant(recordId), Variant(fieldId)}));
    }
    std::string StoredId(const std::string& folder, const std::string& title)
    {
        TClientDataSet& s = Stored(folder);
        return s.Locate("record_title", Variant(title)) ? s.FieldByName("record_id").AsString()
                                                        : std::string();
    }
    std::vector<std::vector<Variant>> CallsOf(const std::string& method)
    {
        std::vector<std::vector<Variant>> out;
        for (const auto& c : ngArrayItems(peer->Control().Call("Peer.Model.CallsOf", {Variant(method)})))
            out.push_back(ngArrayItems(c));
        return out;
    }
    void Refresh()
    {
        form->acRefresh->Execute();
        test::WaitForIdle(*form);
    }

    TClientDataSet stored;
    int editorShown = 0;
};

} // namespace kastelo
