/*
 * Puts text on the desktop clipboard either as ready data or as an offer whose text is produced on
 * request, and takes it back later. TClipboard remembers in owned_ what it may withdraw; Holds()
 * compares that with the clipboard's current content, so Withdraw() does not touch anything placed
 * there since.
 */
#include "platform/vcl/Clipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

namespace kastelo::vcl
{

namespace
{

QClipboard* DesktopClipboard()
{
    // QGuiApplication::clipboard() needs a GUI application; in a console program callers get null
    // and skip the clipboard.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                        : nullptr;
}

} // namespace

TClipboardOffer::TClipboardOffer(TRender Render) : render_(std::move(Render)) {}

TClipboardOffer::~TClipboardOffer() = default;

QStringList TClipboardOffer::formats() const
{
    return {QString::fromLatin1(TextFormat), QString::fromLatin1(PasswordHintFormat)};
}

bool TClipboardOffer::hasFormat(const QString& MimeType) const
{
    return MimeType == QLatin1String(TextFormat) || MimeType == QLatin1String(PasswordHintFormat);
}

void TClipboardOffer::Spend()
{
    spent_ = true;
}

QVariant TClipboardOffer::retrieveData(const QString& MimeType, QMetaType Type) const
{
    if (MimeType == QLatin1String(PasswordHintFormat)) return QByteArray(PasswordHintValue);
    if (MimeType != QLatin1String(TextFormat)) return {};
    SecureString text;
    if (!rendered_ && !spent_) {
        // A failed render leaves rendered_ unset, so a later request may try again; after a
        // successful one, later requests get empty text.
        if (render_ && render_(text))
            rendered_ = true;
        else
            text.WipeBuffer();
    }
    const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
    text.WipeBuffer();
    if (Type.id() == QMetaType::QString) return QString::fromUtf8(bytes);
    return bytes;
}

TClipboard::TClipboard(QObject* Parent) : QObject(Parent)
{
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { Withdraw(); });
}

TClipboard::~TClipboard()
{
    Withdraw();
}

bool TClipboard::Holds(const QMimeData* Data) const
{
    QClipboard* c = DesktopClipboard();
    return Data && c && c->mimeData(QClipboard::Clipboard) == Data;
}

void TClipboard::SetText(const QString& Text, bool Secret)
{
    QClipboard* c = DesktopClipboard();
    if (!c) return;
    auto* data = new QMimeData;
    data->setText(Text);
    if (Secret) data->setData(TClipboardOffer::PasswordHintFormat, TClipboardOffer::PasswordHintValue);
    c->setMimeData(data, QClipboard::Clipboard);
    // Ordinary text is not remembered, so Withdraw() leaves it on the clipboard.
    owned_ = Secret ? data : nullptr;
}

bool TClipboard::Offer(TClipboardOffer* Offer)
{
    QClipboard* c = DesktopClipboard();
    if (!c) {
        // Ownership of the offer passes with the call, so it is freed here when no clipboard can
        // take it.
        delete Offer;
        return false;
    }
    c->setMimeData(Offer, QClipboard::Clipboard);
    owned_ = Offer;
    // Reads the clipboard back, since setMimeData() reports no failure.
    if (Holds(Offer)) return true;
    owned_ = nullptr;
    return false;
}

TClipboardOffer* TClipboard::CurrentOffer() const
{
    return Holds(owned_) ? qobject_cast<TClipboardOffer*>(owned_.data()) : nullptr;
}

void TClipboard::Withdraw()
{
    if (Holds(owned_)) {
        // Spent before clearing, so a request that still reaches the offer gets empty text.
        if (auto* offer = qobject_cast<TClipboardOffer*>(owned_.data())) offer->Spend();
        DesktopClipboard()->clear(QClipboard::Clipboard);
    }
    owned_ = nullptr;
}

void TClipboard::Clear()
{
    QClipboard* c = DesktopClipboard();
    if (!c) return;
    // Emptying works only for content the program owns (on X11 "clear" of another program's
    // selection does nothing), so the clipboard is taken over with empty content first.
    c->setMimeData(new QMimeData, QClipboard::Clipboard);
    c->clear(QClipboard::Clipboard);
}

} // namespace kastelo::vcl
