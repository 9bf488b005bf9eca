#pragma once
#include "platform/ole/Variant.h"

#include <cstdint>
#include <string>

namespace kastelo
{

// Where policies are looked up, in this order: the per-user policy key and the machine policy
// key (both kept where an ordinary user cannot change them: see platform/win/RegistryHive.h),
// then the user's own "Policies" key, looked at last.
inline constexpr const char* kPolicyKey = "Software\\Policies\\Tolvik\\Kastelo";     // HKCU, then HKLM
inline constexpr const char* kUserPolicyKey = "Software\\Tolvik\\Kastelo\\Policies"; // HKCU

enum class TPolicyKind { None, Integer, Boolean, String };

// Looks the policy Name up ("Sub\Value" names the value Value in the sub-key Sub of each place).
// Integer and Boolean read a DWORD (Boolean: non-zero is true), String a string value, None only
// checks that the value exists. The first place that has the value decides; a value of another
// type, or any other error, makes the policy absent. In portable mode without offline mode there
// are no policies. Never raises; every call reads the registry afresh.
bool ReadPolicy(const std::string& Name, TPolicyKind Kind, Variant& Value);
bool PolicyExists(const std::string& Name);
bool GetPolicyBool(const std::string& Name, bool Default);
int32_t GetPolicyInt(const std::string& Name, int32_t Default);
std::string GetPolicyStr(const std::string& Name, const std::string& Default);

} // namespace kastelo
