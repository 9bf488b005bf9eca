#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/ui/FormEx.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace kastelo
{

class TXSpinEdit;

// Character groups of the generator.
constexpr uint8_t kPwdUpperCase = 1;
constexpr uint8_t kPwdLowerCase = 2;
constexpr uint8_t kPwdDigits = 4;
constexpr uint8_t kPwdSymbols = 8;
inline constexpr const char* kPwdSymbolChars = "~!@$%^&*()-+|=/:;[]<>,.";
inline constexpr const char* kInvalidPasswordTemplate = "Invalid password template: %s";
inline constexpr const char* kCannotGeneratePassword =
    "Cannot generate a password using the specified parameters.";

// Fills the buffer with random bytes.
using TRandomByteSource = std::function<void(uint8_t* buffer, std::size_t count)>;
// Installs the byte source (nullptr restores the program's generator).
void SetRandomByteSource(TRandomByteSource source);
uint8_t RandomByte();
// A uniform random number below N (N >= 1), without modulo bias: bytes that would favour low
// values are drawn again.
uint32_t RandomBelow(uint32_t n);

// A password of exactly Length characters (empty for 0 or less) from the groups of Flags, the
// custom characters and the template; ExcludeChars are never used.
std::string GeneratePassword(int length, uint8_t flags, const std::string& customChars,
                             const std::string& excludeChars, const std::string& templ);
void GeneratePassword(int length, uint8_t flags, const std::string& customChars,
                      const std::string& excludeChars, const std::string& templ, std::string& result);

// The password generator dialog. Its settings live in the section "PasswordGenerator".
class TPasswordGeneratorForm : public TFormEx
{
    Q_OBJECT
public:
    static constexpr const char* kSection = "PasswordGenerator";
    static constexpr int kDefaultLength = 12;

    explicit TPasswordGeneratorForm(QWidget* owner = nullptr, TCustomSettings* settings = nullptr);
    ~TPasswordGeneratorForm() override;

    QCheckBox* cbLowCase;
    QCheckBox* cbUpCase;
    QCheckBox* cbDigits;
    QCheckBox* cbSpecial;
    QLineEdit* edCustomChars;
    QLineEdit* edExcludeChars;
    QComboBox* cbPwdTemplate;
    TXSpinEdit* edPwdLen;
    QLineEdit* edGenPassword;
    QPushButton* btGenerate;
    QPushButton* btOk;
    QPushButton* btCancel;

    // The main window's stand-alone use: no OK; Cancel takes its caption and is the default.
    void SetStandalone();
    void btGenerateClick();
    void Regenerate();
    // Writes the settings (also done when the form is destroyed).
    void SaveSettings();

protected:
    void FormCreate() override;

private:
    void edPwdLenChange();
    void OnCheckBoxClick(QCheckBox* box);
    void edCustomCharsChange();
    void edGenPasswordChange();
    TCustomSettings* settings_;
    bool saved_ = false;
};

} // namespace kastelo
