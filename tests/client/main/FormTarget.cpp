// Another program's logon window for the hot-key tests: a user-name and a password field. It
// reports each change of either field on its standard output ("user=...", "pass=..."), as the
// program sees it, and "ready" once its window is shown. With "--more", the window also holds a
// read-only field, an editable combo box and a field inside a hidden panel.
#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>
#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget w;
    w.setObjectName("Logon");
    w.setWindowTitle("Logon");
    auto* layout = new QFormLayout(&w);
    auto* user = new QLineEdit(&w);
    user->setAccessibleName("User name");
    auto* pass = new QLineEdit(&w);
    pass->setEchoMode(QLineEdit::Password);
    pass->setAccessibleName("Password");
    layout->addRow("User name", user);
    layout->addRow("Password", pass);
    if (argc > 1 && QString(argv[1]) == "--more") {
        auto* number = new QLineEdit("4711", &w);
        number->setAccessibleName("Customer number");
        number->setReadOnly(true);
        layout->addRow("Customer number", number);
        auto* domain = new QComboBox(&w);
        domain->setEditable(true);
        domain->addItems({"north", "south"});
        domain->setAccessibleName("Domain");
        layout->addRow("Domain", domain);
        auto* hidden = new QWidget(&w);
        auto* inner = new QFormLayout(hidden);
        auto* secret = new QLineEdit("unseen", hidden);
        secret->setAccessibleName("Hidden");
        inner->addRow("Hidden", secret);
        layout->addRow(hidden);
        hidden->hide();
    }
    auto report = [](const char* name, const QString& text) {
        std::printf("%s=%s\n", name, text.toUtf8().constData());
        std::fflush(stdout);
    };
    QObject::connect(user, &QLineEdit::textChanged, [&](const QString& t) { report("user", t); });
    QObject::connect(pass, &QLineEdit::textChanged, [&](const QString& t) { report("pass", t); });
    w.resize(360, 120);
    w.move(200, 150);
    w.show();
    w.activateWindow();
    user->setFocus();
    QTimer::singleShot(0, [] {
        std::printf("ready\n");
        std::fflush(stdout);
    });
    return app.exec();
}
