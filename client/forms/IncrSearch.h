#pragma once
#include <QPoint>
#include <QString>
#include <QWidget>
#include <functional>

class QLineEdit;

namespace kastelo
{

// The quick-search pop-up: a small tool window with one edit. Each typed change asks the
// callback; a refused text goes back to the last accepted one.
class TIncrementalSearchForm : public QWidget
{
    Q_OBJECT
public:
    explicit TIncrementalSearchForm(QWidget* Parent = nullptr);

    QLineEdit* edSearchText;
    std::function<bool(const QString& Text)> Callback;
    QString LastAccepted;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void TextEdited(const QString& Text);
    int lastCursor_ = 0;
};

// Opens the pop-up at a screen point with FirstChar typed (none when null); it frees itself when
// it closes.
TIncrementalSearchForm* ShowQuickSearchPopup(const QPoint& ScreenPos, QChar FirstChar,
                                             std::function<bool(const QString& Text)> Callback,
                                             QWidget* Parent = nullptr);

} // namespace kastelo
