/*
 * Chooses the language of the user interface and installs its Qt translation file. LoadLanguage
 * settles on a code from the settings, the machine's registry key or the environment, in that
 * order, and Install swaps the translator. The folder and code in use are kept in function-level
 * statics, which AvailableLanguages, SwitchLanguage and CurrentLocaleId read later. One table
 * links locale names, locale ids and the abbreviations that name the .qm files.
 */
#include "client/app/Language.h"

#include "core/common/FileUtils.h"
#include "core/settings/CustomSettings.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Registry.h"

#include <QCoreApplication>
#include <QTranslator>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace kastelo
{

namespace
{

// The row order matters: a lookup by language alone takes the first row of that language, so
// German without a country resolves through de_DE, not de_CH or de_AT.
struct TLocale {
    const char* Name; // language_TERRITORY
    uint32_t Id;
    const char* Abbrev;
};

// Locale ids and abbreviated language names of the languages a translation is likely for.
constexpr TLocale kLocales[] = {
    {"ar_SA", 0x0401, "ARA"}, {"bg_BG", 0x0402, "BGR"}, {"ca_ES", 0x0403, "CAT"}, {"zh_TW", 0x0404, "CHT"},
    {"cs_CZ", 0x0405, "CSY"}, {"da_DK", 0x0406, "DAN"}, {"de_DE", 0x0407, "DEU"}, {"el_GR", 0x0408, "ELL"},
    {"en_US", 0x0409, "ENU"}, {"es_ES", 0x0C0A, "ESN"}, {"fi_FI", 0x040B, "FIN"}, {"fr_FR", 0x040C, "FRA"},
    {"he_IL", 0x040D, "HEB"}, {"hu_HU", 0x040E, "HUN"}, {"is_IS", 0x040F, "ISL"}, {"it_IT", 0x0410, "ITA"},
    {"ja_JP", 0x0411, "JPN"}, {"ko_KR", 0x0412, "KOR"}, {"nl_NL", 0x0413, "NLD"}, {"nb_NO", 0x0414, "NOR"},
    {"pl_PL", 0x0415, "PLK"}, {"pt_BR", 0x0416, "PTB"}, {"ro_RO", 0x0418, "ROM"}, {"ru_RU", 0x0419, "RUS"},
    {"hr_HR", 0x041A, "HRV"}, {"sk_SK", 0x041B, "SKY"}, {"sv_SE", 0x041D, "SVE"}, {"th_TH", 0x041E, "THA"},
    {"tr_TR", 0x041F, "TRK"}, {"uk_UA", 0x0422, "UKR"}, {"sl_SI", 0x0424, "SLV"}, {"et_EE", 0x0425, "ETI"},
    {"lv_LV", 0x0426, "LVI"}, {"lt_LT", 0x0427, "LTH"}, {"vi_VN", 0x042A, "VIT"}, {"zh_CN", 0x0804, "CHS"},
    {"de_CH", 0x0807, "DES"}, {"en_GB", 0x0809, "ENG"}, {"es_MX", 0x080A, "ESM"}, {"fr_BE", 0x080C, "FRB"},
    {"it_CH", 0x0810, "ITS"}, {"nl_BE", 0x0813, "NLB"}, {"pt_PT", 0x0816, "PTG"}, {"sr_RS", 0x081A, "SRL"},
    {"de_AT", 0x0C07, "DEA"}, {"en_AU", 0x0C09, "ENA"}, {"fr_CA", 0x0C0C, "FRC"}, {"en_CA", 0x1009, "ENC"},
};

// The low ten bits of a locale id are the language, the rest the regional variant: 0x0C07 (de_AT)
// gives 0x0007.
uint32_t PrimaryOf(uint32_t Id)
{
    return Id & 0x3FF;
}

// Holds the translator because Qt does not take ownership of an installed one; it must live as
// long as it is in use.
std::unique_ptr<QTranslator>& Installed()
{
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

std::string& CurrentCode()
{
    static std::string code = kNativeLanguageCode;
    return code;
}

std::string& UsedFolder()
{
    static std::string folder;
    return folder;
}

// An explicit folder wins, then the one set through TranslationFolder, then "Lang" in the program
// folder.
std::string DefaultFolder(const std::string& Folder)
{
    if (!Folder.empty()) return Folder;
    if (!TranslationFolder().empty()) return TranslationFolder();
    return GetProgramFolder() + "Lang";
}

// Installs the translation of Code from Folder ("EXE": none); false when it cannot be loaded.
bool Install(const std::string& Folder, const std::string& Code)
{
    // The native texts need no file, so removing the current translator is enough.
    if (Code == kNativeLanguageCode) {
        if (Installed()) QCoreApplication::removeTranslator(Installed().get());
        Installed().reset();
        CurrentCode() = Code;
        return true;
    }
    auto translator = std::make_unique<QTranslator>();
    // Loaded before the old translator is removed, so a missing or unreadable file leaves the
    // current language in place.
    if (!translator->load(QString::fromStdString(Folder + "/" + Code + ".qm"))) return false;
    if (Installed()) QCoreApplication::removeTranslator(Installed().get());
    QCoreApplication::installTranslator(translator.get());
    // This assignment destroys the previous translator, which is why it was taken out of the
    // application first.
    Installed() = std::move(translator);
    CurrentCode() = Code;
    return true;
}

std::string ReadOptionsLanguage(TCustomSettings& Settings)
{
    if (!Settings.OpenSection("Options") && !Settings.OpenSection("\\Options")) return {};
    const Variant v = Settings.Section().ReadValue("Language");
    return v.IsNull() ? std::string("\x01") : VarToStr(v); // "\x01": no such value
}

} // namespace

uint32_t LocaleIdFromName(const std::string& Name)
{
    // Cuts off the character set and the modifier: "de_DE.UTF-8@euro" becomes "de_DE".
    std::string n = Name.substr(0, Name.find_first_of(".@"));
    if (n.empty() || n == "C" || n == "POSIX") return 0;
    for (const auto& l : kLocales)
        if (SameText(l.Name, n)) return l.Id;
    // No exact row, so the language part decides: "de_LU" is not in the table and gives 0x0007,
    // German without a country.
    const std::string language = n.substr(0, n.find('_'));
    for (const auto& l : kLocales)
        if (SameText(std::string(l.Name).substr(0, 2), language)) return PrimaryOf(l.Id);
    return 0;
}

uint32_t UserDefaultLocaleId()
{
    // The usual POSIX precedence. The first variable that is not empty decides, even when its name
    // is unknown: LC_ALL=C gives the native language without a look at LANG.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) {
            const uint32_t id = LocaleIdFromName(v);
            return id ? id : kNativeLocaleId;
        }
    }
    return kNativeLocaleId;
}

std::string LanguageIdToCode(uint32_t LocaleId)
{
    if (LocaleId == kNativeLocaleId) return kNativeLanguageCode;
    // An id without regional bits asks for the language alone and gets a two-letter code: 0x0007
    // gives "DE", while 0x0C07 gives "DEA". An id of 0 matches no row and gives an empty code.
    const bool bare = LocaleId == PrimaryOf(LocaleId);
    for (const auto& l : kLocales) {
        if (l.Id == LocaleId || (bare && PrimaryOf(l.Id) == LocaleId)) {
            std::string abbrev = l.Abbrev;
            return bare ? abbrev.substr(0, 2) : abbrev;
        }
    }
    return {};
}

std::string LoadLanguage(TCustomSettings* Settings, const std::string& MachineKey,
                         const std::string& LanguageFolder, const std::string& UnpackFolder)
{
    (void)UnpackFolder; // translations are read in place; nothing is unpacked
    try {
        namespace fs = std::filesystem;
        const std::string folder = DefaultFolder(LanguageFolder);
        // Recorded before the folder is checked, so later calls to AvailableLanguages and
        // SwitchLanguage look in the same place even if nothing is loaded now.
        UsedFolder() = folder;
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) return {};
        auto has = [&](const std::string& code) {
            return !code.empty() && fs::is_regular_file(folder + "/" + code + ".qm", ec);
        };

        std::string code;
        std::string stored = Settings ? ReadOptionsLanguage(*Settings) : std::string("\x01");
        // A stored choice is final: if its file is missing, the result is empty and neither the
        // registry nor the environment is tried.
        if (stored != "\x01") {
            code = stored;
        } else {
            if (!MachineKey.empty()) {
                TRegistry reg(KEY_READ);
                reg.SetRootKey(HKEY_LOCAL_MACHINE);
                if (reg.OpenKeyReadOnly(MachineKey) && reg.ValueExists("Language"))
                    code = reg.ReadString("Language");
            }
            // Reached with an empty code when the machine key is not given, cannot be opened or
            // names no language.
            if (code.empty()) {
                const uint32_t id = UserDefaultLocaleId();
                const std::string exact = LanguageIdToCode(id);
                // Prefers the regional file and falls back to the plain language: for de_AT it
                // takes "DEA.qm" if present, otherwise "DE".
                code = has(exact) || exact == kNativeLanguageCode ? exact : LanguageIdToCode(PrimaryOf(id));
            }
        }
        if (code.empty()) return {};
        if (code != kNativeLanguageCode && !has(code)) return {};
        return Install(folder, code) ? code : std::string();
    } catch (...) {
        return {};
    }
}

// Returns a reference, so callers set the folder by assigning to it. While it is empty,
// DefaultFolder passes it over.
std::string& TranslationFolder()
{
    static std::string folder;
    return folder;
}

std::string LocaleNameOfId(uint32_t LocaleId)
{
    // As in LanguageIdToCode, an id without regional bits gives the language alone: 0x0C07 gives
    // "de_AT", 0x0007 gives "de".
    const bool bare = LocaleId == PrimaryOf(LocaleId);
    for (const auto& l : kLocales) {
        if (l.Id == LocaleId) return l.Name;
        if (bare && PrimaryOf(l.Id) == LocaleId) return std::string(l.Name).substr(0, 2);
    }
    return {};
}

// The way back from LanguageIdToCode, ignoring case: "DEA" gives 0x0C07 and the two-letter "DE"
// gives 0x0007. A code not in the table gives 0.
uint32_t LocaleIdOfCode(const std::string& Code)
{
    if (SameText(Code, kNativeLanguageCode)) return kNativeLocaleId;
    for (const auto& l : kLocales) {
        if (SameText(l.Abbrev, Code)) return l.Id;
        if (Code.size() == 2 && SameText(std::string(l.Abbrev).substr(0, 2), Code)) return PrimaryOf(l.Id);
    }
    return 0;
}

uint32_t CurrentLocaleId()
{
    const uint32_t id = LocaleIdOfCode(CurrentCode());
    // A translation may be installed under a code that the table does not know; the native id then
    // stands in.
    return id ? id : kNativeLocaleId;
}

std::vector<uint32_t> AvailableLanguages()
{
    // The native language needs no file, so it is listed first even when the folder is missing or
    // empty.
    std::vector<uint32_t> ids{kNativeLocaleId};
    namespace fs = std::filesystem;
    const std::string folder = UsedFolder().empty() ? DefaultFolder({}) : UsedFolder();
    std::error_code ec;
    std::vector<std::string> codes;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".qm" && it->is_regular_file(ec))
            codes.push_back(it->path().stem().string());
    // A directory is listed in no particular order; sorting keeps the result the same from call to
    // call.
    std::sort(codes.begin(), codes.end());
    for (const std::string& c : codes)
        if (const uint32_t id = LocaleIdOfCode(c); id && std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    return ids;
}

bool SwitchLanguage(uint32_t LocaleId)
{
    const std::string code = LanguageIdToCode(LocaleId);
    // An id outside the table fails before anything is touched. A failed load below also keeps the
    // current language, because Install removes the old translator last.
    if (code.empty()) return false;
    try {
        return Install(UsedFolder().empty() ? DefaultFolder({}) : UsedFolder(), code);
    } catch (...) {
        return false;
    }
}

int LanguageCharset()
{
    return kDefaultCharset;
}

} // namespace kastelo
