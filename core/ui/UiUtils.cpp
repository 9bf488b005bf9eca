/*
 * Helper functions for the windows: size texts, scaling to the screen's resolution, placing, combo
 * boxes, the clipboard and starting processes. The scaling is driven by AdaptFormOnCreate, which
 * the create hook runs for a form; it takes over the icon, rebuilds image lists and then walks the
 * control tree. Pixel sizes go through ScaleByDPI. The placing functions share FitRectInto, which
 * works on plain rectangles.
 */
#include "core/ui/UiUtils.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QTreeView>
#include <QWidget>
#include <cmath>

#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/Form.h"
#include "platform/vcl/ImageList.h"
#include "platform/vcl/Process.h"
#include "platform/vcl/Screen.h"

namespace kastelo
{

std::string FormatSize(int64_t Bytes)
{
    // Negative counts also end here and are printed as bytes.
    if (Bytes < 1024) return Format("%d %s", {Bytes, std::string(kBytesText)});
    // The unit is chosen before rounding: 1536 gives "1.50 KB", while 1048575 is still below 1024
    // KB and prints as "1024.00 KB".
    double v = static_cast<double>(Bytes) / 1024;
    const char* unit = kKBText;
    if (v >= 1024) {
        v /= 1024;
        unit = kMBText;
        if (v >= 1024) {
            v /= 1024;
            unit = kGBText;
        }
    }
    return Format("%.2f %s", {v, std::string(unit)});
}

namespace
{

QString Utf8(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Puts a in place of the first %s and b in place of each later one. Inserted text is not scanned
// again, so a percent sign in a program name or error message does no harm.
std::string Format2(const char* fmt, const std::string& a, const std::string& b)
{
    std::string out;
    int arg = 0;
    for (const char* p = fmt; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out += arg++ == 0 ? a : b;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

void ScaleTree(QTreeView* tree)
{
    tree->setIndentation(ScaleByDPI(tree->indentation()));
    if (auto* header = tree->header()) {
        // The widths are noted before the default section size changes, because that call can
        // resize the sections itself and they would then be scaled twice.
        std::vector<int> widths;
        for (int i = 0; i < header->count(); ++i)
            widths.push_back(header->sectionSize(i));
        header->setDefaultSectionSize(ScaleByDPI(header->defaultSectionSize()));
        header->setMinimumHeight(ScaleByDPI(header->sizeHint().height()));
        for (int i = 0; i < header->count(); ++i)
            header->resizeSection(i, ScaleByDPI(widths[static_cast<size_t>(i)]));
    }
    const int iconHeight = tree->iconSize().isValid() ? tree->iconSize().height() : 0;
    // The row height comes from the property or, without one, from the font height plus 2. At 144
    // dpi a property of 18 becomes 27. The result goes back into the same property, so this must
    // run once per tree.
    int nodeHeight =
        ScaleByDPI(tree->property("DefaultNodeHeight").isValid() ? tree->property("DefaultNodeHeight").toInt()
                                                                 : tree->fontMetrics().height() + 2);
    // Leaves at least one pixel above and below the icon.
    nodeHeight = std::max(nodeHeight, iconHeight + 2);
    tree->setProperty("DefaultNodeHeight", nodeHeight);
}

} // namespace

bool IsScaledDpi()
{
    return vcl::TScreen::PixelsPerInch() != kDesignDpi;
}
bool IsHighDPI()
{
    // At 120 dpi the screen is scaled but not of high resolution, so controls are adapted while
    // image lists and label pictures keep their size.
    return vcl::TScreen::PixelsPerInch() > kHighDpiLimit;
}
int ScaleByDPI(int value)
{
    // Multiplies before dividing to keep precision; the integer division drops the fraction, so 15
    // at 120 dpi gives 18, not 18.75.
    return value * vcl::TScreen::PixelsPerInch() / kDesignDpi;
}

void ScaleFormControls(QWidget* control, bool hideAccelChars)
{
    if (!control) return;
    const bool scaled = IsScaledDpi();
    for (QObject* child : control->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        // Child windows are skipped together with their contents; a form among them is adapted by
        // its own creation.
        if (!w || w->isWindow()) continue;
        if (scaled) {
            if (auto* tree = qobject_cast<QTreeView*>(w)) {
                ScaleTree(tree);
            } else if (auto* label = qobject_cast<QLabel*>(w);
                       label && IsHighDPI() && label->hasScaledContents()) {
                const QPixmap pm = label->pixmap();
                // Only labels marked with the IconPicture property are redrawn; other scaled
                // pictures are left to the label.
                if (!pm.isNull() && label->property("IconPicture").toBool())
                    label->setPixmap(
                        RescaleIcon(QIcon(pm), label->width(), label->height()).pixmap(label->size()));
            } else if (auto* picker = qobject_cast<QDateTimeEdit*>(w)) {
                picker->updateGeometry();
            }
        }
        if (hideAccelChars) {
            auto* label = qobject_cast<QLabel*>(w);
            // A label without the property counts as showing accelerators. Setting it to false
            // below also keeps a second run from doubling the ampersands again.
            const QVariant shown = label ? label->property("ShowAccelChar") : QVariant();
            if (label && (!shown.isValid() || shown.toBool())) {
                label->setProperty("ShowAccelChar", false);
                // QLabel treats an ampersand as a mnemonic only in a label with a buddy and
                // without rich text. Doubling it there makes it appear as a plain character.
                if (label->buddy() && label->textFormat() != Qt::RichText)
                    label->setText(label->text().replace(QStringLiteral("&"), QStringLiteral("&&")));
            }
        }
        ScaleFormControls(w, hideAccelChars);
    }
}

QIcon RescaleIcon(const QIcon& icon, int width, int height)
{
    if (icon.isNull() || width <= 0 || height <= 0) return icon;
    const QList<QSize> sizes = icon.availableSizes();
    // Takes the last size the icon lists as the source, or the target size when it lists none. The
    // picture is then stretched to the whole target, whatever its proportions.
    const QSize source = sizes.isEmpty() ? QSize(width, height) : sizes.last();
    QPixmap out(width, height);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(QRect(0, 0, width, height), icon.pixmap(source));
    // The painter must let go of the pixmap before an icon is made from it.
    p.end();
    return QIcon(out);
}

void RescaleImageList(vcl::TImageList& list, int width, int height)
{
    // The old images are taken out before the list changes its size, then redrawn and added in the
    // same order.
    std::vector<QPixmap> copy;
    for (int i = 0; i < list.Count(); ++i)
        copy.push_back(list.Image(i));
    list.SetSize(width, height);
    for (const auto& image : copy)
        list.Add(RescaleIcon(QIcon(image), width, height).pixmap(width, height));
}

void ScaleImageLists(QObject* owner)
{
    // Works on lists owned directly by the owner and skips those that share their images with
    // another list.
    if (!owner || !IsScaledDpi() || !IsHighDPI()) return;
    for (auto* list : owner->findChildren<vcl::TImageList*>(Qt::FindDirectChildrenOnly))
        if (!list->ShareImages())
            RescaleImageList(*list, ScaleByDPI(list->Width()), ScaleByDPI(list->Height()));
}

void AdaptFormOnCreate(vcl::TForm& form)
{
    // windowIcon falls back to the application's icon when a window has none of its own, so a null
    // test is not enough; equal cache keys reveal the fallback.
    if (form.windowIcon().isNull() || form.windowIcon().cacheKey() == QApplication::windowIcon().cacheKey()) {
        auto* main = vcl::TScreen::MainForm();
        if (main && main != &form && !main->windowIcon().isNull()) form.setWindowIcon(main->windowIcon());
    }
    if (IsScaledDpi()) ScaleImageLists(&form);
    const bool keepAccel =
        QString::fromLatin1(form.metaObject()->className()).contains(QLatin1String(kKeepAccelClassMark));
    ScaleFormControls(&form, !keepAccel);
}

void InstallDoCreateHook()
{
    vcl::TForm::SetCreateHook(&AdaptFormOnCreate);
    // A plain form shows an exception of its creation and goes on.
    vcl::SetCreateErrorHandler([]() { ShowCurrentException(); });
}

// Moves the right and bottom edges inside first and the left and top edges last, so the top left
// corner wins when the rectangle is too large. For an area from 0 to 100 and a width of 120 at x
// 0, the first step moves x to -20. Then allowCut trims it to 0..100; without it the rectangle
// returns to x 0 and sticks out on the right.
void FitRectInto(QRect& r, const QRect& area, bool allowCut)
{
    // Right and bottom edges as exclusive coordinates.
    const int areaRight = area.x() + area.width();
    const int areaBottom = area.y() + area.height();
    if (r.x() + r.width() > areaRight) r.moveLeft(r.x() - (r.x() + r.width() - areaRight));
    if (r.x() < area.x()) {
        if (allowCut && r.width() > area.width()) {
            const int right = r.x() + r.width();
            r.setLeft(area.x());
            r.setWidth(right - area.x());
        } else {
            r.moveLeft(area.x());
        }
    }
    if (r.y() + r.height() > areaBottom) r.moveTop(r.y() - (r.y() + r.height() - areaBottom));
    if (r.y() < area.y()) {
        if (allowCut && r.height() > area.height()) {
            const int bottom = r.y() + r.height();
            r.setTop(area.y());
            r.setHeight(bottom - area.y());
        } else {
            r.moveTop(area.y());
        }
    }
}

QRect CenterRectIn(const QRect& r, const QRect& area)
{
    const int rRight = r.x() + r.width(), rBottom = r.y() + r.height();
    const int aRight = area.x() + area.width(), aBottom = area.y() + area.height();
    // Halves the difference of the edge sums: an area 0..100 and a rectangle 10..40 give (100 -
    // 50) / 2 = 25, so it moves to 35..65.
    const int dx = ((area.x() + aRight) - (r.x() + rRight)) / 2;
    const int dy = ((area.y() + aBottom) - (r.y() + rBottom)) / 2;
    return r.translated(dx, dy);
}

void ScaleToFit(int boxWidth, int boxHeight, int& width, int& height)
{
    // Sizes without extent stay unchanged, which also avoids a division by zero.
    if (width <= 0 || height <= 0) return;
    // The smaller ratio wins so that both sides fit: 400 x 100 in a box of 200 x 100 gives 0.5 and
    // becomes 200 x 50.
    const double factor =
        std::min(static_cast<double>(boxWidth) / width, static_cast<double>(boxHeight) / height);
    width = static_cast<int>(std::nearbyint(width * factor));
    height = static_cast<int>(std::nearbyint(height * factor));
}

void FitFormToWorkArea(QWidget* form)
{
    if (!form) return;
    QRect area;
    // The geometry of an embedded form is relative to its parent, so the parent's own rectangle is
    // the area there.
    if (!form->isWindow() && form->parentWidget())
        area = form->parentWidget()->rect();
    else
        area = vcl::TScreen::WorkArea(form);
    const auto* vform = qobject_cast<const vcl::TForm*>(form);
    // Only a sizeable form may be cut to fit; a widget that is no TForm counts as sizeable.
    const bool sizeable = vform ? vform->IsSizeable() : true;
    QRect r = form->geometry();
    FitRectInto(r, area, sizeable);
    form->setGeometry(r);
}

void PlaceOnActiveMonitor(QWidget* form, bool center)
{
    if (!form) return;
    QWidget* ref = vcl::TScreen::ActiveForm();
    // The form may already be the active one and would then name its own monitor, so the main form
    // is used instead.
    if (ref == form) ref = vcl::TScreen::MainForm();
    const QRect bounds = vcl::TScreen::MonitorBounds(ref);
    QRect r(form->pos(), form->size());
    FitRectInto(r, bounds, false);
    if (center) {
        // Left edge plus right edge minus width, halved: a monitor at x 1920 with width 1920 and a
        // form of 800 give 4960 / 2 = 2480.
        r.moveLeft((bounds.x() + bounds.width() + bounds.x() - r.width()) / 2);
        r.moveTop((bounds.y() + bounds.height() + bounds.y() - r.height()) / 2);
    }
    // Only the position is applied; the size never changes here.
    form->move(r.topLeft());
}

void SetControlsEnabled(bool enable, const std::vector<QWidget*>& controls, const QColor& enabledColor,
                        const QColor& disabledColor)
{
    for (QWidget* w : controls) {
        if (!w) continue;
        w->setEnabled(enable);
        // Labels and buttons keep their palette; the colours are meant for the Base role, the
        // background of entry fields.
        if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w)) continue;
        QPalette pal = w->palette();
        pal.setColor(QPalette::Base, enable ? enabledColor : disabledColor);
        w->setPalette(pal);
    }
}

QVariant GetComboObject(const QComboBox* combo)
{
    if (!combo) return {};
    const int index = combo->currentIndex();
    if (index < 0 || index >= combo->count()) return {};
    return combo->itemData(index);
}

void SelectComboObject(QComboBox* combo, const QVariant& object)
{
    if (!combo) return;
    // Stays -1, which clears the selection, when no item matches; of equal items the first one is
    // selected.
    int found = -1;
    for (int i = 0; i < combo->count(); ++i)
        if (combo->itemData(i) == object) {
            found = i;
            break;
        }
    combo->setCurrentIndex(found);
}

TClipboardEx::TClipboardEx() = default;

void TClipboardEx::SetWideText(const std::u16string& text)
{
    QApplication::clipboard()->setText(QString::fromStdU16String(text), QClipboard::Clipboard);
}

void TClipboardEx::SetText(const std::string& utf8)
{
    QApplication::clipboard()->setText(Utf8(utf8), QClipboard::Clipboard);
}

std::string TClipboardEx::Text() const
{
    return QApplication::clipboard()->text(QClipboard::Clipboard).toStdString();
}

// Trims blanks and control characters at both ends, then cuts at the first one outside quotes. The
// quotes stay in the result: "my tool" /x gives "my tool" with its quotes. With an unclosed quote
// the whole trimmed text is returned.
std::string ExtractCommandProgram(const std::string& commandLine)
{
    size_t b = 0, e = commandLine.size();
    while (b < e && static_cast<unsigned char>(commandLine[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(commandLine[e - 1]) <= 32)
        --e;
    bool quoted = false;
    for (size_t i = b; i < e; ++i) {
        const char c = commandLine[i];
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && static_cast<unsigned char>(c) <= 32)
            return commandLine.substr(b, i - b);
    }
    return commandLine.substr(b, e - b);
}

int RunProcess(const std::vector<std::string>& argv, int timeoutMs)
{
    try {
        return vcl::SpawnProcess(argv, timeoutMs, vcl::ProgramFolder());
    } catch (const vcl::EProcessStartError& e) {
        // An empty argument list gives an empty program name in the message instead of an access
        // to a missing element.
        throw Exception(Format2(kUnableToStartProcess, argv.empty() ? std::string() : argv[0], e.Message()));
    }
}

int RunProcess(const std::string& commandLine, int timeoutMs, int /*showWindow*/)
{
    try {
        return vcl::SpawnProcess(vcl::SplitCommandLine(commandLine), timeoutMs, vcl::ProgramFolder());
    } catch (const vcl::EProcessStartError& e) {
        // The name for the message is cut from the raw command line, so it appears as the caller
        // wrote it.
        throw Exception(Format2(kUnableToStartProcess, ExtractCommandProgram(commandLine), e.Message()));
    }
}

void InitApplicationSettings() {}

} // namespace kastelo
