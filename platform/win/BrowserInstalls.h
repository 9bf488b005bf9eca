#pragma once
// The browsers of this user as installed on this machine: where each one's program and profile
// folder are (plain, Snap and Flatpak installs), its version, and the per-user places from which it
// takes an extension provided from outside the browser.
#include <string>
#include <vector>

#include "platform/win/NativeMessagingHosts.h"

namespace kastelo
{

struct TBrowserInstall {
    TBrowserHostFolder Host; // name, variant, family, profile folder, manifest folder
    std::string ExePath;     // the program found on PATH (plain installs); empty when none
    std::string VersionText; // from "--version"; empty when unknown
    bool Sandboxed = false;  // Snap or Flatpak
};

// Every browser of the known list that this user has: its program is on PATH (plain installs), or
// its profile folder exists (the user ran it; Snap and Flatpak installs are found only so).
std::vector<TBrowserInstall> FindBrowserInstalls();
// The first dotted number in the output of "Exe --version" (at most TimeoutMs; the program is
// ended after it); empty when there is none.
std::string ReadProgramVersion(const std::string& Exe, int TimeoutMs = 3000);

// The per-user place of an extension package provided from outside the browser: Chromium-style
// browsers read "<profile folder>/External Extensions/<id>.json", Firefox loads
// "<profile folder>/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/<id>.xpi".
std::string ExternalExtensionPath(const TBrowserInstall& Browser, const std::string& ExtensionId);
// Writes that entry (Chromium: the package's path and version; Firefox: a copy of the package).
void ProvideExtension(const TBrowserInstall& Browser, const std::string& Package,
                      const std::string& ExtensionId, const std::string& Version);
// Removes it; true when something was removed.
bool WithdrawExtension(const TBrowserInstall& Browser, const std::string& ExtensionId);
// The version the provided entry names (Chromium) or "1" for a present package (Firefox); empty
// when there is none.
std::string ProvidedExtensionVersion(const TBrowserInstall& Browser, const std::string& ExtensionId);
// Whether the browser has the extension: a Chromium profile ("Default", "Profile N") holds
// "Extensions/<id>", or a Firefox profile's extensions.json names the id.
bool ExtensionInstalled(const TBrowserInstall& Browser, const std::string& ExtensionId);

} // namespace kastelo
