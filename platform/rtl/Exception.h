#pragma once
#include <exception>
#include <string>
#include <utility>

namespace kastelo
{

// Base of every exception the system raises: a message text (UTF-8) that the user interface shows.
// A message may carry a details part after the marker U+00A0 CR CR.
class Exception : public std::exception
{
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}

    const std::string& Message() const noexcept { return message_; }
    void SetMessage(std::string message) { message_ = std::move(message); }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

} // namespace kastelo
