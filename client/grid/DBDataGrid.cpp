// The data grid: columns and titles, the data link and its field map, layout, the vertical
// model of one grid row per record, sorting and drawing. Input handling, selection, quick
// search and the cell editor are in DBDataGridInput.cpp.
#include "client/grid/DBDataGrid.h"

#include <QApplication>
#include <QBitmap>
#include <QFontMetrics>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>
#include <map>
#include <random>

#include "core/ui/MsgForm.h"
#include "platform/db/Collation.h"

namespace kastelo
{

using namespace vcl::clr;
using vcl::ColorToRGB;
using vcl::ToQColor;

namespace
{

// Dataset and field names are std::string in UTF-8, the encoding QString::toStdString produces
// whatever the locale is. Q below is the inverse, so names survive the round trip unchanged.
std::string U8(const QString& s)
{
    return s.toStdString();
}
QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Column and field names are matched by collation, not code unit by code unit, so two spellings
// that CollateText ranks as equal count as the same name.
bool SameText(const QString& a, const QString& b)
{
    return CollateText(U8(a), U8(b), true) == 0;
}

// Indicator images: black shapes on a transparent 6 x 11 field.
QPixmap IndicatorImage(int kind)
{
    // The constructor adds kinds 0 to 4 to indicators_ in that order, so kind is also the index of
    // the image in that list. A new kind has to be added at the end to keep the existing indices.
    QPixmap pm(6, 11);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setPen(Qt::black);
    p.setBrush(Qt::black);
    switch (kind) {
    case 0: { // current row: solid triangle
        const QPoint tri[3] = {{1, 1}, {5, 5}, {1, 9}};
        p.drawPolygon(tri, 3);
        break;
    }
    case 1: // editing: I-beam
        p.drawLine(1, 1, 5, 1);
        p.drawLine(3, 1, 3, 9);
        p.drawLine(1, 9, 5, 9);
        break;
    case 2: // inserting: asterisk
        p.drawLine(3, 2, 3, 8);
        p.drawLine(0, 3, 5, 7);
        p.drawLine(0, 7, 5, 3);
        break;
    case 3: // selected: dot
        p.drawEllipse(QRect(1, 3, 4, 4));
        break;
    default: { // current and selected: outlined arrow with a dot
        p.setBrush(Qt::NoBrush);
        const QPoint tri[3] = {{0, 0}, {5, 5}, {0, 10}};
        p.drawPolygon(tri, 3);
        p.setBrush(Qt::black);
        p.drawRect(QRect(1, 4, 1, 2));
        break;
    }
    }
    return pm;
}

// The list is a function-local static, built on first use, so a sorter can be registered during
// static initialisation in any order. It starts with a client dataset sorter that has no grid;
// this entry is only a prototype, and SetDataSet calls Create to get the sorter a grid works with.
std::vector<std::unique_ptr<TDBDataGridSorter>>& Sorters()
{
    static std::vector<std::unique_ptr<TDBDataGridSorter>> list = [] {
        std::vector<std::unique_ptr<TDBDataGridSorter>> v;
        v.push_back(std::make_unique<TClientDatasetSorter>(nullptr));
        return v;
    }();
    return list;
}

// BuildSortPlan leaves out fields of these types even when they are named in the sorted fields.
// The default branch adds whatever else IsBlobType reports.
bool UnsortableType(TFieldType t)
{
    switch (t) {
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes:
    case TFieldType::ftBlob:
    case TFieldType::ftMemo:
    case TFieldType::ftWideMemo:
    case TFieldType::ftGraphic:
    case TFieldType::ftFixedChar:
    case TFieldType::ftGuid:
        return true;
    default:
        return IsBlobType(t);
    }
}

} // namespace

// ---- colours and wrapping ------------------------------------------------------------------

TColor ShadeColor(TColor Color, int Delta)
{
    // After ColorToRGB resolves system colours, red is the low byte, green the next and blue the
    // third; the return statement packs the channels back in the same order.
    const uint32_t rgb = static_cast<uint32_t>(ColorToRGB(Color));
    int r = static_cast<int>(rgb & 0xFF), g = static_cast<int>((rgb >> 8) & 0xFF),
        b = static_cast<int>((rgb >> 16) & 0xFF);
    // Blue counts half because it looks darker than red or green at the same value.
    const int brightness = std::max({r, g, b / 2});
    // Dark colours get a larger step, or the shade would be hard to see: brightness 0 gives Delta
    // * 5, 64 gives Delta * 3, and from 97 up it is Delta itself.
    int step = brightness < 128 ? Delta * ((128 - brightness) / 32 + 1) : Delta;
    // A step that would leave 0..255 turns round, using the plain Delta. A grey of 250 with Delta
    // 10 would reach 260, so it becomes 240; black with Delta -10 would reach -50, so it becomes
    // 10.
    if (brightness + step < 0 || brightness + step > 255) step = -Delta;
    r = std::clamp(r + step, 0, 255);
    g = std::clamp(g + step, 0, 255);
    b = std::clamp(b + step, 0, 255);
    return static_cast<TColor>((b << 16) | (g << 8) | r);
}

namespace
{

// Expects lower-case text: Latin a to z and the Cyrillic range from U+0430 to U+044F. WrapText
// lowers a copy of the line before it asks for hyphen points.
bool IsLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 0x0430 && u <= 0x044F);
}
bool IsVowel(QChar c)
{
    switch (c.unicode()) {
    case 'a':
    case 'e':
    case 'o':
    case 'u':
    case 0x0451: // ё
    case 0x0430: // а
    case 0x0435: // е
    case 0x0438: // и
    case 0x043E: // о
    case 0x0443: // у
    case 0x044B: // ы
    case 0x044D: // э
    case 0x044E: // ю
    case 0x044F: // я
        return true;
    default:
        return false;
    }
}
// The Cyrillic hard and soft signs belong to the consonant before them, so a new line must not
// begin with one.
bool IsSign(QChar c)
{
    return c.unicode() == 0x044A || c.unicode() == 0x044C;
}
// Positions outside the string give a null QChar, which IsLetter rejects. HyphenAllowed can
// therefore be probed near the ends of a line without range checks in the callers.
QChar At(const QString& s, int i)
{
    return i >= 0 && i < s.size() ? s[i] : QChar();
}
// Tells whether a hyphen may go between x2 and x3. After a vowel, one of the next two letters must
// be a vowel: "ba-nana". After a consonant, x3 must be a consonant and x4 a vowel: in "window" the
// letters i, n, d, o allow "win-dow". A space, digit or punctuation mark among the four forbids
// the break.
bool HyphenAllowed(QChar x1, QChar x2, QChar x3, QChar x4)
{
    if (!IsLetter(x1) || !IsLetter(x2) || !IsLetter(x3) || !IsLetter(x4)) return false;
    if (IsVowel(x2)) return IsVowel(x3) || IsVowel(x4);
    return !IsVowel(x3) && !IsSign(x3) && IsVowel(x4);
}

} // namespace

// Passes each output line to Callback with its text, width, end-of-paragraph flag, top offset and
// height, and returns the sum of the heights. Callback may be empty when only the height is
// wanted. Empty text or a width of 0 or less returns 0 with no callback at all, a case WrapTitle
// handles itself.
int WrapText(const QString& Text, const std::function<QSize(const QString&)>& Measure, int Width,
             const std::function<void(const TWrappedLine&)>& Callback, TWrapMode WrapMode)
{
    if (Width <= 0 || Text.isEmpty()) return 0;
    // Lines break at CR LF, CR and LF.
    QStringList lines;
    {
        QString cur;
        for (int i = 0; i < Text.size(); ++i) {
            const QChar c = Text[i];
            if (c == '\r' || c == '\n') {
                lines << cur;
                cur.clear();
                // Skips the LF of a CR LF pair, which would otherwise produce an extra empty line.
                if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
            } else
                cur += c;
        }
        // Added even when empty, so text that ends in a line break gets an empty last line: "a\n"
        // gives "a" and "".
        lines << cur;
    }
    int total = 0;
    auto out = [&](const QString& t, bool ends) {
        // An empty line is measured as a space so that it still takes up the height of a line,
        // while its reported width stays 0.
        const QSize s = Measure(t.isEmpty() ? QStringLiteral(" ") : t);
        TWrappedLine l{t, t.isEmpty() ? 0 : Measure(t).width(), ends, total, s.height()};
        total += s.height();
        if (Callback) Callback(l);
    };
    auto fits = [&](const QString& t) { return Measure(t).width() <= Width; };
    for (const QString& line : lines) {
        const int lw = line.isEmpty() ? 0 : Measure(line).width();
        // In mode 0 a line is passed on whole even when it is wider than Width; clipping is left
        // to the caller.
        if (lw <= Width || WrapMode == 0) {
            out(line, true);
            continue;
        }
        // First estimate of how many characters fit, taken from the average character width: 100
        // characters measuring 500 pixels in a width of 120 give 24. The product is formed in 64
        // bits because it could overflow an int. The two loops below correct the estimate by
        // measuring.
        const int guess =
            std::max(1, static_cast<int>(static_cast<int64_t>(line.size()) * Width / std::max(1, lw)));
        int pos = 0;
        while (pos < line.size()) {
            const QString rest = line.mid(pos);
            if (fits(rest)) {
                out(rest, true);
                break;
            }
            int len = std::min<int>(guess, rest.size());
            // Grow while one more character fits, then shrink while the piece is too wide. The
            // piece keeps at least one character even if that alone is wider than Width, otherwise
            // the outer loop could not advance.
            while (len < rest.size() && fits(rest.left(len + 1)))
                ++len;
            while (len > 1 && !fits(rest.left(len)))
                --len;
            QString piece = rest.left(len);
            int next = pos + len;
            const bool wordBreak = WrapMode & wmWordBreak, charWrap = WrapMode & wmCharWrap;
            // Word wrap without hyphenation: go back to the last space of the piece. With room for
            // 9 characters, "one two three" first yields "one two t"; the last space is at 7, so
            // "one two" goes out and "three" starts the next line.
            if ((WrapMode & wmWordWrap) && !wordBreak) {
                const bool inWord = len < rest.size() && rest[len] != ' ';
                if (inWord || piece.endsWith(' ')) {
                    const int sp = piece.lastIndexOf(' ');
                    // A space at position 0 does not count, as cutting there would leave an empty
                    // piece.
                    if (sp > 0) {
                        piece = piece.left(sp);
                        next = pos + sp;
                    } else if (!charWrap) {
                        // The word alone is wider than the line and may not be split between
                        // characters, so it goes out whole up to the next space and sticks out
                        // past Width.
                        int end = rest.indexOf(' ', len);
                        if (end < 0) end = rest.size();
                        piece = rest.left(end);
                        next = pos + end;
                    }
                }
            } else if (wordBreak || charWrap) {
                // A piece that ended in a space already stops at a word boundary and needs no
                // hyphen search; the flag has to be read before the spaces are chopped off.
                const bool trailing = piece.endsWith(' ');
                while (piece.endsWith(' '))
                    piece.chop(1);
                if (!trailing && wordBreak && len < rest.size()) {
                    // Two characters beyond the piece are enough for the search, since x4 of the
                    // last useful hyphen point lies one past the piece.
                    const QString low = (rest.left(len + 2)).toLower();
                    bool done = false;
                    // Walks left from the end of the piece and takes the first space or fitting
                    // hyphen point, which keeps the line as full as possible. For "the window"
                    // with room for 8 characters, f = 6 sees i, n, d, o, the candidate "the win-"
                    // fits exactly, and the next line starts at 7 with "dow".
                    for (int f = len; f >= 2 && !done; --f) {
                        const QChar x1 = At(low, f - 1), x2 = At(low, f), x3 = At(low, f + 1),
                                    x4 = At(low, f + 2);
                        if (x1 == ' ') {
                            piece = rest.left(f - 1);
                            while (piece.endsWith(' '))
                                piece.chop(1);
                            next = pos + f - 1;
                            done = true;
                        } else if (f + 1 < rest.size() && HyphenAllowed(x1, x2, x3, x4)) {
                            const QString cand = rest.left(f + 1) + '-';
                            // The hyphen itself needs room; a candidate that is too wide only
                            // moves the search further left.
                            if (fits(cand)) {
                                piece = cand;
                                next = pos + f + 1;
                                done = true;
                            }
                        }
                    }
                    // No break was found within the width and splitting between characters is not
                    // allowed. The first word goes out up to its earliest hyphen point, or whole
                    // if it has none, even though it may be wider than Width. With wmCharWrap the
                    // piece simply stays cut at len characters.
                    if (!done && !charWrap) {
                        int end = rest.indexOf(' ');
                        if (end < 0) end = rest.size();
                        const QString lw2 = rest.left(end).toLower();
                        piece = rest.left(end);
                        next = pos + end;
                        for (int f = 1; f + 2 < end; ++f)
                            if (HyphenAllowed(At(lw2, f - 1), At(lw2, f), At(lw2, f + 1), At(lw2, f + 2))) {
                                piece = rest.left(f + 1) + '-';
                                next = pos + f + 1;
                                break;
                            }
                    }
                }
            }
            // Guarantees progress. A rest that begins with a space can yield an empty piece and
            // next equal to pos; without this step the loop would not end.
            if (next <= pos) next = pos + std::max(1, static_cast<int>(piece.size()));
            // The spaces at a break are dropped, so continuation lines start with a word; if
            // nothing but spaces was left, the piece is reported as the end of its paragraph.
            while (next < line.size() && line[next] == ' ')
                ++next;
            out(piece, next >= line.size());
            pos = next;
        }
    }
    return total;
}

// ---- titles --------------------------------------------------------------------------------

TDBDataGridColumnTitle::TDBDataGridColumnTitle(TDBDataGridColumn* Column) : column_(Column) {}

// Titles keep their values here but their "assigned" bits in the column's assigned_. Without its
// bit a property is inherited, in this case as centred, and the stored value is ignored.
TAlignment TDBDataGridColumnTitle::Alignment() const
{
    return (column_->assigned_ & TDBDataGridColumn::cvTitleAlignment) ? alignment_ : TAlignment::taCenter;
}

void TDBDataGridColumnTitle::SetAlignment(TAlignment A)
{
    alignment_ = A;
    column_->assigned_ |= TDBDataGridColumn::cvTitleAlignment;
    column_->Changed(false);
}

// An assigned alignment that equals the centred default is not reported as stored, because leaving
// it out gives the same result.
bool TDBDataGridColumnTitle::IsAlignmentStored() const
{
    return (column_->assigned_ & TDBDataGridColumn::cvTitleAlignment) && alignment_ != TAlignment::taCenter;
}

// Follows the bound field's display label and falls back to the field name while no field is
// bound.
QString TDBDataGridColumnTitle::DefaultCaption() const
{
    if (TField* f = column_->Field()) return Q(f->DisplayLabel());
    return column_->FieldName();
}

QString TDBDataGridColumnTitle::Caption() const
{
    if (!(column_->assigned_ & TDBDataGridColumn::cvTitleCaption)) return DefaultCaption();
    // The stored text without its final line break (CR LF, CR or LF).
    QString s = text_;
    // Only one break is removed, the one SetLines appends, so deliberate empty lines at the end of
    // a caption survive. CR LF is tested first because its LF alone would also match the second
    // test.
    if (s.endsWith("\r\n"))
        s.chop(2);
    else if (s.endsWith('\n') || s.endsWith('\r'))
        s.chop(1);
    return s;
}

void TDBDataGridColumnTitle::SetCaption(const QString& S)
{
    // The CR LF alternative comes first in the pattern, so a pair splits once and not twice.
    SetLines(S.split(QRegularExpression("\r\n|\r|\n")));
}

void TDBDataGridColumnTitle::SetLines(const QStringList& L)
{
    lines_ = L;
    text_ = L.join('\n') + '\n';
    // Setting a caption equal to the default clears the bit instead of setting it, so the title
    // goes on following the field's display label when that changes later.
    const bool differs = L.join('\n') != DefaultCaption();
    if (differs)
        column_->assigned_ |= TDBDataGridColumn::cvTitleCaption;
    else
        column_->assigned_ &= ~TDBDataGridColumn::cvTitleCaption;
    TDBDataGrid* g = column_->Grid();
    // With wrapping on, a new caption can change the height of the title row, which concerns the
    // whole grid; without it, refreshing this one column is enough.
    if (g && WrapMode() != 0)
        g->LayoutChanged();
    else
        column_->Changed(false);
}

TColor TDBDataGridColumnTitle::Color() const
{
    if (column_->assigned_ & TDBDataGridColumn::cvTitleColor) return color_;
    TDBDataGrid* g = column_->Grid();
    return g ? g->FixedColor() : clBtnFace;
}

void TDBDataGridColumnTitle::SetColor(TColor C)
{
    color_ = C;
    column_->assigned_ |= TDBDataGridColumn::cvTitleColor;
    column_->Changed(false);
}

// The title font falls back to the grid's title font, and to the column's own font only while the
// column belongs to no grid.
QFont TDBDataGridColumnTitle::Font() const
{
    if (column_->assigned_ & TDBDataGridColumn::cvTitleFont) return font_;
    TDBDataGrid* g = column_->Grid();
    return g ? g->TitleFont() : column_->Font();
}

void TDBDataGridColumnTitle::SetFont(const QFont& F)
{
    font_ = F;
    column_->assigned_ |= TDBDataGridColumn::cvTitleFont;
    if (TDBDataGrid* g = column_->Grid()) g->LayoutChanged();
}

// A title has no font colour of its own, so this always comes from the grid, or is the window text
// colour without one.
TColor TDBDataGridColumnTitle::FontColor() const
{
    TDBDataGrid* g = column_->Grid();
    return g ? g->TitleFontColor() : clWindowText;
}

void TDBDataGridColumnTitle::SetImageIndex(int I)
{
    if (I == imageIndex_) return;
    imageIndex_ = I;
    column_->Changed(false);
}

TWrapMode TDBDataGridColumnTitle::WrapMode() const
{
    if (column_->assigned_ & TDBDataGridColumn::cvTitleWrapMode) return wrapMode_;
    TDBDataGrid* g = column_->Grid();
    return g ? g->TitleWrapMode() : 0;
}

void TDBDataGridColumnTitle::SetWrapMode(TWrapMode M)
{
    wrapMode_ = M;
    column_->assigned_ |= TDBDataGridColumn::cvTitleWrapMode;
    if (TDBDataGrid* g = column_->Grid()) g->LayoutChanged();
}

void TDBDataGridColumnTitle::SetVerticalAlignment(TTextLayout L)
{
    vAlign_ = L;
    column_->Changed(false);
}

// Copies only what O has assigned, through the setters, so the matching bits are set here too.
// Properties O inherits are left as they are, which is why TDBDataGridColumn::Assign restores the
// defaults first. The vertical alignment has no bit and is always copied.
void TDBDataGridColumnTitle::Assign(const TDBDataGridColumnTitle& O)
{
    const unsigned a = O.column_->assigned_;
    if (a & TDBDataGridColumn::cvTitleAlignment) SetAlignment(O.alignment_);
    if (a & TDBDataGridColumn::cvTitleColor) SetColor(O.color_);
    if (a & TDBDataGridColumn::cvTitleCaption) SetCaption(O.Caption());
    if (a & TDBDataGridColumn::cvTitleFont) SetFont(O.font_);
    if (a & TDBDataGridColumn::cvTitleWrapMode) SetWrapMode(O.wrapMode_);
    vAlign_ = O.vAlign_;
}

void TDBDataGridColumnTitle::RestoreDefaults()
{
    // The wrap mode stays assigned.
    column_->assigned_ &= ~(TDBDataGridColumn::cvTitleColor | TDBDataGridColumn::cvTitleCaption |
                            TDBDataGridColumn::cvTitleAlignment | TDBDataGridColumn::cvTitleFont);
    text_.clear();
    lines_.clear();
    font_ = QFont();
}

// ---- columns -------------------------------------------------------------------------------

TDBDataGridColumn::TDBDataGridColumn(TDBDataGridColumns* Owner) : owner_(Owner), title_(this)
{
    if (TDBDataGrid* g = Grid()) font_ = g->font();
}

TDBDataGridColumn::~TDBDataGridColumn() = default;

TDBDataGrid* TDBDataGridColumn::Grid() const
{
    return owner_ ? owner_->Grid() : nullptr;
}

// A linear search in the owner, so the index follows every move; it is -1 for a column without an
// owner.
int TDBDataGridColumn::Index() const
{
    return owner_ ? owner_->IndexOf(this) : -1;
}

void TDBDataGridColumn::SetIndex(int I)
{
    if (owner_) owner_->Move(Index(), I);
}

// Every property setter ends here. During a column update the change only marks a pending layout,
// which EndUpdate carries out once; otherwise AllItems asks for a full layout and a single change
// refreshes just this column. Nothing happens while the grid is loading, since Loaded lays
// everything out at the end.
void TDBDataGridColumn::Changed(bool AllItems)
{
    TDBDataGrid* g = Grid();
    if (!g || g->IsLoading()) return;
    if (AllItems || (owner_ && owner_->updateCount_ > 0)) {
        if (owner_ && owner_->updateCount_ > 0)
            owner_->pendingLayout_ = true;
        else
            g->LayoutChanged();
    } else
        g->ColumnChanged(this);
}

// The order of precedence is the column's own value, then the field's, then left.
TAlignment TDBDataGridColumn::Alignment() const
{
    if (assigned_ & cvAlignment) return alignment_;
    if (TField* f = Field()) return f->Alignment();
    return TAlignment::taLeftJustify;
}

void TDBDataGridColumn::SetAlignment(TAlignment A)
{
    alignment_ = A;
    assigned_ |= cvAlignment;
    Changed(false);
}

void TDBDataGridColumn::SetButtonStyle(TCustomColumnButtonStyle S)
{
    if (S == buttonStyle_) return;
    buttonStyle_ = S;
    Changed(false);
}

TColor TDBDataGridColumn::Color() const
{
    if (assigned_ & cvColor) return color_;
    TDBDataGrid* g = Grid();
    return g ? g->Color() : clWindow;
}

void TDBDataGridColumn::SetColor(TColor C)
{
    color_ = C;
    assigned_ |= cvColor;
    Changed(false);
}

void TDBDataGridColumn::SetFieldName(const QString& N)
{
    fieldName_ = N;
    // The cached field belongs to the old name and must go before Field() is asked again. The call
    // below is made only for its effect of binding the new field at once.
    field_ = nullptr;
    TDBDataGrid* g = Grid();
    if (g && !g->IsLoading() && !N.isEmpty()) (void)Field();
    Changed(false);
}

QFont TDBDataGridColumn::Font() const
{
    // An unassigned font is fetched from the grid on every call, so the column follows later
    // changes of the grid font; font_ is then just a cache.
    if (!(assigned_ & cvFont))
        if (TDBDataGrid* g = Grid()) font_ = g->font();
    return font_;
}

void TDBDataGridColumn::SetFont(const QFont& F)
{
    font_ = F;
    assigned_ |= cvFont;
    Changed(false);
}

TColor TDBDataGridColumn::FontColor() const
{
    // Font and font colour share the cvFont bit: assigning either one stops both from following
    // the grid.
    if (assigned_ & cvFont) return fontColor_;
    TDBDataGrid* g = Grid();
    return g ? g->FontColor() : clWindowText;
}

void TDBDataGridColumn::SetFontColor(TColor C)
{
    fontColor_ = C;
    // Sets the shared font bit, so from here on font_ also stays at the value it last had.
    assigned_ |= cvFont;
    Changed(false);
}

TImeMode TDBDataGridColumn::ImeMode() const
{
    if (assigned_ & cvImeMode) return imeMode_;
    TDBDataGrid* g = Grid();
    return g ? g->GridImeMode() : TImeMode::imDontCare;
}

void TDBDataGridColumn::SetImeMode(TImeMode M)
{
    // Storing the value that is inherited anyway would cut the column off from later changes of
    // the grid, so an unassigned property becomes assigned only by a different value. SetImeName
    // and SetWidth follow the same rule.
    if ((assigned_ & cvImeMode) || M != ImeMode()) {
        imeMode_ = M;
        assigned_ |= cvImeMode;
    }
}

QString TDBDataGridColumn::ImeName() const
{
    if (assigned_ & cvImeName) return imeName_;
    TDBDataGrid* g = Grid();
    return g ? g->GridImeName() : QString();
}

void TDBDataGridColumn::SetImeName(const QString& N)
{
    if ((assigned_ & cvImeName) || N != ImeName()) {
        imeName_ = N;
        assigned_ |= cvImeName;
    }
}

// The list is created on first access. Assign tests the pointer instead of calling this on its
// source, so columns without a pick list do not acquire an empty one.
QStringList& TDBDataGridColumn::PickList()
{
    if (!pickList_) pickList_ = std::make_unique<QStringList>();
    return *pickList_;
}

// An assigned value wins over the grid, in both directions: a column set to false reports false
// even in a read-only grid. Only an unassigned column asks the grid and then the field.
bool TDBDataGridColumn::ReadOnly() const
{
    if (assigned_ & cvReadOnly) return readOnly_;
    TDBDataGrid* g = Grid();
    if (g && g->ReadOnly()) return true;
    if (TField* f = Field()) return f->ReadOnly();
    return false;
}

void TDBDataGridColumn::SetReadOnly(bool V)
{
    readOnly_ = V;
    assigned_ |= cvReadOnly;
    Changed(false);
}

// Without a grid there is nothing to measure by, so a fixed 64 is used. Without a field it is the
// grid's default column width, otherwise the field's display width in the column's font.
int TDBDataGridColumn::DefaultWidth() const
{
    TDBDataGrid* g = Grid();
    if (!g) return 64;
    TField* f = Field();
    if (!f) return g->DefaultColWidth();
    return g->DefaultColumnWidthFor(*this);
}

int TDBDataGridColumn::Width() const
{
    return (assigned_ & cvWidth) ? width_ : DefaultWidth();
}

void TDBDataGridColumn::SetWidth(int W)
{
    // Negative widths are ignored; 0 is accepted.
    if (W < 0) return;
    if ((assigned_ & cvWidth) || W != DefaultWidth()) {
        width_ = W;
        assigned_ |= cvWidth;
    }
    Changed(false);
}

// The inverse of PixelsOfChars: 4 pixels of the width are cell margin and the rest is counted in
// widths of the digit 0. With a 7 pixel zero, 60 pixels are (60 - 4) / 7 = 8 characters, and 8
// characters are 60 pixels again. Remainders are dropped, so 65 pixels also give 8.
int TDBDataGridColumn::WidthInChars(int Pixels) const
{
    const int zero = QFontMetrics(Font()).horizontalAdvance('0');
    return zero > 0 ? (Pixels - 4) / zero : 0;
}

int TDBDataGridColumn::PixelsOfChars(int Chars) const
{
    return QFontMetrics(Font()).horizontalAdvance('0') * Chars + 4;
}

void TDBDataGridColumn::SetVisible(bool V)
{
    if (V == visible_) return;
    visible_ = V;
    // Showing or hiding a column affects the height of the title row and the columns beside it, so
    // it needs a full layout and not just a refresh of this column.
    Changed(true);
}

void TDBDataGridColumn::SetCheckBox(bool V)
{
    if (V == checkBox_) return;
    checkBox_ = V;
    Changed(true);
}

bool TDBDataGridColumn::ShowEllipsis() const
{
    if (assigned_ & cvShowEllipsis) return showEllipsis_;
    TDBDataGrid* g = Grid();
    return g ? g->ShowEllipsis() : false;
}

void TDBDataGridColumn::SetShowEllipsis(bool V)
{
    showEllipsis_ = V;
    assigned_ |= cvShowEllipsis;
    Changed(false);
}

void TDBDataGridColumn::SetImageAlignment(TImageAlignment A)
{
    if (A == imageAlignment_) return;
    imageAlignment_ = A;
    Changed(true);
}

// The cached pointer may refer to a field that has since been destroyed, so it is never
// dereferenced here. It counts as valid only while the grid shows the same dataset and that
// dataset's field list still carries the stamp taken in Bind; otherwise it is forgotten.
TField* TDBDataGridColumn::BoundField() const
{
    if (!field_) return nullptr;
    TDBDataGrid* g = Grid();
    const TDataSet* ds = g ? g->DataSet() : nullptr;
    if (!ds || ds != fieldSet_ || ds->FieldListStamp() != fieldStamp_) field_ = nullptr;
    return field_;
}

// Const, as the binding is a mutable cache that Field() fills on demand. Field, dataset and stamp
// must change together, because BoundField judges the pointer by the other two.
void TDBDataGridColumn::Bind(TField* F) const
{
    field_ = F;
    fieldSet_ = F ? F->DataSet() : nullptr;
    fieldStamp_ = fieldSet_ ? fieldSet_->FieldListStamp() : 0;
}

// Looks the field up by name when the cached one is no longer valid. A dataset that is closed and
// creates its fields on opening has none to find yet, so it is not asked. A failed lookup leaves
// null, and the next call tries again.
TField* TDBDataGridColumn::Field() const
{
    if (BoundField() || fieldName_.isEmpty()) return field_;
    TDBDataGrid* g = Grid();
    if (!g) return nullptr;
    TDataSet* ds = g->DataSet();
    if (ds && (ds->Active() || !ds->DefaultFields())) Bind(ds->FindField(U8(fieldName_)));
    return field_;
}

void TDBDataGridColumn::SetField(TField* F)
{
    Bind(F);
    // Only a column without a name takes the field's name; one that has a name keeps it, and a
    // later lookup goes by that name.
    if (F && fieldName_.isEmpty()) fieldName_ = Q(F->FieldName());
}

void TDBDataGridColumn::Assign(const TDBDataGridColumn& O)
{
    // Defaults first, so nothing assigned here earlier outlives the copy. The field name must be
    // in place before title_.Assign, since the title compares its new caption with the default
    // one, which comes from the field or its name.
    RestoreDefaults();
    fieldName_ = O.fieldName_;
    field_ = nullptr;
    if (O.assigned_ & cvColor) SetColor(O.color_);
    if (O.assigned_ & cvWidth) SetWidth(O.width_);
    // Font and colour are copied directly because one bit covers both.
    if (O.assigned_ & cvFont) {
        font_ = O.font_;
        fontColor_ = O.fontColor_;
        assigned_ |= cvFont;
    }
    if (O.assigned_ & cvImeMode) SetImeMode(O.imeMode_);
    if (O.assigned_ & cvImeName) SetImeName(O.imeName_);
    if (O.assigned_ & cvAlignment) SetAlignment(O.alignment_);
    if (O.assigned_ & cvReadOnly) SetReadOnly(O.readOnly_);
    title_.Assign(O.title_);
    dropDownRows_ = O.dropDownRows_;
    buttonStyle_ = O.buttonStyle_;
    if (O.pickList_) PickList() = *O.pickList_;
    popupMenu_ = O.popupMenu_;
    visible_ = O.visible_;
    checkBox_ = O.checkBox_;
    Changed(true);
}

void TDBDataGridColumn::RestoreDefaults()
{
    title_.RestoreDefaults();
    // Clears the title's bits as well, including the title wrap mode that the title's own
    // RestoreDefaults leaves assigned.
    assigned_ = 0;
    font_ = Grid() ? Grid()->font() : QFont();
    fontColor_ = clWindowText;
    pickList_.reset();
    buttonStyle_ = TCustomColumnButtonStyle::cbsAuto;
    Changed(false);
}

// While the dataset is open the alignment goes to the field and not to the column, so it stays
// unassigned here and a column rebuilt for the same field shows it again. Without an open dataset
// or a field it is kept in the column.
void TPassthroughColumn::SetAlignment(TAlignment A)
{
    TDBDataGrid* g = Grid();
    if (g && g->DataLink().Active() && Field())
        Field()->SetAlignment(A);
    else
        TDBDataGridColumn::SetAlignment(A);
    Changed(false);
}

void TPassthroughColumn::SetReadOnly(bool V)
{
    TDBDataGrid* g = Grid();
    if (g && g->DataLink().Active() && Field())
        Field()->SetReadOnly(V);
    else
        TDBDataGridColumn::SetReadOnly(V);
    Changed(false);
}

void TPassthroughColumn::SetWidth(int W)
{
    TDBDataGrid* g = Grid();
    // A width that follows a layout change of the dataset is not stored unless assigned before.
    if (g && g->InDataSetLayout() && !(assigned_ & cvWidth)) return;
    TDBDataGridColumn::SetWidth(W);
    // The width is also written to the field in characters, so the default width computed for this
    // field comes out about the same next time; it can be smaller by a part of a character.
    if (g && Field() && W >= 0) Field()->SetDisplayWidth(WidthInChars(W));
}

// ---- column collection ---------------------------------------------------------------------

TDBDataGridColumn& TDBDataGridColumns::Add()
{
    // Structural changes of the list share one pattern: nothing while loading, a pending mark
    // during an update, otherwise a layout at once. The returned reference stays valid while the
    // list grows, because the list owns its columns through pointers.
    items_.push_back(std::make_unique<TDBDataGridColumn>(this));
    if (grid_ && !grid_->IsLoading()) {
        if (updateCount_ > 0)
            pendingLayout_ = true;
        else
            grid_->LayoutChanged();
    }
    return *items_.back();
}

// Unlike Add, this asks for no layout; the caller has to bring one about.
TPassthroughColumn& TDBDataGridColumns::AddPassthrough()
{
    items_.push_back(std::make_unique<TPassthroughColumn>(this));
    return static_cast<TPassthroughColumn&>(*items_.back());
}

// Returns the first match in column order, or null. Several columns may show the same field.
TDBDataGridColumn* TDBDataGridColumns::FindColumn(const QString& FieldName) const
{
    for (const auto& c : items_)
        if (SameText(c->FieldName(), FieldName)) return c.get();
    return nullptr;
}

int TDBDataGridColumns::IndexOf(const TDBDataGridColumn* C) const
{
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].get() == C) return static_cast<int>(i);
    return -1;
}

// To is the position in the finished list, not in the one before the removal: with A B C D,
// Move(0, 2) gives B C A D. Indices out of range and a move to the same place are ignored without
// a layout.
void TDBDataGridColumns::Move(int From, int To)
{
    if (From < 0 || From >= Count() || To < 0 || To >= Count() || From == To) return;
    auto c = std::move(items_[static_cast<size_t>(From)]);
    items_.erase(items_.begin() + From);
    items_.insert(items_.begin() + To, std::move(c));
    if (grid_ && !grid_->IsLoading()) {
        if (updateCount_ > 0)
            pendingLayout_ = true;
        else
            grid_->LayoutChanged();
    }
}

void TDBDataGridColumns::Delete(int I)
{
    items_.erase(items_.begin() + I);
    if (grid_ && !grid_->IsLoading()) {
        if (updateCount_ > 0)
            pendingLayout_ = true;
        else
            grid_->LayoutChanged();
    }
}

void TDBDataGridColumns::Clear()
{
    items_.clear();
    if (grid_ && !grid_->IsLoading()) {
        if (updateCount_ > 0)
            pendingLayout_ = true;
        else
            grid_->LayoutChanged();
    }
}

// Updates may nest; only the outermost EndUpdate lays out.
void TDBDataGridColumns::BeginUpdate()
{
    ++updateCount_;
}

void TDBDataGridColumns::EndUpdate()
{
    // An EndUpdate without its BeginUpdate is ignored. The pending mark is cleared before the
    // layout starts, so a request made during it is not lost.
    if (updateCount_ == 0) return;
    if (--updateCount_ == 0 && pendingLayout_) {
        pendingLayout_ = false;
        if (grid_) grid_->LayoutChanged();
    }
}

// ---- sorters -------------------------------------------------------------------------------

void RegisterGridSorter(std::unique_ptr<TDBDataGridSorter> Prototype)
{
    // The list takes ownership. Prototypes are asked in order of registration after the built-in
    // one, so a new sorter is used only for datasets that no earlier one accepts.
    Sorters().push_back(std::move(Prototype));
}

// The prototype returned stays in the list's ownership and is valid until FreeGridSorters; callers
// use it only to create a sorter. Null means the dataset cannot be sorted by the grid.
const TDBDataGridSorter* FindGridSorter(TDataSet* DataSet)
{
    for (const auto& s : Sorters())
        if (s->CanSort(DataSet)) return s.get();
    return nullptr;
}

// The built-in sorter goes too and does not come back, since the list's initialiser runs only
// once. After this a dataset finds a sorter only if one is registered again.
void FreeGridSorters()
{
    Sorters().clear();
}

void TClientDatasetSorter::Sort(TDataSet* DataSet, const QString& Fields)
{
    // The index name is drawn once for each sorter object and kept, so the sorter finds its own
    // index again on the next call. The random part makes it unlikely that two grids on one
    // dataset use the same name.
    if (indexName_.empty()) {
        std::random_device rd;
        indexName_ = "DGIdx" + std::to_string(rd() % 100000);
    }
    if (DataSet->Active()) {
        try {
            // The index from the previous sort is removed first. If the dataset is using it, the
            // index name is cleared before the deletion. Errors here are ignored and the new index
            // is tried anyway.
            DataSet->IndexDefs().Update();
            if (DataSet->IndexDefs().IndexOf(indexName_) >= 0) {
                if (DataSet->IndexName() == indexName_) DataSet->SetIndexName("");
                DataSet->DeleteIndex(indexName_);
            }
        } catch (const std::exception&) {
        }
    }
    // An empty field list means unsorted: the old index is gone and no new one is made.
    if (Fields.isEmpty()) return;
    QStringList names, desc;
    // An item is a field name with an optional direction after the first space. Without one it
    // follows the grid's sort order; with one, only DESC in any case means descending. Under
    // ascending order "Name DESC;City" gives the fields "Name;City" and the descending list
    // "Name".
    for (const QString& w : Fields.split(';', Qt::SkipEmptyParts)) {
        QString name = w;
        bool d = false;
        const int sp = w.indexOf(' ');
        if (sp >= 0) {
            name = w.left(sp).trimmed();
            d = w.mid(sp + 1).trimmed().toUpper() == "DESC";
        } else
            d = grid_ && grid_->SortOrder() == TSortOrder::dsDescending;
        names << name;
        if (d) desc << name;
    }
    DataSet->AddIndex(indexName_, U8(names.join(';')), ixCaseInsensitive, U8(desc.join(';')));
    DataSet->IndexDefs().Update();
    DataSet->SetIndexName(indexName_);
}

// ---- data link -----------------------------------------------------------------------------

int TDGridDataLink::AddMapping(const QString& FieldName, bool Strict)
{
    constexpr size_t kMaxMapSize = (1u << 28) - 1;
    if (map_.size() >= kMaxMapSize)
        throw vcl::EInvalidGridOperation("Grid requested to display more than 256 columns");
    // An index of -1 is stored too when there is no dataset or the lenient search finds no field.
    // Each call therefore adds exactly one entry, and entry i goes on belonging to column i.
    int idx = -1;
    if (TDataSet* ds = DataSet()) {
        if (Strict) {
            idx = ds->FieldByName(U8(FieldName)).Index();
        } else if (TField* f = ds->FindField(U8(FieldName)))
            idx = f->Index();
    }
    map_.push_back(idx);
    return idx;
}

void TDGridDataLink::ActiveChanged()
{
    // A dataset destroyed under the grid unbinds itself first: forget its handlers unseen.
    if (!Active() && !DataSet()) grid_->ForgetHook(true);
    // Both opening and closing end up in LinkActive, which resets the window and lays out anew.
    grid_->LinkActive(Active());
}

void TDGridDataLink::DataSetChanged()
{
    if (MovingDataSet()) return;
    grid_->Refresh();
}

void TDGridDataLink::DataSetScrolled(int Distance)
{
    TDBDataGrid& g = *grid_;
    // ScrollBy moves the dataset itself and draws the result afterwards; reacting here as well
    // would scroll the picture twice.
    if (g.selfScrolling_) return;
    // The window has already moved when this arrives, so the old top is worked out backwards. If
    // the top is now 6 after a distance of 1, it was 5; when NormalizeWindow then moves it on to
    // 7, the picture has to scroll by 2 and not by 1.
    const int oldTop = g.TopRecord() - Distance;
    g.NormalizeWindow();
    g.Scroll(g.TopRecord() - oldTop);
    g.DoDataChange();
}

void TDGridDataLink::LayoutChanged()
{
    // Marks layouts that come from the dataset, so that TPassthroughColumn::SetWidth does not
    // store a width nobody assigned. The mark must be taken back on an exception too, or later
    // width changes would be dropped.
    grid_->inDataSetLayout_ = true;
    try {
        grid_->LayoutChanged();
    } catch (...) {
        grid_->inDataSetLayout_ = false;
        throw;
    }
    grid_->inDataSetLayout_ = false;
}

void TDGridDataLink::FocusControl(TField** Field)
{
    if (!Field || !*Field) return;
    // Goes to the first column that shows the field. The field pointer is cleared only when the
    // cell cursor really arrived there and the grid is enabled; otherwise the caller still sees
    // the field.
    for (int i = 0; i < grid_->Columns().Count(); ++i)
        if (grid_->Columns()[i].Field() == *Field) {
            grid_->MoveCol(i + grid_->IndicatorOffset());
            if (grid_->SelectedField() == *Field && grid_->isEnabled()) {
                *Field = nullptr;
                grid_->ShowEditor();
            }
            return;
        }
}

void TDGridDataLink::EditingChanged()
{
    // The indicator cell of the active row is the only part of the grid that shows the edit state,
    // so nothing else is redrawn.
    if (grid_->HasOption(dgIndicator)) grid_->InvalidateCell(0, grid_->ActiveGridRow());
}

void TDGridDataLink::RecordChanged(TField* Field)
{
    grid_->RecordChanged(Field);
}

void TDGridDataLink::UpdateData()
{
    grid_->UpdateData();
}

// ---- grid: construction --------------------------------------------------------------------

TDBDataGrid::TDBDataGrid(QWidget* Parent)
    : vcl::TCustomGrid(Parent), columns_(std::make_unique<TDBDataGridColumns>(this)),
      dataSource_(std::make_unique<TDataSource>()), indicators_(nullptr, 6, 11)
{
    SetOwnVerticalScrollBar(true);
    // The order of adding gives each image the index that IndicatorImage uses as its kind.
    for (int i = 0; i < 5; ++i)
        indicators_.Add(IndicatorImage(i));
    titleFont_ = font();
    dataLink_ = std::make_unique<TDGridDataLink>(this);
    selected_ = std::make_unique<TDGBookmarkList>(this);
    // Set directly and not through SetOptions, which would ask for a layout before the grid is
    // complete; the matching base grid options therefore have to be given by hand.
    options_ = kDefaultGridOptions;
    SetGridOptions(vcl::goColSizing | vcl::goTabs | vcl::goRowSelect);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    SetColCount(2);
    SetRowCount(2);
    hoverTimer_ = vcl::TUiClock::Current().CreateTimer();
    hoverTimer_->SetInterval(125);
    hoverTimer_->OnTimer = [this] { HoverTick(); };
    hintTimer_ = vcl::TUiClock::Current().CreateTimer();
    hintTimer_->SetInterval(HintPauseMs);
    hintTimer_->OnTimer = [this] {
        // Stopping first makes the repeating timer fire once for each pause.
        hintTimer_->Stop();
        ShowCellHint();
    };
    // Without tracking the scroll bar keeps its value until the thumb is released. The handler
    // below then passes the final position on with its own action code, SliderMove + 1000, so
    // VerticalScrollAction can tell a release from a tracked move.
    verticalScrollBar()->setTracking(false);
    connect(verticalScrollBar(), &QScrollBar::sliderReleased, this, [this] {
        if (!HasOption(dgThumbTracking))
            VerticalScrollAction(QAbstractSlider::SliderMove + 1000, verticalScrollBar()->sliderPosition());
    });
    // Connected only after the link, bookmarks and timers exist, because the link calls back into
    // the grid.
    dataLink_->SetDataSource(dataSource_.get());
    InternalLayout();
    SetCol(vcl::TCustomGrid::FixedCols());
}

TDBDataGrid::~TDBDataGrid()
{
    // Makes LayoutChanged, InternalLayout and LinkActive return at once while the steps below
    // detach the dataset.
    destroying_ = true;
    // The editor goes while the grid's members are still there.
    delete InplaceEditor();
    HideCellHint();
    CloseQuickSearchWindow();
    // Must come before the data source lets go of the dataset: DataSet() still finds it here, so
    // it can get its own handlers and order back.
    UnhookSorter(DataSet());
    dataLink_->SetDataSource(nullptr);
    dataSource_->SetDataSet(nullptr);
}

void TDBDataGrid::Loaded()
{
    loading_ = false;
    const QString s = sortedFields_;
    // SetSortedFields ignores a value equal to the current one, so the stored list is cleared
    // first to have it parsed now. loading_ is already false, which lets it sort as well.
    sortedFields_.clear();
    SetSortedFields(s);
    LayoutChanged();
}

TDataSet* TDBDataGrid::DataSet() const
{
    // While detached the grid answers with the dataset it showed at that moment, whatever the data
    // source holds now.
    if (frozen_) return frozenDataSet_;
    return dataSource_->DataSet();
}

void TDBDataGrid::SetDataSet(TDataSet* Value)
{
    if (Value == DataSet()) return;
    // The old dataset is unhooked first, while the sorter that made its index still exists. The
    // new one is hooked before it is assigned, so that its open and close handlers are already in
    // place.
    UnhookSorter(DataSet());
    selected_->Clear();
    if (const TDBDataGridSorter* proto = FindGridSorter(Value)) {
        sorter_ = proto->Create(this);
        HookSorter(Value);
    }
    // Tells LinkActive that an open dataset is being assigned and not opened, so its current
    // record stays where it is.
    assigningDataSet_ = true;
    try {
        dataSource_->SetDataSet(Value);
    } catch (...) {
        assigningDataSet_ = false;
        throw;
    }
    assigningDataSet_ = false;
    // Assigning an open dataset lays out through LinkActive; a closed or null one may bring no
    // such call, so the layout is asked for here.
    if (!dataLink_->Active()) LayoutChanged();
    if (sorter_) Resort();
}

namespace
{

// The grids that sort a dataset share one pair of open and close handlers on it, which call
// every grid and then the handlers the dataset had before. Grids come and go in any order
// without leaving a handler of a destroyed grid behind.
struct TSortHooks {
    // The handlers the dataset had before the first grid came. They are taken once, so a second
    // grid does not save the shared hook as if it were the dataset's own.
    std::function<void(TClientDataSet&)> OldBeforeOpen, OldBeforeClose;
    std::vector<TDBDataGrid*> Grids;
};

// Keyed by the dataset's address, so an entry must go when the dataset does; a later dataset at
// the same address would otherwise inherit it.
std::map<TDataSet*, TSortHooks>& SortHooks()
{
    static std::map<TDataSet*, TSortHooks> table;
    return table;
}

} // namespace

// Holds only the table key and no grid, so a grid may disappear while the dataset keeps the
// handler. It is a named type because ForgetHook recognises it in the std::function by that type.
struct TSortCloseHook {
    TDataSet* D;
    void operator()(TClientDataSet& ds) const
    {
        auto f = SortHooks().find(D);
        if (f == SortHooks().end()) return;
        // Works on a copy of the list, as a call into a grid can change the original. For the same
        // reason the entry is looked up again before the old handler runs: the iterator may no
        // longer be valid.
        const std::vector<TDBDataGrid*> grids = f->second.Grids;
        for (TDBDataGrid* g : grids)
            g->DataSetBeforeClose(ds);
        f = SortHooks().find(D);
        if (f != SortHooks().end() && f->second.OldBeforeClose) f->second.OldBeforeClose(ds);
        for (TDBDataGrid* g : grids)
            g->endShift_ = 0;
    }
};

// Sorts before the dataset's own handler runs, so that handler has the last word on how the
// dataset opens. The end shift belongs to the previous window and starts again at 0.
struct TSortOpenHook {
    TDataSet* D;
    void operator()(TClientDataSet& ds) const
    {
        auto f = SortHooks().find(D);
        if (f == SortHooks().end()) return;
        const std::vector<TDBDataGrid*> grids = f->second.Grids;
        for (TDBDataGrid* g : grids) {
            g->endShift_ = 0;
            g->DoSort();
        }
        f = SortHooks().find(D);
        if (f != SortHooks().end() && f->second.OldBeforeOpen) f->second.OldBeforeOpen(ds);
    }
};

void TDBDataGrid::HookSorter(TDataSet* D)
{
    if (!D) return;
    hookedDataSet_ = D;
    auto& table = SortHooks();
    auto it = table.find(D);
    // The first grid saves the dataset's handlers and installs the shared pair; later grids only
    // join the list. Each call adds this grid once more, so UnhookSorter has to come between two
    // calls.
    if (it == table.end()) {
        TSortHooks h;
        h.OldBeforeClose = D->BeforeClose;
        h.OldBeforeOpen = D->BeforeOpen;
        it = table.emplace(D, std::move(h)).first;
        D->BeforeClose = TSortCloseHook{D};
        D->BeforeOpen = TSortOpenHook{D};
    }
    it->second.Grids.push_back(this);
}

void TDBDataGrid::DataSetBeforeClose(TClientDataSet& ds)
{
    // Skipped when the grid itself is sorting, since a sorter may close the dataset, and when the
    // dataset is being destroyed. The sorting mark and the locked link keep the grid from reacting
    // while the order is taken away. An error does not prevent the closing.
    if (sorting_ || ds.IsDestroying() || !sorter_) return;
    LockDataLink();
    sorting_ = true;
    try {
        sorter_->SortClosed(&ds, {});
    } catch (const std::exception&) {
    }
    sorting_ = false;
    UnlockDataLink();
}

// Takes this grid out of the shared list. With DataSetGone the dataset pointer serves only as a
// key and is never dereferenced.
void TDBDataGrid::ForgetHook(bool DataSetGone)
{
    if (!hookedDataSet_) return;
    auto& table = SortHooks();
    auto it = table.find(hookedDataSet_);
    if (it != table.end()) {
        auto& g = it->second.Grids;
        g.erase(std::remove(g.begin(), g.end(), this), g.end());
        if (g.empty()) {
            // The last grid gives the dataset its own handlers back (unless it is gone, or its
            // owner installed others meanwhile).
            if (!DataSetGone) {
                // target() gives null when another handler has been installed since; that one is
                // then left alone instead of being overwritten by the older one.
                if (hookedDataSet_->BeforeClose.target<TSortCloseHook>())
                    hookedDataSet_->BeforeClose = it->second.OldBeforeClose;
                if (hookedDataSet_->BeforeOpen.target<TSortOpenHook>())
                    hookedDataSet_->BeforeOpen = it->second.OldBeforeOpen;
            }
            table.erase(it);
        }
    }
    hookedDataSet_ = nullptr;
}

// For the hooked dataset the handlers go first and then the grid's order, with an empty field list
// for both the closed and the open form of sorting. A null dataset while one is still hooked means
// it went away, so only the table entry is dropped. The sorter goes in every case.
void TDBDataGrid::UnhookSorter(TDataSet* D)
{
    if (D && D == hookedDataSet_) {
        ForgetHook(false);
        if (sorter_) {
            LockDataLink();
            try {
                sorter_->SortClosed(D, {});
                sorter_->Sort(D, {});
            } catch (const std::exception&) {
            }
            UnlockDataLink();
        }
    } else if (hookedDataSet_ && !D)
        ForgetHook(true);
    sorter_.reset();
}

// ---- properties ----------------------------------------------------------------------------

void TDBDataGrid::SetDefaultDrawing(bool V)
{
    defaultDrawing_ = V;
    InvalidateGrid();
}

// N counts data columns only; InternalLayout adds the indicator column and decides whether enough
// columns are left to scroll.
void TDBDataGrid::SetFixedCols(int N)
{
    if (N < 0) return;
    fixedDataCols_ = N;
    LayoutChanged();
}

void TDBDataGrid::SetGridLineColor(TColor C)
{
    gridLineColor_ = C;
    InvalidateGrid();
}

void TDBDataGrid::SetImages(vcl::TImageList* L)
{
    images_ = L;
    LayoutChanged();
}

void TDBDataGrid::SetMaxSortedFields(int N)
{
    if (N == maxSortedFields_) return;
    maxSortedFields_ = N;
    if (sorted_) DoSort();
}

void TDBDataGrid::SetOptions(TDBDataGridOptions Value)
{
    if (Value == options_) return;
    // Row selection excludes editing, so these bits are removed before anything is compared or
    // stored. The options read back can therefore differ from those set.
    if (Value & DG(dgRowSelect)) Value &= ~(DG(dgEditing) | DG(dgAlwaysShowEditor));
    const TDBDataGridOptions old = options_;
    options_ = Value;
    unsigned g = 0;
    if (Value & DG(dgTabs)) g |= vcl::goTabs;
    if (Value & DG(dgRowSelect)) g |= vcl::goRowSelect;
    if (Value & DG(dgColumnResize)) g |= vcl::goColSizing;
    if (Value & DG(dgEditing)) g |= vcl::goEditing;
    if (Value & DG(dgAlwaysShowEditor)) g |= vcl::goAlwaysShowEditor;
    if (Value & DG(dgThumbTracking)) g |= vcl::goThumbTracking;
    SetGridOptions(g);
    verticalScrollBar()->setTracking(Value & DG(dgThumbTracking));
    // Without multiple selection the bookmarks of selected rows have no use and are dropped.
    if ((old & DG(dgMultiSelect)) && !(Value & DG(dgMultiSelect))) selected_->Clear();
    // The last column always fills the view, so there is nothing to scroll sideways; this option
    // turns the vertical bar off as well.
    if (Value & DG(dgAutoLastColumn)) {
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    } else {
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    }
    const TDBDataGridOptions layoutOpts =
        DG(dgEditing) | DG(dgAlwaysShowEditor) | DG(dgTitles) | DG(dgIndicator) | DG(dgColLines) |
        DG(dgRowLines) | DG(dgRowSelect) | DG(dgAlwaysShowSelection) | DG(dgAutoLastColumn) |
        DG(dgFlatButtons) | DG(dgShowTitleEllipsis) | DG(dgAdaptiveGridLinesColor);
    // The XOR leaves the bits that changed, and only those in the mask affect sizes or the row and
    // column structure. dgRowLines is one of them because it adds a pixel to each row.
    if ((old ^ Value) & layoutOpts) LayoutChanged();
    AutoSizeLastColumn();
}

void TDBDataGrid::SetReadOnly(bool V)
{
    readOnly_ = V;
    LayoutChanged();
}

void TDBDataGrid::SetShowEllipsis(bool V)
{
    showEllipsis_ = V;
    LayoutChanged();
}

void TDBDataGrid::SetTitleFont(const QFont& F)
{
    titleFont_ = F;
    // A title font set on its own stops following the grid font in changeEvent.
    parentFont_ = false;
    if (HasOption(dgTitles)) LayoutChanged();
}

void TDBDataGrid::SetTitleWrapMode(TWrapMode M)
{
    titleWrapMode_ = M;
    LayoutChanged();
}

void TDBDataGrid::SetUseThemes(bool V)
{
    useThemes_ = V;
    InvalidateGrid();
}

void TDBDataGrid::SetFontColor(TColor C)
{
    fontColor_ = C;
    InvalidateGrid();
}

void TDBDataGrid::changeEvent(QEvent* e)
{
    vcl::TCustomGrid::changeEvent(e);
    if (e->type() == QEvent::FontChange) {
        if (parentFont_) titleFont_ = font();
        LayoutChanged();
    }
}

void TDBDataGrid::showEvent(QShowEvent* e)
{
    vcl::TCustomGrid::showEvent(e);
    // With the lock raised LayoutChanged only queues the layout, which runs once the event is
    // done; Refresh brings rows and scroll bar up to date straight away.
    ++updateLock_;
    LayoutChanged();
    --updateLock_;
    Refresh();
}

// ---- sorting -------------------------------------------------------------------------------

void TDBDataGrid::SetSortedFields(const QString& V)
{
    // An equal list needs no new sort, but an empty one is parsed every time, since it stands for
    // the first bound column and that may have changed.
    if (V == sortedFields_ && !V.isEmpty()) return;
    sortedFields_ = V;
    sortedList_.clear();
    ParseSortedFields();
    if (!loading_ && sorted_) Resort();
}

void TDBDataGrid::SetSorted(bool V)
{
    if (V == sorted_) return;
    sorted_ = V;
    // Turning sorting on goes through Resort. Turning it off gives the dataset an empty field
    // list, which drops the grid's order, and forgets the sort column so that no title shows a
    // sort mark.
    if (V)
        Resort();
    else {
        if (HasOption(dgTitles)) LayoutChanged();
        if (sorter_ && DataSet()) {
            LockDataLink();
            try {
                sorter_->Sort(DataSet(), {});
            } catch (const std::exception&) {
            }
            UnlockDataLink();
            sortColumn_ = -1;
            Refresh();
            InvalidateGrid();
        }
    }
}

void TDBDataGrid::SetSortOrder(TSortOrder V)
{
    if (V == sortOrder_) return;
    sortOrder_ = V;
    Resort();
}

void TDBDataGrid::SetDefaultSortOrder(TSortOrder V)
{
    if (V == defaultSortOrder_) return;
    defaultSortOrder_ = V;
    // A new default also becomes the current order, not just the order of the next title clicked.
    sortOrder_ = V;
    Resort();
}

void TDBDataGrid::ParseSortedFields()
{
    // A blank list falls back to the first column that has a field. If no column has one, the list
    // stays empty and DoSort tries again next time.
    if (sortedFields_.trimmed().isEmpty()) {
        sortedFields_.clear();
        for (int i = 0; i < columns_->Count(); ++i)
            if ((*columns_)[i].Field()) {
                sortedFields_ = (*columns_)[i].FieldName();
                break;
            }
    }
    sortedList_ = sortedFields_.split(';', Qt::SkipEmptyParts);
}

// Works out the order text and the sort column without touching the dataset. Listed fields come
// first in their order and are all taken; maxSortedFields_ limits only the completion with further
// visible columns. With a limit of 3, the list "City" and sortable columns Name, City and Zip, the
// result is "City;Name;Zip".
TSortPlan TDBDataGrid::BuildSortPlan() const
{
    TSortPlan plan;
    TDataSet* ds = DataSet();
    int remaining = maxSortedFields_, index = 0;
    QStringList order;
    auto add = [&](QString name) {
        // The handler gets a copy of the name and may replace it or empty it to leave the field
        // out. The index it sees counts only the fields accepted so far.
        if (OnSortField) OnSortField(const_cast<TDBDataGrid&>(*this), name, index);
        if (name.isEmpty()) return;
        if (ds) {
            if (TField* f = ds->FindField(U8(name))) {
                const TFieldKind k = f->FieldKind();
                // Calculated, lookup and aggregate fields need a sorter with bit 2 of its Flags
                // set; otherwise they are skipped and do not use up the limit.
                if ((k == TFieldKind::fkCalculated || k == TFieldKind::fkLookup ||
                     k == TFieldKind::fkAggregate) &&
                    !(sorter_ && (sorter_->Flags & 2)))
                    return;
                if (UnsortableType(f->DataType())) return;
            }
        }
        order << name;
        --remaining;
        ++index;
    };
    // The field name of an item is the text before its first space ("name DESC"): it finds the
    // sort column and is left out of the completion.
    auto itemName = [](const QString& item) {
        const int sp = item.indexOf(' ');
        return sp < 0 ? item : item.left(sp);
    };
    for (const QString& item : sortedList_) {
        // The sort column is the first column that matches a listed item; later items no longer
        // change it. It stays -1 if none of the listed fields has a column.
        if (plan.SortColumn < 0)
            for (int i = 0; i < columns_->Count(); ++i)
                if (SameText((*columns_)[i].FieldName(), itemName(item))) {
                    plan.SortColumn = i;
                    break;
                }
        add(item);
    }
    if (remaining > 0)
        for (int i = 0; i < columns_->Count() && remaining > 0; ++i) {
            const TDBDataGridColumn& c = (*columns_)[i];
            if (!c.Visible() || !c.Field()) continue;
            bool listed = false;
            for (const QString& item : sortedList_)
                listed = listed || SameText(itemName(item), c.FieldName());
            if (!listed) add(c.FieldName());
        }
    plan.OrderText = order.join(';');
    return plan;
}

void TDBDataGrid::DoSort()
{
    // sorting_ blocks re-entry: a sorter may close and reopen the dataset, and the open hook would
    // then call this again.
    if (sorting_ || !sorted_ || !sorter_) return;
    if (sortedList_.isEmpty()) ParseSortedFields();
    const TSortPlan plan = BuildSortPlan();
    // Set before the dataset is looked at, so the title mark follows the plan even when there is
    // no dataset yet.
    sortColumn_ = plan.SortColumn;
    TDataSet* ds = DataSet();
    if (!ds) return;
    sorting_ = true;
    try {
        if (ds->Active())
            sorter_->Sort(ds, plan.OrderText);
        else
            sorter_->SortClosed(ds, plan.OrderText);
    } catch (const std::exception&) {
        // The previous order stays.
    }
    sorting_ = false;
}

void TDBDataGrid::Resort()
{
    TDataSet* ds = DataSet();
    if (!ds || !ds->Active() || !sorted_) return;
    if (sorter_) {
        TBusyCursor restore;
        // The dataset's order changes in memory; the grid follows with one refresh.
        LockDataLink();
        try {
            DoSort();
        } catch (...) {
            UnlockDataLink();
            throw;
        }
        UnlockDataLink();
        // Has to come after the unlocking, because Refresh returns without effect while the link
        // is locked. The same holds for the error path, which would otherwise leave the grid deaf
        // to its dataset.
        Refresh();
        UpdateScrollBar();
    }
    if (OnAfterSort) OnAfterSort(*this);
    LayoutChanged();
    selected_->Validate();
}

void TDBDataGrid::TitleClick(TDBDataGridColumn* C)
{
    const int idx = columns_->IndexOf(C);
    if (idx < 0) return;
    // A click on the sorted column turns the direction round; any other column starts with the
    // default order.
    if (idx == sortColumn_) {
        sortOrder_ =
            sortOrder_ == TSortOrder::dsAscending ? TSortOrder::dsDescending : TSortOrder::dsAscending;
        Resort();
    } else {
        sortOrder_ = defaultSortOrder_;
        QString fields = C->FieldName();
        // The handler may change the field list, for instance to sort by several fields.
        if (OnSortClick) OnSortClick(*this, C, fields);
        // SetSortedFields ignores an equal list, yet the order may just have changed, so that case
        // sorts explicitly.
        if (fields == sortedFields_)
            Resort();
        else
            SetSortedFields(fields);
    }
    InvalidateCell(idx + indOffset_, 0);
}

// ---- layout --------------------------------------------------------------------------------

void TDBDataGrid::BeginLayout()
{
    ++updateLock_;
    // Only the outermost call opens a column update; inner ones just count, so the whole block
    // ends in one layout.
    if (layoutLock_ == 0) columns_->BeginUpdate();
    ++layoutLock_;
}

void TDBDataGrid::EndLayout()
{
    // The last call lays out before it ends the column update. updateLock_ is still raised then,
    // so a layout the columns ask for is queued instead of running nested. Both counters must go
    // down on an exception too, or the grid would never lay out again.
    if (layoutLock_ > 0) {
        if (--layoutLock_ == 0) {
            try {
                InternalLayout();
            } catch (...) {
                columns_->EndUpdate();
                if (updateLock_ > 0) --updateLock_;
                throw;
            }
            columns_->EndUpdate();
        }
    }
    if (updateLock_ > 0) --updateLock_;
}

void TDBDataGrid::DeferLayout()
{
    // One queued call serves any number of requests. InternalLayout clears the mark, so a layout
    // that runs in the meantime makes the queued one do nothing.
    if (layoutPending_) return;
    layoutPending_ = true;
    // The grid is the context object of the call, so Qt drops the call if the grid is destroyed
    // first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!layoutPending_) return;
            if (updateLock_ == 0 && layoutLock_ == 0) {
                layoutPending_ = false;
                InternalLayout();
            }
        },
        Qt::QueuedConnection);
}

// The central request for a layout. Inside a layout or column update it does nothing because the
// end of that block takes care of it, under updateLock_ it is queued, and otherwise it runs at
// once.
void TDBDataGrid::LayoutChanged()
{
    if (destroying_) return;
    if (layoutLock_ > 0 || (columns_->UpdateCount() > 0)) return; // EndLayout lays out
    if (updateLock_ > 0) {
        DeferLayout();
        return;
    }
    InternalLayout();
}

void TDBDataGrid::DefineFieldMap()
{
    dataLink_->ClearMapping();
    if (!dataLink_->Active()) return;
    // Custom columns get one entry each, found or not, so entry and column positions agree.
    // Without them the visible fields make the map, and InternalLayout builds the columns to match
    // it.
    if (columns_->CustomColumns()) {
        for (int i = 0; i < columns_->Count(); ++i)
            dataLink_->AddMapping((*columns_)[i].FieldName(), false);
    } else {
        TDataSet* ds = DataSet();
        for (int i = 0; i < ds->FieldCount(); ++i)
            if (ds->Fields(i).Visible()) dataLink_->AddMapping(Q(ds->Fields(i).FieldName()), true);
    }
}

int TDBDataGrid::DefaultColumnWidthFor(const TDBDataGridColumn& C) const
{
    TField* f = C.Field();
    if (!f) return DefaultColWidth();
    const int zero = QFontMetrics(C.Font()).horizontalAdvance('0');
    // With a 7 pixel zero and a display width of 20 this is 7 * 20 + 4 = 144 pixels.
    return zero * f->DisplayWidth() + 4;
}

int TDBDataGrid::DefaultRowHeightFor() const
{
    // The text height plus 4 pixels, raised to the image height plus 1 if that is more; row lines
    // add their own pixel. A 16 pixel font with row lines gives 21.
    int h = QFontMetrics(font()).height() + 4;
    if (images_) h = std::max(h, images_->Height() + 1);
    if (HasOption(dgRowLines)) h += 1;
    return h;
}

void TDBDataGrid::WrapTitle(TDBDataGridColumn& C)
{
    TDBDataGridColumnTitle& t = C.Title();
    const QFont f = t.Font();
    const QFontMetrics fm(f);
    // The wrapping width is the column width less the margins, the room for the sort mark and that
    // for the title image.
    int width = C.Width() - 5;
    const int idx = columns_->IndexOf(&C);
    if (idx == sortColumn_ && sorted_ && !HasOption(dgTitleNotButtons)) {
        // The sort mark takes three quarters of the text height plus 5, so 17 pixels for a height
        // of 16. In a column too narrow for it the text keeps the full width.
        const int room = fm.height() * 3 / 4 + 5;
        if (room < width) width -= room;
    }
    if (images_ && t.ImageIndex() != -1) width -= images_->Width() + 2;
    t.Wrapped.clear();
    const int total = WrapText(
        t.Caption(), [&](const QString& s) { return QSize(fm.horizontalAdvance(s), fm.height()); }, width,
        [&](const TWrappedLine& l) { t.Wrapped.push_back(l); }, t.WrapMode());
    // Empty captions and columns without room produce no lines. One empty line is put in, so
    // Wrapped always has an entry and the title keeps the height of a line.
    if (t.Wrapped.empty()) t.Wrapped.push_back(TWrappedLine{QString(), 0, true, 0, fm.height()});
    t.WrappedHeight = (total > 0 ? total : fm.height()) + 4;
}

// Rebuilds everything that depends on dataset, columns and options, in an order where each step
// uses the one before: field map, columns, column counts, row heights, row count, widths, active
// row and scroll bar. Callers normally come through LayoutChanged, which respects the locks.
void TDBDataGrid::InternalLayout()
{
    if (loading_ || destroying_) return;
    layoutPending_ = false;
    // Default columns after a custom one go.
    bool seenCustom = false;
    for (int i = 0; i < columns_->Count(); ++i)
        if (!(*columns_)[i].IsPassthrough()) seenCustom = true;
    if (seenCustom && columns_->Count() && (*columns_)[0].IsPassthrough()) {
        // Goes backwards so that erasing does not shift the items still to be visited. It works on
        // the list directly, since Delete would ask for another layout.
        for (int i = columns_->Count() - 1; i >= 0; --i)
            if ((*columns_)[i].IsPassthrough()) columns_->items_.erase(columns_->items_.begin() + i);
    }
    indOffset_ = HasOption(dgIndicator) ? 1 : 0;
    DefineFieldMap();
    TDataSet* ds = DataSet();
    if (columns_->CustomColumns()) {
        // Drops the cached fields, so each custom column looks its field up again by name.
        for (int i = 0; i < columns_->Count(); ++i)
            (*columns_)[i].Bind(nullptr);
    } else {
        auto& items = columns_->items_;
        if (dataLink_->Active() || (ds && !ds->DefaultFields())) {
            // Columns whose field is gone or no longer mapped are removed. BoundField has already
            // discarded outdated pointers, so only live fields are compared here. The surviving
            // columns keep their assigned width and other settings.
            for (int i = static_cast<int>(items.size()) - 1; i >= 0; --i) {
                TField* f = items[static_cast<size_t>(i)]->BoundField();
                bool mapped = false;
                if (f && ds)
                    for (int m = 0; m < dataLink_->MappingCount(); ++m)
                        mapped =
                            mapped || (dataLink_->Mapping(m) >= 0 && &ds->Fields(dataLink_->Mapping(m)) == f);
                if (!mapped) items.erase(items.begin() + i);
            }
        } else
            items.clear();
        // After step m, column m shows the field of map entry m: an existing column is moved
        // there, a missing one is inserted. With columns A and C and the fields A, B, C, step 1
        // finds no column for B and inserts it between them. The search starts at m because the
        // positions before it are settled.
        for (int m = 0; m < dataLink_->MappingCount(); ++m) {
            TField* f = dataLink_->Mapping(m) >= 0 ? &ds->Fields(dataLink_->Mapping(m)) : nullptr;
            int found = -1;
            for (int j = m; j < static_cast<int>(items.size()); ++j)
                if (items[static_cast<size_t>(j)]->BoundField() == f) {
                    found = j;
                    break;
                }
            if (found < 0) {
                auto c = std::make_unique<TPassthroughColumn>(columns_.get());
                c->SetField(f);
                items.insert(items.begin() + std::min<size_t>(static_cast<size_t>(m), items.size()),
                             std::move(c));
            } else if (found != m) {
                auto c = std::move(items[static_cast<size_t>(found)]);
                items.erase(items.begin() + found);
                items.insert(items.begin() + m, std::move(c));
            }
        }
    }
    const int colCount = columns_->Count() + indOffset_;
    // Even without columns one data column stays beside the indicator.
    SetColCount(std::max(colCount, indOffset_ + 1));
    // Fixed columns are used only if at least one column is left to scroll; otherwise just the
    // indicator is fixed.
    TCustomGrid::SetFixedCols(indOffset_ + fixedDataCols_ < ColCount() ? indOffset_ + fixedDataCols_
                                                                       : indOffset_);
    titleRows_ = HasOption(dgTitles) ? 1 : 0;
    // Has to be set before the row count is updated, since the number of visible rows is computed
    // from it.
    SetDefaultRowHeight(DefaultRowHeightFor());
    if (titleRows_) {
        int h = 0;
        bool any = false;
        for (int i = 0; i < columns_->Count(); ++i) {
            TDBDataGridColumn& c = (*columns_)[i];
            if (!c.Visible()) continue;
            any = true;
            WrapTitle(c);
            h = std::max(h, c.Title().WrappedHeight);
        }
        // With no visible column there is no title to measure, so the title font alone gives the
        // height.
        if (!any) h = QFontMetrics(titleFont_).height() + 4;
        if (images_) h = std::max(h, images_->Height() + 1);
        UpdateRowCount();
        // The row count comes first, so that row 0 exists as the title row when its height is set.
        // All titles share the height of the tallest one.
        SetRowHeight(0, h);
    } else
        UpdateRowCount();
    SetColumnAttributes();
    UpdateActiveRow();
    UpdateScrollBar();
    InvalidateGrid();
}

void TDBDataGrid::SetColumnAttributes()
{
    for (int i = 0; i < columns_->Count(); ++i) {
        TDBDataGridColumn& c = (*columns_)[i];
        // Hidden columns stay in the grid with width 0, which keeps grid column = column index +
        // indOffset_ true everywhere.
        SetColWidth(i + indOffset_, c.Visible() ? c.Width() : 0);
    }
    if (indOffset_) SetColWidth(0, 11);
    AutoSizeLastColumn();
}

// Stretches or shrinks the last visible column to fill the view. Only grid widths change here; the
// column's own width stays as it was.
void TDBDataGrid::AutoSizeLastColumn()
{
    if (!HasOption(dgAutoLastColumn) || loading_ || ColCount() <= indOffset_) return;
    int last = -1;
    for (int c = ColCount() - 1; c >= indOffset_; --c)
        if (ColWidth(c) > 0) {
            last = c;
            break;
        }
    if (last < 0) return;
    int sum = indOffset_ ? ColWidth(0) : 0, giver = -1;
    for (int c = indOffset_; c < last; ++c) {
        sum += ColWidth(c);
        const int ci = c - indOffset_;
        // A grid width that differs from the column's own marks a column that was the last one
        // before and was stretched; the rightmost of these is the first to give up room.
        if (ColWidth(c) > 0 && ci < columns_->Count() && ColWidth(c) != (*columns_)[ci].Width()) giver = c;
    }
    int free = viewport()->width() - sum;
    if (free < 4) {
        // The column that was stretched before gives up the missing pixels, down to 0.
        if (giver < 0) giver = indOffset_ < last ? indOffset_ : -1;
        // The last column keeps at least 4 pixels. In a view of 300 with 320 used by the others,
        // free is -20, so the giver loses 24 and the last column gets 4: 296 + 4 = 300.
        if (giver >= 0) SetColWidth(giver, std::max(0, ColWidth(giver) - (4 - free)));
        free = 4;
    }
    SetColWidth(last, free);
}

// ---- the vertical model --------------------------------------------------------------------

int TDBDataGrid::VisibleDataRows() const
{
    // Counts whole rows only, but at least one even in a tiny view. A view of 205 with a title of
    // 20 and rows of 20 holds 185 / 20 = 9.
    const int h = viewport()->height() - (titleRows_ ? RowHeight(0) : 0);
    return std::max(1, h / std::max(1, DefaultRowHeight()));
}

void TDBDataGrid::UpdateRowCount()
{
    const int rows = dataLink_->DataSetRows();
    if (dataLink_->Active() && rows > 0) {
        // One buffer more than the whole rows, for the row that is partly visible at the bottom.
        // NormalizeWindow and SetTop build on this.
        const int buffers = std::max(1, VisibleDataRows() + 1);
        dataLink_->SetBufferCount(buffers);
        SetRowCount(titleRows_ + rows);
    } else {
        // With no records or no open dataset one blank data row remains, so the cell cursor has a
        // place.
        SetRowCount(titleRows_ + 1);
    }
    SetFixedRows(titleRows_);
    // The base grid's own top row never leaves the first data row; scrolling is done by moving the
    // record window of the data link.
    SetTopRow(titleRows_);
}

// Restores the rules of the window after the dataset moved: the current record is on a whole row,
// and endShift_ is set only at the end of the data. Must run after the buffer count has been
// updated.
void TDBDataGrid::NormalizeWindow()
{
    TDGridDataLink& l = *dataLink_;
    const int n = l.DataSetRows(), b = l.BufferCount(), pos = l.DataSetPosition();
    if (!l.Active() || n == 0 || pos <= 0) {
        endShift_ = 0;
        return;
    }
    // The end shift holds only while the window touches the end and the current record is below
    // its first row.
    if (endShift_ && (l.FirstRecord() + b != n || l.ActiveRecord() == 0)) endShift_ = 0;
    // The last buffer row is partly visible: the current record never stays there.
    if (!endShift_ && n >= b && l.ActiveRecord() == b - 1) {
        // Below the last whole row the window moves on by one record. On the very last record it
        // cannot, so the picture is shifted by one row through endShift_ instead.
        if (pos < n - 1)
            l.MoveWindow(1);
        else
            endShift_ = 1;
    }
}

void TDBDataGrid::SetTop(int NewTop)
{
    TDGridDataLink& l = *dataLink_;
    const int n = l.DataSetRows(), b = l.BufferCount(), v = VisibleDataRows();
    NewTop = std::clamp(NewTop, 0, std::max(0, n - v));
    endShift_ = 0;
    int first = NewTop;
    // The window cannot begin late enough to run past the last record, so the missing part goes
    // into endShift_. With 100 records, 9 visible rows and 10 buffers, top 91 gives first = 90 and
    // a shift of 1.
    if (n >= b && first + b > n) {
        first = n - b;
        endShift_ = NewTop - first;
    }
    l.MoveWindow(first - l.FirstRecord());
}

// Turns the position in the record window into a grid row: the title row adds one, the end shift
// takes off the rows hidden above. SetActiveRow applies the shift the other way round.
int TDBDataGrid::ActiveGridRow() const
{
    return dataLink_->ActiveRecord() + titleRows_ - endShift_;
}

void TDBDataGrid::UpdateActiveRow()
{
    if (!dataLink_->Active()) return;
    const int r = ActiveGridRow();
    // The mark is raised just around FocusCell, so the cell move can be recognised as following
    // the dataset and not as a request to move it. Rows outside the grid are not focused.
    followingRow_ = true;
    if (r >= FixedRows() && r < RowCount()) FocusCell(Col(), r, false);
    followingRow_ = false;
}

void TDBDataGrid::UpdateScrollBar()
{
    // During a sort the record positions are in flux; Resort updates the bar afterwards.
    if (sorting_) return;
    QScrollBar* v = verticalScrollBar();
    const bool was = v->signalsBlocked();
    // Setting range and value would otherwise signal a change and come back as a scroll request.
    // The former state is restored, in case the signals were already blocked.
    v->blockSignals(true);
    if (!dataLink_->Active()) {
        v->setRange(0, 0);
        v->setPageStep(1);
    } else {
        const int n = dataLink_->DataSetRows(), vis = VisibleDataRows();
        // The platform's maximum is rows - 1 with a page of the visible rows; Qt's maximum is
        // the last top position.
        v->setRange(0, std::max(0, n - vis));
        v->setPageStep(vis);
        if (DataSet()->State() != TDataSetState::dsInsert) v->setValue(TopRecord());
    }
    v->blockSignals(was);
}

// Brings the view in line with the dataset without touching the columns. It does nothing while the
// link is locked, while the grid scrolls itself or while it is detached, so whoever ends such a
// state has to call it again.
void TDBDataGrid::Refresh()
{
    if (LinkLocked() || selfScrolling_ || frozen_) return;
    dataLink_->SyncWindow();
    HideCellHint();
    // The row count sets the number of buffers NormalizeWindow tests against, and the bar and the
    // active row read the resulting top; the order must stay.
    UpdateRowCount();
    NormalizeWindow();
    UpdateScrollBar();
    UpdateActiveRow();
    // The editor is reloaded only if the cell's text differs from the one it was opened with, so
    // typing is not disturbed by unrelated changes.
    if (EditorMode() && GetEditText(Col(), Row()) != editText_) InvalidateEditor();
    InvalidateGrid();
    DoDataChange();
}

// Draws a move of the window by Distance records, after the window itself has moved. The row is
// redrawn before and after UpdateActiveRow, since both the old and the new current row change
// their look.
void TDBDataGrid::Scroll(int Distance)
{
    HideCellHint();
    InvalidateRow(Row());
    UpdateScrollBar();
    UpdateActiveRow();
    InvalidateRow(Row());
    if (Distance != 0) {
        const bool ed = EditorMode();
        // The editor is hidden before the pixels are shifted, or its image would be moved along
        // with them.
        if (ed) HideEditor();
        if (std::abs(Distance) >= VisibleDataRows())
            InvalidateGrid();
        else {
            // A positive distance moves the rows up, hence the minus. A move of a whole page or
            // more shares no row with the old picture and is redrawn completely above.
            ScrollDataRows(-DefaultRowHeight() * Distance);
            if (indOffset_) InvalidateCol(0);
        }
        if (ed || HasOption(dgAlwaysShowEditor)) ShowEditor();
    }
}

void TDBDataGrid::LinkActive(bool Value)
{
    if (destroying_) return;
    endShift_ = 0;
    if (!Value) HideEditor();
    selected_->SetActive(Value);
    LayoutChanged();
    if (Value) {
        DoSort();
        // A dataset that was just opened is taken back to its start by its record number; one that
        // is merely being assigned, or is in another state than browsing, keeps its position.
        if (!assigningDataSet_ && DataSet()->State() == TDataSetState::dsBrowse)
            dataLink_->MoveBy(-DataSet()->RecNo());
        Refresh();
    }
    UpdateScrollBar();
    if (Value && HasOption(dgAlwaysShowEditor)) ShowEditor();
    DoDataChange();
}

void TDBDataGrid::DoDataChange()
{
    if (OnDataChange) OnDataChange(*this);
}

// Moves the window by Rows records and returns whether anything moved. With KeepRecord the current
// record stays unless it would leave the window; without it the record keeps its row on the
// screen.
bool TDBDataGrid::ScrollBy(int Rows, bool KeepRecord)
{
    TDGridDataLink& l = *dataLink_;
    if (!l.Active() || l.DataSetRows() == 0) return false;
    TDataSet* ds = DataSet();
    // Leaves edit or insert state before positions are read, since ending an insertion can change
    // the number of records.
    if (ds->State() == TDataSetState::dsInsert || ds->State() == TDataSetState::dsEdit) ds->CheckBrowseMode();
    const int n = l.DataSetRows(), v = VisibleDataRows(), top = TopRecord();
    const int pos = l.DataSetPosition();
    const int screenRow = pos - top;
    const int lastVisible = std::min(n - 1, top + v - 1);
    // Moves only the record while the window stands still. selfScrolling_ keeps the link's
    // notifications from drawing as well, and has to be cleared on an exception too.
    auto moveTo = [&](int target) {
        InvalidateRow(Row());
        selfScrolling_ = true;
        try {
            l.MoveBy(target - l.DataSetPosition());
        } catch (...) {
            selfScrolling_ = false;
            throw;
        }
        selfScrolling_ = false;
        UpdateActiveRow();
        InvalidateRow(Row());
    };
    // The window is already at the start, so only the current record can still move, to the first
    // one; the branch below does the same with the last visible record at the end.
    if (Rows < 0 && top == 0) {
        if (KeepRecord || screenRow == 0) return false;
        moveTo(0);
    } else if (Rows > 0 && top >= n - v) {
        if (KeepRecord || pos == lastVisible) return false;
        moveTo(lastVisible);
    } else {
        // With 100 records, 9 visible rows, top 20 and record 22, scrolling by 8 without
        // KeepRecord gives top 28 and record 30. Scrolling by 5 with it gives top 25, and the
        // record is drawn along to 25.
        const int newTop = std::clamp(top + Rows, 0, std::max(0, n - v));
        int target = KeepRecord ? std::clamp(pos, newTop, std::min(n - 1, newTop + v - 1))
                                : std::clamp(pos + (newTop - top), 0, n - 1);
        selfScrolling_ = true;
        try {
            // Moving the record may already move the window, so SetTop comes second and fixes the
            // exact top. Scroll then gets the distance really covered.
            l.MoveBy(target - pos);
            SetTop(newTop);
        } catch (...) {
            selfScrolling_ = false;
            throw;
        }
        selfScrolling_ = false;
        Scroll(TopRecord() - top);
    }
    DoDataChange();
    return true;
}

void TDBDataGrid::VerticalScrollAction(int action, int position)
{
    if (!dataLink_->Active()) return;
    TakeFocus();
    const int v = VisibleDataRows();
    TDataSet* ds = DataSet();
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd:
        ScrollBy(1, true);
        break;
    case QAbstractSlider::SliderSingleStepSub:
        ScrollBy(-1, true);
        break;
    case QAbstractSlider::SliderPageStepAdd:
        // A page is one row less than the visible rows, so the last row before the move stays in
        // view as the first one after it.
        ScrollBy(std::max(1, v - 1), false);
        break;
    case QAbstractSlider::SliderPageStepSub:
        ScrollBy(-std::max(1, v - 1), false);
        break;
    case QAbstractSlider::SliderToMinimum:
        ds->First();
        break;
    case QAbstractSlider::SliderToMaximum:
        ds->Last();
        break;
    case QAbstractSlider::SliderMove:
    case QAbstractSlider::SliderMove + 1000: {
        // A tracked move is ignored unless thumb tracking is on. On release the ends of the range
        // go to the first or last record itself; while tracking only the window moves.
        const bool tracking = action == QAbstractSlider::SliderMove;
        if (tracking && !HasOption(dgThumbTracking)) break;
        const int n = dataLink_->DataSetRows();
        if (position <= 0 && !tracking)
            ds->First();
        else if (position >= n - v && !tracking)
            ds->Last();
        else
            ScrollBy(position - TopRecord(), true);
        break;
    }
    default:
        break;
    }
    // Puts the thumb back to the real top, which may differ from the requested one.
    UpdateScrollBar();
}

bool TDBDataGrid::DoMouseWheel(Qt::KeyboardModifiers shift, int delta, QPoint pos)
{
    if (delta < 0) {
        // A handler that returns true has dealt with the wheel, and the grid does not scroll.
        // Otherwise each call scrolls by one row, whatever the size of delta.
        if (OnMouseWheelDown && OnMouseWheelDown(*this, shift, pos)) return true;
        return ScrollBy(1, true);
    }
    if (OnMouseWheelUp && OnMouseWheelUp(*this, shift, pos)) return true;
    return ScrollBy(-1, true);
}

void TDBDataGrid::resizeEvent(QResizeEvent* e)
{
    vcl::TCustomGrid::resizeEvent(e);
    // Layout requests during the resize are queued, as the sizes they would use are still
    // changing.
    ++updateLock_;
    if (dataLink_->Active()) {
        const int oldTop = TopRecord();
        UpdateRowCount();
        const int n = dataLink_->DataSetRows(), v = VisibleDataRows();
        // Records at the end that no longer fill the window pull the top up; a current record
        // that fell out of the window brings it back.
        int top = std::min(oldTop, std::max(0, n - v));
        const int pos = dataLink_->DataSetPosition();
        if (pos >= top + v) top = pos - v + 1;
        if (pos >= 0 && pos < top) top = pos;
        SetTop(top);
        NormalizeWindow();
        UpdateActiveRow();
        UpdateScrollBar();
    }
    AutoSizeLastColumn();
    InvalidateEditor();
    --updateLock_;
    InvalidateGrid();
}

// Grid row 3 below one title row with top record 20 is record 22, counted from 0.
int TDBDataGrid::GetCurrentRecordIndex() const
{
    return Row() + TopRecord() - titleRows_;
}

// Points the link at another data row for a while, so its values can be read. Row counts from 0
// without the title row. Only the first call saves the active record, with -2 meaning that nothing
// is saved, and RestoreActiveRecord has to follow.
void TDBDataGrid::SetActiveRow(int Row)
{
    if (savedActiveRow_ == -2) savedActiveRow_ = dataLink_->ActiveRecord();
    dataLink_->SetActiveRecord(Row + endShift_);
}

void TDBDataGrid::RestoreActiveRecord()
{
    if (savedActiveRow_ == -2) return;
    dataLink_->SetActiveRecord(-1);
    savedActiveRow_ = -2;
}

// Freezes the view: the picture and the dataset are taken first, then the link is locked. A second
// call does nothing, so the lock is taken just once.
void TDBDataGrid::DetachDataSet()
{
    if (frozen_) return;
    frozenPicture_ = viewport()->grab();
    frozenDataSet_ = dataSource_->DataSet();
    LockDataLink();
    frozen_ = true;
}

void TDBDataGrid::ReattachDataSet()
{
    if (!frozen_) return;
    // Cleared before Refresh, which does nothing while the grid is frozen or its link locked.
    frozen_ = false;
    frozenPicture_ = QPixmap();
    frozenDataSet_ = nullptr;
    UnlockDataLink();
    Refresh();
}

// Null when the cell cursor is on the indicator or beyond the last column, as in a grid without
// columns.
TDBDataGridColumn* TDBDataGrid::SelectedColumn()
{
    const int i = Col() - indOffset_;
    return i >= 0 && i < columns_->Count() ? &(*columns_)[i] : nullptr;
}

TField* TDBDataGrid::SelectedField()
{
    TDBDataGridColumn* c = SelectedColumn();
    return c ? c->Field() : nullptr;
}

void TDBDataGrid::ColumnChanged(TDBDataGridColumn* C)
{
    if (loading_) return;
    // The layout that ends the update covers this column too.
    if (layoutLock_ > 0 || columns_->UpdateCount() > 0) return;
    const int i = columns_->IndexOf(C);
    if (i < 0) return;
    // Read before WrapTitle, which overwrites it.
    const int oldHeight = C->Title().WrappedHeight;
    WrapTitle(*C);
    SetColWidth(i + indOffset_, C->Visible() ? C->Width() : 0);
    InvalidateCol(i + indOffset_);
    // A title that got taller or shorter (a caption of more lines) changes the title row.
    if (titleRows_ && C->Visible() && C->Title().WrappedHeight != oldHeight) InternalLayout();
}

void TDBDataGrid::TopLeftChanged()
{
    InvalidateEditor();
}

void TDBDataGrid::ColumnMoved(int from, int to)
{
    const int f = from - indOffset_, t = to - indOffset_;
    if (f < 0 || t < 0) return;
    const int oldSort = sortColumn_;
    // The reference stays valid through Move, because only the owning pointer changes its place in
    // the list.
    TDBDataGridColumn& moved = (*columns_)[f];
    TField* field = moved.Field();
    TField* atTarget = t < columns_->Count() ? (*columns_)[t].Field() : nullptr;
    // The target's field index has to be read before the columns change places.
    const int targetField = atTarget ? atTarget->Index() : -1;
    // Raising the count directly and dropping the pending mark afterwards keeps Move from laying
    // out; the one layout follows at the end, when field order and sort column are right again.
    columns_->updateCount_++;
    columns_->Move(f, t);
    columns_->updateCount_--;
    columns_->pendingLayout_ = false;
    if (moved.IsPassthrough() && field && dataLink_->Active() && targetField >= 0) {
        // The field moves to the field index of the target position.
        LockDataLink();
        if (targetField != field->Index()) field->SetIndex(targetField);
        UnlockDataLink();
    }
    if (sorted_ && !HasOption(dgTitleNotButtons) && oldSort >= 0) {
        // The sort mark follows its column. If column 3 is sorted and column 1 moves to 4, the
        // sorted column slides to 2; a column moved from behind it to its place or before pushes
        // it one to the right.
        if (oldSort == f)
            sortColumn_ = t;
        else if (f < oldSort && t >= oldSort)
            --sortColumn_;
        else if (f > oldSort && t <= oldSort)
            ++sortColumn_;
    }
    InternalLayout();
    if (OnColumnMoved) OnColumnMoved(*this, f, t);
}

// Called after the grid's widths changed, to carry them back to the columns. width_ is written
// directly, since SetWidth would call back into the grid for each column.
void TDBDataGrid::ColWidthsChanged()
{
    ++updateLock_;
    for (int i = 0; i < columns_->Count(); ++i) {
        TDBDataGridColumn& c = (*columns_)[i];
        const int w = ColWidth(i + indOffset_);
        if (c.Visible() && w != c.Width()) {
            c.width_ = w;
            c.assigned_ |= TDBDataGridColumn::cvWidth;
            // A default column keeps the width in its field, so that the column made for the
            // field after the dataset's next layout change has it too.
            if (c.IsPassthrough())
                if (TField* f = c.Field()) {
                    // The link is locked so that the field's change does not come back as a layout
                    // that replaces the columns during this loop.
                    LockDataLink();
                    f->SetDisplayWidth(c.WidthInChars(w));
                    UnlockDataLink();
                }
            WrapTitle(c);
        }
    }
    --updateLock_;
    // After the loop and with the lock lowered, one layout settles the title height and the last
    // column.
    LayoutChanged();
    if (OnColWidthsChanged) OnColWidthsChanged(*this);
}

} // namespace kastelo
