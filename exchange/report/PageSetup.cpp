/*
 * Carries page set-up values between an ini file and Qt's page layout. Margins are held in units
 * of 1/36 cm and paper sizes in tenths of a millimetre, so the conversions to and from QPageLayout
 * go through centimetres and millimetres. Loading fills in a structure the caller has already
 * given its defaults.
 */
#include "exchange/report/PageSetup.h"

#include "platform/rtl/Exception.h"
#include "platform/win/IniFile.h"

#include <QPageSize>
#include <QSizeF>

#include <cmath>

namespace kastelo
{

namespace
{

struct TPaper {
    int Code;
    QPageSize::PageSizeId Id;
};
// The codes are the Windows paper numbers; both conversions search this table, so a paper added
// here works in both directions.
constexpr TPaper kPapers[] = {
    {1, QPageSize::Letter}, {5, QPageSize::Legal}, {8, QPageSize::A3},
    {9, QPageSize::A4},     {11, QPageSize::A5},
};

// A missing or empty value gives the default. Otherwise the whole text must be a number within a
// million either way: stol would stop at the letters of "12cm", which the comparison with used
// refuses.
int ReadNumber(TIniFile& Ini, const std::string& Section, const char* Key, int Def)
{
    const std::string text = Ini.ReadString(Section, Key, "");
    if (text.empty()) return Def;
    try {
        std::size_t used = 0;
        const long v = std::stol(text, &used);
        if (used == text.size() && v >= -1000000 && v <= 1000000) return int(v);
    } catch (const std::exception&) {
    }
    throw Exception("The page set-up value '" + std::string(Key) + "' is not a number: " + text);
}

} // namespace

// 36 units make one centimetre, so 72 units are 2 cm.
double MarginUnitsToCm(int Units)
{
    return Units * 5.0 / 180.0;
}

// Rounds to the nearest unit: 2.54 cm is 91.44 units and becomes 91.
int CmToMarginUnits(double Cm)
{
    return int(std::lround(Cm * 180.0 / 5.0));
}

// Keys that are absent leave the member as it was. A bad value throws, and the members read before
// it are then already changed.
void LoadPageSetup(TIniFile& Ini, const std::string& Name, int PageNo, TPageSetupValues& V)
{
    // A positive page number is appended to the section name, so page 2 of "Page" is "Page2";
    // SavePageSetup must build the name in the same way.
    const std::string s = PageNo > 0 ? Name + std::to_string(PageNo) : Name;
    V.LeftMargin = ReadNumber(Ini, s, "LeftMargin", V.LeftMargin);
    V.RightMargin = ReadNumber(Ini, s, "RightMargin", V.RightMargin);
    V.TopMargin = ReadNumber(Ini, s, "TopMargin", V.TopMargin);
    V.BottomMargin = ReadNumber(Ini, s, "BottomMargin", V.BottomMargin);
    V.Orientation = ReadNumber(Ini, s, "Orientation", V.Orientation) ? 1 : 0;
    V.Width = ReadNumber(Ini, s, "Width", V.Width);
    V.Length = ReadNumber(Ini, s, "Length", V.Length);
    V.Size = ReadNumber(Ini, s, "Size", V.Size);
}

void SavePageSetup(TIniFile& Ini, const std::string& Name, int PageNo, const TPageSetupValues& V)
{
    const std::string s = PageNo > 0 ? Name + std::to_string(PageNo) : Name;
    // Erasing first removes keys of the section that are not written below.
    Ini.EraseSection(s);
    Ini.WriteInteger(s, "LeftMargin", V.LeftMargin);
    Ini.WriteInteger(s, "RightMargin", V.RightMargin);
    Ini.WriteInteger(s, "TopMargin", V.TopMargin);
    Ini.WriteInteger(s, "BottomMargin", V.BottomMargin);
    Ini.WriteInteger(s, "Orientation", V.Orientation);
    Ini.WriteInteger(s, "Width", V.Width);
    Ini.WriteInteger(s, "Length", V.Length);
    Ini.WriteInteger(s, "Size", V.Size);
}

QPageLayout ToPageLayout(const TPageSetupValues& V)
{
    QPageSize size(QPageSize::A4);
    bool known = false;
    for (const auto& p : kPapers)
        if (p.Code == V.Size) {
            size = QPageSize(p.Id);
            known = true;
        }
    // The stored dimensions count only for a code not in the table: 2100 by 2970 gives 210 by 297
    // mm. Without usable dimensions the paper stays A4.
    if (!known && V.Width > 0 && V.Length > 0)
        size = QPageSize(QSizeF(V.Width / 10.0, V.Length / 10.0), QPageSize::Millimeter);
    // QMarginsF takes left, top, right, bottom, unlike the order of the ini keys; the factor 10
    // turns centimetres into millimetres.
    const QMarginsF margins(MarginUnitsToCm(V.LeftMargin) * 10, MarginUnitsToCm(V.TopMargin) * 10,
                            MarginUnitsToCm(V.RightMargin) * 10, MarginUnitsToCm(V.BottomMargin) * 10);
    return QPageLayout(size, V.Orientation ? QPageLayout::Landscape : QPageLayout::Portrait, margins,
                       QPageLayout::Millimeter);
}

TPageSetupValues FromPageLayout(const QPageLayout& L)
{
    TPageSetupValues v;
    // Stays in place when no table entry matches; width and length below then describe the paper.
    v.Size = kPaperUserSize;
    for (const auto& p : kPapers)
        if (p.Id == L.pageSize().id()) v.Size = p.Code;
    const QSizeF mm = L.pageSize().size(QPageSize::Millimeter);
    v.Width = int(std::lround(mm.width() * 10));
    v.Length = int(std::lround(mm.height() * 10));
    v.Orientation = L.orientation() == QPageLayout::Landscape ? 1 : 0;
    const QMarginsF m = L.margins(QPageLayout::Millimeter);
    v.LeftMargin = CmToMarginUnits(m.left() / 10);
    v.RightMargin = CmToMarginUnits(m.right() / 10);
    v.TopMargin = CmToMarginUnits(m.top() / 10);
    v.BottomMargin = CmToMarginUnits(m.bottom() / 10);
    return v;
}

} // namespace kastelo
