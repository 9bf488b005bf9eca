// Reads the X11 clipboard once, as another program pasting would, and prints what it got:
//   kastelo-clipboard-reader text      the clipboard's text
//   kastelo-clipboard-reader twice     the text asked for twice in a row, one a line
//   kastelo-clipboard-reader formats   the offered formats, one a line
//   kastelo-clipboard-reader hint      the password-manager hint's data
//   kastelo-clipboard-reader primary   the PRIMARY selection's text
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const char* what = argc > 1 ? argv[1] : "text";
    QClipboard* c = QGuiApplication::clipboard();
    QByteArray out;
    if (std::strcmp(what, "text") == 0) {
        out = c->text(QClipboard::Clipboard).toUtf8();
    } else if (std::strcmp(what, "twice") == 0) {
        out = c->text(QClipboard::Clipboard).toUtf8() + '\n';
        out += c->text(QClipboard::Clipboard).toUtf8() + '\n';
    } else if (std::strcmp(what, "primary") == 0) {
        out = c->text(QClipboard::Selection).toUtf8();
    } else if (std::strcmp(what, "formats") == 0) {
        if (const QMimeData* m = c->mimeData(QClipboard::Clipboard))
            for (const QString& f : m->formats())
                out += f.toUtf8() + '\n';
    } else if (std::strcmp(what, "hint") == 0) {
        if (const QMimeData* m = c->mimeData(QClipboard::Clipboard))
            out = m->data("x-kde-passwordManagerHint");
    } else {
        std::fprintf(stderr, "unknown request %s\n", what);
        return 2;
    }
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    return 0;
}
