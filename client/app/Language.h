#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kastelo
{

class TCustomSettings;

// The program's own language: English (United States).
inline constexpr uint32_t kNativeLocaleId = 0x0409;
inline constexpr const char* kNativeLanguageCode = "EXE";

// The Windows locale id of a POSIX locale name ("de_DE.UTF-8", "pt_BR", "fr"); 0 when unknown.
uint32_t LocaleIdFromName(const std::string& Name);
// The user's default locale id (LC_ALL, LC_MESSAGES, LANG), or the native one.
uint32_t UserDefaultLocaleId();

// "EXE" for the native locale; else the locale's abbreviated language name (three letters, such
// as "DEU"), cut to two letters for a bare primary language id; empty when unknown.
std::string LanguageIdToCode(uint32_t LocaleId);

// Chooses and loads the user-interface language: the "Language" value of section "Options", else
// the machine key's "Language" value, else the user's locale (its exact language when the folder
// has it, else its primary language). Language files are "<code>.qm" in LanguageFolder (empty:
// the folder "Lang" beside the program). Every error is swallowed: the native language stays.
// Returns the code switched to, or empty.
std::string LoadLanguage(TCustomSettings* Settings, const std::string& MachineKey,
                         const std::string& LanguageFolder, const std::string& UnpackFolder);

// The folder of the translation files when set (tests, installations with their own place);
// empty: "Lang" beside the program.
std::string& TranslationFolder();
// The POSIX name of a locale id ("de_DE"; "de" for a bare primary language id); empty when unknown.
std::string LocaleNameOfId(uint32_t LocaleId);
// The locale id of a language code ("DEU", "DE", "EXE"); 0 when unknown.
uint32_t LocaleIdOfCode(const std::string& Code);
// The language in use now: the native one until a translation was loaded.
uint32_t CurrentLocaleId();
// The languages offered: the native one, then one per translation file of the folder that
// LoadLanguage last used (by code), in the folder's name order.
std::vector<uint32_t> AvailableLanguages();
// Switches to a language at once (every open window receives QEvent::LanguageChange). False,
// and nothing changed, when its translation cannot be loaded.
bool SwitchLanguage(uint32_t LocaleId);

// The font character set of the current language (text is Unicode here: DEFAULT_CHARSET).
inline constexpr int kDefaultCharset = 1;
int LanguageCharset();

} // namespace kastelo
