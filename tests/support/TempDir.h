#pragma once
#include <filesystem>
#include <string>

namespace kastelo::test
{

// A fresh folder under the system temporary folder, removed with everything in it on destruction.
class TempDir
{
public:
    explicit TempDir(const std::string& prefix = "kastelo-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace kastelo::test
