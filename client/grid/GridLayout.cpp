/*
 * Stores a grid's layout as one text value in a settings section and reads it back. Each column
 * gives an entry "field;width;visible;position;caption;title alignment;alignment;font
 * colour/background" closed by "|", and empty places mean that nothing is stored for that part.
 * The sort is kept apart, under the same key with "_SortedField" added. SaveGridLayout and
 * LoadGridLayout must agree on the order of the places, since the parts are recognised by position
 * alone, and on the alignment numbers, which the two small helpers convert in opposite directions.
 */
#include "client/grid/GridLayout.h"

#include "platform/db/Collation.h"

namespace kastelo
{

namespace
{

// On text that is not a number v keeps its old value, so callers can preload it with a fallback.
bool ToInt(const QString& s, int& v)
{
    bool ok = false;
    const int n = s.trimmed().toInt(&ok);
    if (ok) v = n;
    return ok;
}

int AlignmentNumber(TAlignment a)
{
    switch (a) {
    case TAlignment::taRightJustify:
        return 1;
    case TAlignment::taCenter:
        return 2;
    default:
        return 0;
    }
}

// Reverses AlignmentNumber for 0, 1 and 2; a stored 7, say, gives the fallback.
TAlignment AlignmentOf(int n, TAlignment fallback)
{
    switch (n) {
    case 0:
        return TAlignment::taLeftJustify;
    case 1:
        return TAlignment::taRightJustify;
    case 2:
        return TAlignment::taCenter;
    default:
        return fallback;
    }
}

// A missing value and an empty one both come back as an empty string, which the callers treat as
// nothing stored.
QString ReadText(const TSettingsSection& S, const QString& Name)
{
    const Variant v = S.ReadValueDef(Name.toStdString(), Variant::Null());
    if (v.IsNull() || v.IsEmpty()) return {};
    return QString::fromStdString(v.AsString());
}

} // namespace

// When two columns show the same field, the one further to the front is found.
int FindColumnIndex(TDBDataGrid& Grid, const QString& FieldName)
{
    TDBDataGridColumns& cols = Grid.Columns();
    for (int i = 0; i < cols.Count(); ++i)
        if (CollateText(cols[i].FieldName().toStdString(), FieldName.toStdString(), true) == 0) return i;
    return -1;
}

bool LoadGridLayout(TDBDataGrid& Grid, const TSettingsSection& Section, unsigned Flags, const QString& Name)
{
    const QString key = Name.isEmpty() ? Grid.objectName() : Name;
    const QString text = ReadText(Section, key);
    TDBDataGridColumns& cols = Grid.Columns();
    // Each existing column counts once; created columns do not count (the count stays exact).
    std::vector<TDBDataGridColumn*> unmatched;
    for (int i = 0; i < cols.Count(); ++i)
        unmatched.push_back(&cols[i]);
    cols.BeginUpdate();
    try {
        for (const QString& entry : text.split('|', Qt::SkipEmptyParts)) {
            const QStringList f = entry.split(';');
            QString name;
            // The first piece that is not empty names the field; an entry made only of separators
            // is skipped.
            for (const QString& w : f)
                if (!w.isEmpty()) {
                    name = w;
                    break;
                }
            if (name.isEmpty()) continue;
            // Searched anew for each entry, because SetIndex and Add change the positions while
            // the loop runs.
            int idx = FindColumnIndex(Grid, name);
            TDBDataGridColumn* col = idx >= 0 ? &cols[idx] : nullptr;
            if (!col && (Flags & glCreateColumns)) {
                TDataSet* ds = Grid.DataSet();
                // The field check needs an open dataset; with none, or a closed one, the column is
                // created even under glCreateOnlyExisting.
                const bool skip = (Flags & glCreateOnlyExisting) && ds && ds->Active() &&
                                  !ds->FindField(name.toStdString());
                if (!skip) {
                    col = &cols.Add();
                    col->SetFieldName(name);
                }
            }
            if (!col) continue;
            unmatched.erase(std::remove(unmatched.begin(), unmatched.end(), col), unmatched.end());
            // Trailing empty places are cut off when saving, so a short entry is normal and a
            // missing place reads as empty.
            auto field = [&](int i) { return i < f.size() ? f[i] : QString(); };
            int n = 0;
            if (Flags & glWidths) {
                // Starts from the current width, so a missing or unreadable number changes
                // nothing. A stored 20000 is cut to 10000, and 0, 1 or a negative width is
                // ignored.
                n = col->Width();
                ToInt(field(1), n);
                n = std::min(n, 10000);
                if (n > 1) col->SetWidth(n);
            }
            // Numbers other than 0 and 1 leave the visibility alone.
            if ((Flags & glVisibility) && ToInt(field(2), n)) {
                if (n == 0) col->SetVisible(false);
                if (n == 1) col->SetVisible(true);
            }
            // A position outside the present columns is ignored: with 5 columns 0 to 4 are
            // accepted. Columns move at once, so the order of the entries matters as well as their
            // numbers.
            if ((Flags & glOrder) && ToInt(field(3), n) && n >= 0 && n < cols.Count()) col->SetIndex(n);
            if ((Flags & glCaptions) && !field(4).isEmpty()) col->Title().SetCaption(field(4));
            if ((Flags & glTitleAlignment) && !field(5).isEmpty()) {
                n = AlignmentNumber(col->Title().Alignment());
                ToInt(field(5), n);
                col->Title().SetAlignment(AlignmentOf(n, col->Title().Alignment()));
            }
            if ((Flags & glAlignment) && !field(6).isEmpty()) {
                n = AlignmentNumber(col->Alignment());
                ToInt(field(6), n);
                col->SetAlignment(AlignmentOf(n, col->Alignment()));
            }
            if ((Flags & glColors) && !field(7).isEmpty()) {
                // The text "255/0" sets the font colour to 255 and the background to 0; with "255"
                // alone the background stays.
                const QStringList c = field(7).split('/', Qt::SkipEmptyParts);
                if (c.size() > 0 && ToInt(c[0], n)) col->SetFontColor(n);
                if (c.size() > 1 && ToInt(c[1], n)) col->SetColor(n);
            }
        }
    } catch (...) {
        cols.EndUpdate();
        throw;
    }
    cols.EndUpdate();
    if (Flags & glSort) {
        const QString sort = ReadText(Section, key + "_SortedField");
        if (!sort.isEmpty()) {
            const QStringList parts = sort.split('|');
            Grid.SetSortedFields(parts.value(0));
            // Just "D" means descending. The text "host|D" sorts by host downwards, while "host"
            // without a second part sorts upwards.
            Grid.SetSortOrder(parts.value(1) == "D" ? TSortOrder::dsDescending : TSortOrder::dsAscending);
        } else {
            Grid.SetSortOrder(TSortOrder::dsAscending);
            Grid.SetSortedFields(QString());
        }
    }
    const int left = static_cast<int>(unmatched.size());
    // With 5 columns and no stored text 5 are left, which gives true; if entries match 2 of them,
    // 3 are left and the result is false.
    return left == 0 || left == cols.Count();
}

void SaveGridLayout(TDBDataGrid& Grid, TSettingsSection& Section, unsigned Flags,
                    const TSetupColumns* Defaults)
{
    TDBDataGridColumns& cols = Grid.Columns();
    const std::string key = Grid.objectName().toStdString();
    QString value;
    TDBDataGridColumn* firstVisible = nullptr;
    const TColor gridFont = vcl::ColorToRGB(Grid.FontColor()), gridColor = vcl::ColorToRGB(Grid.Color());
    for (int i = 0; i < cols.Count(); ++i) {
        TDBDataGridColumn& c = cols[i];
        if (!firstVisible && c.Visible()) firstVisible = &c;
        // Without an entry in Defaults d is null, and the comparisons below then count every part
        // as different.
        const TSetupColumn* d = Defaults ? Defaults->FindColumn(c.FieldName()) : nullptr;
        const unsigned a = c.AssignedValues();
        QString e = c.FieldName() + ";";
        // Only a width set on the column itself is stored. The comparison is in characters, as in
        // Defaults, but the number written is in pixels, as LoadGridLayout expects.
        if ((Flags & glWidths) && (a & TDBDataGridColumn::cvWidth) &&
            (!d || c.WidthInChars(c.Width()) != d->Width))
            e += QString::number(c.Width());
        e += ";";
        if ((Flags & glVisibility) && (!d || c.Visible() != d->Visible)) e += c.Visible() ? "1" : "0";
        e += ";";
        if ((Flags & glOrder) && (!d || Defaults->IndexOf(d) != i)) e += QString::number(i);
        e += ";";
        // The format has no escapes: a caption holding ";" or "|" would split its entry, so it
        // is left out (the column keeps its default caption when read back).
        if ((Flags & glCaptions) && !c.Title().Caption().contains(';') &&
            !c.Title().Caption().contains('|') && (!d || c.Title().Caption() != d->Caption))
            e += c.Title().Caption();
        e += ";";
        if ((Flags & glTitleAlignment) && (a & TDBDataGridColumn::cvTitleAlignment))
            e += QString::number(AlignmentNumber(c.Title().Alignment()));
        e += ";";
        if ((Flags & glAlignment) && (a & TDBDataGridColumn::cvAlignment) &&
            (!d || c.Alignment() != d->Alignment))
            e += QString::number(AlignmentNumber(c.Alignment()));
        e += ";";
        if ((Flags & glColors) &&
            (vcl::ColorToRGB(c.FontColor()) != gridFont || vcl::ColorToRGB(c.Color()) != gridColor))
            e += QString("%1/%2").arg(c.FontColor()).arg(c.Color());
        // With position 1 as the only stored part, "host;;;1;;;;" shrinks to "host;;;1". If
        // nothing was stored just "host" remains, and having no separator it is left out of the
        // value.
        while (e.size() > 1 && e.endsWith(';'))
            e.chop(1);
        if (e.contains(';')) value += e + "|";
    }
    // A layout with nothing to store removes the old value, so an earlier layout does not come
    // back at the next load.
    if (value.isEmpty())
        Section.DeleteValue(key);
    else
        Section.WriteValue(key, Variant(value.toStdString()));
    if ((Flags & glSort) && !Grid.SortedFields().isEmpty()) {
        // Ascending order on the first visible column counts as the default and is not stored; its
        // old value is deleted instead.
        const bool isDefault = firstVisible &&
                               CollateText(firstVisible->FieldName().toStdString(),
                                           Grid.SortedFields().toStdString(), true) == 0 &&
                               Grid.SortOrder() == TSortOrder::dsAscending;
        if (isDefault)
            Section.DeleteValue(key + "_SortedField");
        else
            Section.WriteValue(key + "_SortedField",
                               Variant((Grid.SortedFields() + "|" +
                                        (Grid.SortOrder() == TSortOrder::dsDescending ? "D" : "A"))
                                           .toStdString()));
    }
}

} // namespace kastelo
