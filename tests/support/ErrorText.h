#pragma once
// The message of the exception a piece of code raises, for tests that compare error texts.
#include <exception>
#include <functional>
#include <string>

namespace kastelo::test
{

// The raised exception's text, or "no error" when the code ran through.
inline std::string MessageOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

} // namespace kastelo::test
