#pragma once
#include <string>

namespace kastelo::test
{

// Switches the C library's number formatting (LC_NUMERIC) to a locale such as "de_DE" for the
// life of the object, as a toolkit does at start with the user's locale, and back to "C" after.
// The locale is compiled from the system's locale sources into a temporary folder once per
// process, so the machine need not have it generated.
class TScopedNumericLocale
{
public:
    explicit TScopedNumericLocale(const std::string& name);
    ~TScopedNumericLocale();
    TScopedNumericLocale(const TScopedNumericLocale&) = delete;
    TScopedNumericLocale& operator=(const TScopedNumericLocale&) = delete;

    bool Active() const { return active_; }
    // Why the locale could not be switched.
    const std::string& Error() const { return error_; }

private:
    bool active_ = false;
    std::string error_;
};

} // namespace kastelo::test
