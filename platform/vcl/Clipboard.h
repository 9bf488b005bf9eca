#pragma once
#include <QMimeData>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "platform/rtl/Wipe.h"

namespace kastelo::vcl
{

// Text offered on the desktop clipboard without being there as data: the program is asked only
// when another program pastes (delayed rendering). The first request for the text calls Render
// and only that request gets it: on X11 every conversion is a request of its own and the
// requestor's window id and time tell neither programs nor pastes apart (ids are reused by the
// next client, xclip and Qt send no time), so any later request of this offer gets an empty
// text. Listing the formats (TARGETS) and the GTK probe for an unlisted target never render.
// The offer carries the password-manager hint, so clipboard managers keep no copy of it.
class TClipboardOffer : public QMimeData
{
    Q_OBJECT
public:
    static constexpr const char* TextFormat = "text/plain";
    static constexpr const char* PasswordHintFormat = "x-kde-passwordManagerHint";
    static constexpr const char* PasswordHintValue = "secret";

    // Gives the text of one paste; false when this request gets nothing and the offer stays
    // unused (Text is then ignored).
    using TRender = std::function<bool(SecureString& Text)>;

    explicit TClipboardOffer(TRender Render);
    ~TClipboardOffer() override;

    QStringList formats() const override;
    bool hasFormat(const QString& MimeType) const override;

    // Every later request gets an empty text, rendered or not.
    void Spend();
    bool Rendered() const { return rendered_; }
    bool Spent() const { return spent_; }

protected:
    QVariant retrieveData(const QString& MimeType, QMetaType Type) const override;

private:
    TRender render_;
    mutable bool rendered_ = false;
    bool spent_ = false;
};

// The desktop clipboard as the program writes it: the clipboard proper only, never the PRIMARY
// selection. What this object put there is taken back when it is destroyed and when the
// application is about to quit, so that nothing of it is handed to a clipboard manager at exit.
class TClipboard : public QObject
{
    Q_OBJECT
public:
    explicit TClipboard(QObject* Parent = nullptr);
    ~TClipboard() override;

    // Ordinary text; with Secret it carries the password-manager hint.
    virtual void SetText(const QString& Text, bool Secret);
    // Puts the offer on the clipboard (the clipboard owns it from now on); false when the
    // clipboard could not be taken over.
    virtual bool Offer(TClipboardOffer* Offer);
    // The offer last put, while the clipboard still holds it; else nullptr.
    virtual TClipboardOffer* CurrentOffer() const;
    // Empties the clipboard when it still holds what this object put there (an offer or
    // secret text); what other programs put there since is left alone.
    virtual void Withdraw();
    // Empties the clipboard whatever it holds.
    static void Clear();

private:
    bool Holds(const QMimeData* Data) const;
    QPointer<QMimeData> owned_;
};

} // namespace kastelo::vcl
