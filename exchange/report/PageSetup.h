#pragma once
// The page set-up of a report as it is stored: a paper size code (1 Letter, 5 Legal, 8 A3, 9 A4,
// 11 A5, 256 a size of its own), the paper's width and length in tenths of a millimetre (for 256),
// the orientation (0 portrait, 1 landscape) and the margins in units of which 36 make a centimetre.
#include <QPageLayout>

#include <string>

namespace kastelo
{

class TIniFile;

struct TPageSetupValues {
    int Size = 9;
    int Width = 2100;
    int Length = 2970;
    int Orientation = 0;
    int LeftMargin = 36, RightMargin = 36, TopMargin = 36, BottomMargin = 36;
    bool operator==(const TPageSetupValues&) const = default;
};

inline constexpr int kPaperUserSize = 256;

// Centimetres of margin units (cm = units x 5 / 180) and back.
double MarginUnitsToCm(int Units);
int CmToMarginUnits(double Cm);

// The section "Name" (with the page number appended when above 0); missing keys keep the current
// values. A value that is not a number raises Exception naming the key.
void LoadPageSetup(TIniFile& Ini, const std::string& Name, int PageNo, TPageSetupValues& Values);
void SavePageSetup(TIniFile& Ini, const std::string& Name, int PageNo, const TPageSetupValues& Values);

QPageLayout ToPageLayout(const TPageSetupValues& Values);
TPageSetupValues FromPageLayout(const QPageLayout& Layout);

} // namespace kastelo
