// Another program's logon window for the hot-key tests: a user-name and a password field. It
// reports each change of either field on its standard output ("user=...", "pass=..."), as the
// program sees it, and "ready" once its window is shown.
#include <QApplication>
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
