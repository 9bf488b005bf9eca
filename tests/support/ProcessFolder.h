#pragma once
#include <filesystem>

namespace kastelo::test
{

// The test program's own folder below the system temporary folder, made at the first call and
// removed with everything in it when the program ends: after every static object made later is
// gone (Qt's among them, which write their settings files as they go). A forked child that ends
// leaves it to the program that made it.
const std::filesystem::path& ProcessFolder();

// Called first in a test program's main. The per-user runtime folder (XDG_RUNTIME_DIR: named
// objects, Qt's runtime files, those of the programs the tests start) becomes ProcessFolder()/run,
// so that nothing a test or a program it kills leaves there outlives the run, nor meets a
// program of the user's own session; and at the end the user's temporary folder goes when it is
// empty, as it does at the end of the client. False (the reason printed) when the folder cannot
// be made: the program ends with a failure.
bool SetUpTestProgram() noexcept;

} // namespace kastelo::test
