#pragma once
#include <cstdint>
#include <string>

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

// The font character set of the current language (text is Unicode here: DEFAULT_CHARSET).
inline constexpr int kDefaultCharset = 1;
int LanguageCharset();

} // namespace kastelo
